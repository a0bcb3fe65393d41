/*
 * Loads a register file from the profile, puts the device ID at register 0, and works out rail
 * voltages from the trim codes when asked.
 */
#include "sim/devices/rail_controller.h"

#include "sim/profile.h"

namespace sim {

RegisterFileConfig railControllerConfig(const nlohmann::json& profile, const std::string& source) {
    return registerFileConfig(profile.at("smbus").at("railController"), "smbus.railController", source);
}

RailController::RailController(const RegisterFileConfig& config) : SmbusRegisterFile(config) {
    setReg(0x00, kDeviceId);
    setReadOnly(0x00);
}

int32_t RailController::millivolts(const Trim& t) const {
    const uint8_t code = reg(t.reg);
    // Sign and magnitude, not two's complement: 0x85 is -5 steps, so VCCIN gives 1800 - 50 = 1750
    // mV, and 0x80 gives the base level.
    const int32_t steps = (code & 0x80) ? -int32_t(code & 0x7F) : int32_t(code);
    return t.baseMv + steps * t.stepMv;
}

}  // namespace sim
