// The PCH's GPIO communities in the sideband register window at 0xE0000000
// (16 MiB: sideband port ID in address bits 23:16, register offset in bits
// 15:0). Communities answer at port IDs 0x69-0x6E, 64 KiB of registers
// each; any other port ID reads all ones and drops writes.
//
// Each pad has a 16-byte configuration block (DW0-DW3) at its group's first
// pad offset + 16 * pad. DW0:
//   bit 0 GPIOTXSTATE  output level (read/write)
//   bit 1 GPIORXSTATE  input level (read only): the pin as the input buffer
//                      sees it, 0 while the input buffer is disabled; the
//                      pin is the driven level while the output is enabled,
//                      else the level the board applies
//   bit 8 GPIOTXDIS    output disable
//   bit 9 GPIORXDIS    input disable
// every other DW0 bit and DW1-DW3 are read/write storage, as are the
// community's other registers (ownership, interrupt, GPE, lock).
//
// Pads are named by the chipset's pad number: group index in bits 23:16,
// pad within the group in bits 7:0 (0x08000014 = group 0, pad 20).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/bus/memory.h"

namespace sim {

struct PchGpioConfig {
    struct Pad {
        uint32_t pad;
        uint32_t dw0;    // after reset
        bool level;      // what the board applies to the pin
    };
    std::vector<Pad> pads;
};
// The profile's pchGpio section; throws ProfileError.
PchGpioConfig pchGpioConfig(const nlohmann::json& profile, const std::string& source);

class PchGpio : public MmioDevice {
public:
    static constexpr PhysAddr kWindowBase = 0xE0000000;
    static constexpr uint64_t kWindowSize = 0x1000000;
    static constexpr uint32_t kTxState = 1u << 0, kRxState = 1u << 1, kTxDisable = 1u << 8, kRxDisable = 1u << 9;
    // DW0 of a pad nothing configures: GPIO mode, input and output disabled.
    static constexpr uint32_t kDw0Reset = 0x44000300;

    struct Group {
        uint8_t portId;
        uint16_t firstPadOffset;
        uint16_t padCount;
    };
    static constexpr size_t kGroupCount = 20;
    static const std::array<Group, kGroupCount> kGroups;

    explicit PchGpio(const PchGpioConfig& config);

    // Environment face.
    // A reset: every pad's DW0 back to its reset value (the levels the board
    // applies stay).
    void reset();
    static bool validPad(uint32_t pad);
    // DW0 as the driver would read it.
    uint32_t dw0(uint32_t pad) const;
    void setDw0(uint32_t pad, uint32_t value);
    // The level the board applies to the pin (inputs).
    void setPinLevel(uint32_t pad, bool high);
    // True while the pad's output is enabled and drives high.
    bool drivesHigh(uint32_t pad) const;
    // Pins another part of the board drives (the fan headers' sense lines):
    // the level, or nullopt for a pin the board's applied level holds.
    // Called with the pad as group << 16 | pad.
    std::function<std::optional<bool>(uint32_t pad)> drivenLevel;
    // Sideband address of the pad's DW0.
    static PhysAddr dw0Address(uint32_t pad);

    // MmioDevice: offsets inside the window.
    void fill(uint64_t offset, std::span<uint8_t> out) override;
    void take(uint64_t offset, std::span<const uint8_t> bytes) override;

private:
    static constexpr uint8_t kFirstPort = 0x69, kLastPort = 0x6E;
    using Community = std::vector<uint8_t>;  // 64 KiB of registers

    // The pad whose DW0 holds the byte at (port, offset), if any.
    bool padAt(uint8_t port, uint16_t offset, uint32_t& pad) const;
    uint8_t readByte(uint64_t offset) const;
    void writeByte(uint64_t offset, uint8_t value);
    uint32_t storedDw0(uint32_t pad) const;
    bool pinLevel(uint32_t pad) const;

    PchGpioConfig config_;
    std::map<uint8_t, Community> communities_;
    std::map<uint32_t, bool> pinLevels_;  // normalised pad -> level applied by the board
};

}  // namespace sim
