#include "sim/devices/vr_controller.h"

#include "sim/profile.h"

namespace sim {

VrConfig vrConfig(const nlohmann::json& profile, const std::string& source) {
    const nlohmann::json& section = profile.at("smbus").at("vr");
    VrConfig c;
    c.file = registerFileConfig(section, "smbus.vr", source);
    for (auto [field, out] : {std::pair{"coreRequestMv", &c.coreRequestMv}, std::pair{"graphicsRequestMv", &c.graphicsRequestMv}}) {
        uint64_t mv = profileNumber(section.at(field));
        if (mv > 3000) throw ProfileError(source + ": field 'smbus.vr." + field + "': must lie in 0-3000");
        *out = int32_t(mv);
    }
    return c;
}

VrController::VrController(const VrConfig& config)
    : SmbusRegisterFile(config.file),
      coreRequestMv_(config.coreRequestMv),
      graphicsRequestMv_(config.graphicsRequestMv) {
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
