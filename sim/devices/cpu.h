// The board's processor: its ratio and platform registers, the CPUID leaf
// that reports turbo, the overclocking mailbox (cpu_oc_mailbox.h) and the
// integrated graphics' ratio registers (cpu_graphics.h).
//
// Driver face, MSRs:
//   0x0CE MSR_PLATFORM_INFO       read-only: maximum non-turbo ratio (15:8),
//                                 turbo ratio limits programmable (28),
//                                 maximum efficiency ratio (47:40)
//   0x194 MSR_FLEX_RATIO          flex ratio (15:8) and its enable (16) are
//                                 writable; overclocking bins (19:17) are
//                                 read-only, 7 = fully unlocked
//   0x1A0 IA32_MISC_ENABLE        read/write; bit 38 disables turbo, and
//                                 CPUID.06H:EAX bit 1 then reads 0
//   0x1AD MSR_TURBO_RATIO_LIMIT   performance-core turbo ratios, one byte per
//                                 core-count group (group 0 in bits 7:0);
//                                 writable only when 0xCE bit 28 is set,
//                                 else a write faults (#GP)
//   0x650 efficient-core turbo ratio limit, same layout and rule
//   0x620 MSR_RING_RATIO_LIMIT    maximum ring ratio (6:0), minimum (14:8);
//                                 the other bits are reserved and a write
//                                 that sets them faults
//   0x0E2 MSR_PKG_CST_CONFIG_CONTROL  bits 3:0 the deepest package C-state
//                                 the package may enter (0 C0/C1, 1 C2,
//                                 2 C3, 3 C6, 4 C7, 5 C7s, 6 C8, 7 C9, 8 C10;
//                                 8 at reset); the other bits are storage
//   0x150 the overclocking mailbox
// CPUID leaf 6 (thermal and power management): EAX bit 1 turbo available.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/bus/msr.h"
#include "sim/devices/cpu_graphics.h"
#include "sim/devices/cpu_oc_mailbox.h"

namespace sim {

class FaultPlan;
class PhysMemory;

struct CpuConfig {
    bool unlocked = true;                 // 0x194 bits 19:17 = 7, else 0
    bool programmableRatioLimits = true;  // 0xCE bit 28
    uint8_t maxNonTurboRatio = 30;        // 0xCE bits 15:8
    uint8_t maxEfficiencyRatio = 8;       // 0xCE bits 47:40
    uint8_t flexRatio = 0;                // 0x194 bits 15:8
    bool turboBoost = true;               // CPUID.06H:EAX bit 1 (while turbo is enabled)
    bool turboDisabled = false;           // 0x1A0 bit 38
    uint64_t turboRatioLimits = 0;        // 0x1AD
    uint64_t efficientTurboRatioLimits = 0;  // 0x650
    uint32_t ringRatioLimit = 0;          // 0x620
    bool integratedGraphics = true;
    uint8_t graphicsRatio = 0xFF;         // byte at 0xFEDC5994
    uint8_t graphicsDefaultRatio = 0;     // byte at 0xFEDC5998
    OcMailboxConfig ocMailbox;
};

// The "cpu" section of a (merged) profile; throws ProfileError naming the
// field when a value does not fit its register field.
CpuConfig cpuConfig(const nlohmann::json& profile, const std::string& source);

class Cpu {
public:
    static constexpr uint32_t kMsrPlatformInfo = 0xCE;
    static constexpr uint32_t kMsrFlexRatio = 0x194;
    static constexpr uint32_t kMsrMiscEnable = 0x1A0;
    static constexpr uint32_t kMsrTurboRatioLimit = 0x1AD;
    static constexpr uint32_t kMsrEfficientTurboRatioLimit = 0x650;
    static constexpr uint32_t kMsrRingRatioLimit = 0x620;
    static constexpr uint32_t kMsrPkgCStateConfig = 0xE2;
    static constexpr uint32_t kDeepestPackageCState = 8;
    static constexpr uint32_t kThermalPowerLeaf = 6;

    static constexpr uint64_t kRatioLimitsProgrammable = 1ull << 28;  // 0xCE
    static constexpr uint64_t kAllOverclockingBins = 7ull << 17;      // 0x194
    static constexpr uint64_t kTurboDisable = 1ull << 38;             // 0x1A0
    static constexpr uint32_t kTurboAvailable = 1u << 1;              // CPUID.06H:EAX

    Cpu(const CpuConfig& config, FaultPlan& faults);

    // Serves the MSRs above in msrs, sets CPUID leaf 6, and maps the
    // graphics ratio registers into memory when the processor has them.
    void attach(MsrSpace& msrs, PhysMemory& memory);

    // Driver face (what attach installs); nullopt / false is #GP.
    std::optional<uint64_t> readMsr(uint32_t index) const;
    bool writeMsr(uint32_t index, uint64_t value);
    CpuidRegs thermalPowerLeaf() const;

    // Environment face.
    // A reset: every register, the mailbox's domains and the graphics ratio
    // request back to their reset values.
    void reset();
    OcMailbox& ocMailbox() { return ocMailbox_; }
    GraphicsRatio* graphicsRatio() { return graphicsRatio_.get(); }

private:
    void publishThermalPowerLeaf();

    MsrSpace* msrs_ = nullptr;
    CpuConfig config_;
    bool turboBoost_;
    uint64_t platformInfo_;
    uint64_t flexRatio_;
    uint64_t miscEnable_;
    uint64_t turboRatioLimits_;
    uint64_t efficientTurboRatioLimits_;
    uint64_t ringRatioLimit_;
    uint64_t pkgCStateConfig_ = kDeepestPackageCState;
    OcMailbox ocMailbox_;
    std::unique_ptr<GraphicsRatio> graphicsRatio_;
};

}  // namespace sim
