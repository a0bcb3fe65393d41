// The CPU voltage regulator's controller, SMBus address 0x20: a register
// file (SmbusRegisterFile) that sets the processor's core and graphics
// rails. Registers with a meaning on this board:
//
//   0x00        device ID (read only)
//   0x01-0x06   core phase configuration: phase current balance (0x01,
//               0x02), phase-add threshold (0x03), 0x04, phase mode (0x05
//               bits 6:4), 0x06
//   0x07-0x0A   core offset for power states PS0-PS3, signed, 5 mV a step;
//               the rail runs in PS0 (0x07)
//   0x0B, 0x0C  core phase current limits
//   0x0D, 0x0E  core load-line (AC, DC)
//   0x14        core VID code
//   0x1D        core mode 1: bit 6 VID-code mode (the controller takes
//               absolute codes), bit 5 all-phase operation, bit 4 VID
//               override (the output follows 0x14, not the processor)
//   0x1E        core mode 2: bit 5 offset enable (0x07 is added), bit 4
//               phase-current boost
//   0x2B, 0x2C  graphics offset for PS0, PS1 (signed, 5 mV)
//   0x2E        graphics load-line
//   0x32        graphics VID code
//   0x39, 0x3A  graphics mode 1 and 2, as 0x1D and 0x1E
// Every other register is plain storage.
//
// VID codes are the 5 mV table: code 0 turns the output off, code c gives
// 245 + 5 * c mV (code 1 = 250 mV). Without the override the rail follows
// the processor's request (the profile's smbus.vr.coreRequestMv and
// graphicsRequestMv); the offset, when enabled, is added on top. That is
// the output without load.
//
// Under load the core rail droops by I x (R_LL + R_phase / N), I the
// package current (package power over the unloaded output):
//   R_LL     the DC load-line, register 0x0E: 5 micro-ohms a count (0xEE
//            1.19 milliohms, 0x88 0.68, 0x00 a flat line)
//   R_phase  0.8 milliohms, the power path of one phase that the loop does
//            not compensate
//   N        the phases running: all eight with all-phase operation (0x1D
//            bit 5), else one more for every started phase-add threshold
//            of current (0x03 in A, 40 A while 0x03 is 0), at most eight
// Phase current balance (0x01, 0x02), the current limits (0x0B, 0x0C), the
// phase mode (0x05) and the phase-current boost (0x1E bit 4) are kept but do
// not change the output.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/devices/smbus_register_file.h"

namespace sim {

struct VrConfig {
    RegisterFileConfig file;
    int32_t coreRequestMv = 1200;
    int32_t graphicsRequestMv = 1100;
};
// The profile's smbus.vr section; throws ProfileError.
VrConfig vrConfig(const nlohmann::json& profile, const std::string& source);

class VrController : public SmbusRegisterFile {
public:
    static constexpr uint8_t kAddress = 0x20;
    static constexpr uint8_t kDeviceId = 0x5A;

    struct RailRegisters {
        uint8_t mode1, mode2, vid, offset;
    };
    static constexpr RailRegisters kCore{0x1D, 0x1E, 0x14, 0x07};
    static constexpr RailRegisters kGraphics{0x39, 0x3A, 0x32, 0x2B};
    static constexpr uint8_t kMode1VidOverride = 0x10;
    static constexpr uint8_t kMode2OffsetEnable = 0x20;

    explicit VrController(const VrConfig& config);

    // Environment face: output voltages without load in mV (never below 0).
    int32_t coreMillivolts() const { return railMillivolts(kCore, coreRequestMv_); }
    // The core rail while the package draws packageMilliwatts.
    int32_t coreMillivoltsUnderLoad(uint32_t packageMilliwatts) const;
    // Phases the core rail runs with at that current.
    unsigned corePhases(double amps) const;
    int32_t graphicsMillivolts() const { return railMillivolts(kGraphics, graphicsRequestMv_); }
    // The processor's voltage request (SVID).
    void setCoreRequest(int32_t mv) { coreRequestMv_ = mv; }
    void setGraphicsRequest(int32_t mv) { graphicsRequestMv_ = mv; }

    static int32_t vidMillivolts(uint8_t code) { return code == 0 ? 0 : 245 + 5 * int32_t(code); }

private:
    int32_t railMillivolts(const RailRegisters& r, int32_t requestMv) const;

    int32_t coreRequestMv_;
    int32_t graphicsRequestMv_;
};

}  // namespace sim
