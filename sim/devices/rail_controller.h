// The board rail controller, SMBus address 0x10: a register file
// (SmbusRegisterFile) whose registers trim three board rails in steps away
// from the level the board's resistors set. A trim register holds 0 for the
// default, n (1-0x7F) for n steps above it and 0x80 | n for n steps below.
//
//   0x00  device ID (read only)
//   0x01  CPU input rail (VCCIN): 1.80 V, 10 mV a step
//   0x02  PLL termination rail: 1.05 V, 10 mV a step
//   0x03  DRAM rail (VDD): 1.20 V, 5 mV a step
// Every other register is plain storage.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/devices/smbus_register_file.h"

namespace sim {

// The profile's smbus.railController section; throws ProfileError.
RegisterFileConfig railControllerConfig(const nlohmann::json& profile, const std::string& source);

class RailController : public SmbusRegisterFile {
public:
    static constexpr uint8_t kAddress = 0x10;
    static constexpr uint8_t kDeviceId = 0xA5;

    struct Trim {
        uint8_t reg;
        int32_t baseMv;
        int32_t stepMv;
    };
    static constexpr Trim kCpuInput{0x01, 1800, 10};
    static constexpr Trim kPllTermination{0x02, 1050, 10};
    static constexpr Trim kDram{0x03, 1200, 5};

    explicit RailController(const RegisterFileConfig& config);

    // Environment face: the rail's voltage in mV.
    int32_t millivolts(const Trim& t) const;
};

}  // namespace sim
