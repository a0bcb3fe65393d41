#include "sim/devices/vr_controller.h"

#include "sim/profile.h"

namespace sim {

VrController::VrController(const nlohmann::json& config)
    : SmbusRegisterFile(profileBlockLength(config, "smbus.vr")),
      present_(config.at("present").get<bool>()),
      coreRequestMv_(int32_t(profileNumber(config.at("coreRequestMv")))),
      graphicsRequestMv_(int32_t(profileNumber(config.at("graphicsRequestMv")))) {
    loadRegisters(config.at("registers"), "smbus.vr.registers");
    setReg(0x00, kDeviceId);
    setReadOnly(0x00);
}

int32_t VrController::railMillivolts(const RailRegisters& r, int32_t requestMv) const {
    int32_t mv = (reg(r.mode1) & kMode1VidOverride) ? vidMillivolts(reg(r.vid)) : requestMv;
    if (mv == 0) return 0;  // output off
    if (reg(r.mode2) & kMode2OffsetEnable) mv += 5 * int32_t(int8_t(reg(r.offset)));
    return mv < 0 ? 0 : mv;
}

}  // namespace sim
