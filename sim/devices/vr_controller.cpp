/*
 * Derives the regulator's rail voltages from its registers and the processor's requests. The
 * profile supplies the initial requests, which setters can replace later. Voltages are computed on
 * each call rather than stored, so a register write shows at the next query; the loaded core
 * voltage starts from the unloaded one and subtracts a droop.
 */
#include "sim/devices/vr_controller.h"

#include <cmath>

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

namespace {
constexpr uint8_t kPhaseAddThreshold = 0x03;
constexpr uint8_t kCoreLoadLineDc = 0x0E;
constexpr uint8_t kMode1AllPhases = 0x20;  // in 0x1D
constexpr double kLoadLineMilliohmsPerCount = 0.005;
constexpr double kPhasePathMilliohms = 0.8;
constexpr unsigned kPhases = 8;
constexpr double kDefaultPhaseAddAmps = 40.0;
}  // namespace

unsigned VrController::corePhases(double amps) const {
    if (reg(kCore.mode1) & kMode1AllPhases) return kPhases;
    const double threshold = reg(kPhaseAddThreshold) ? reg(kPhaseAddThreshold) : kDefaultPhaseAddAmps;
    const double started = std::ceil(amps / threshold);
    // The floor of one phase keeps the caller's division valid at zero current.
    return started < 1 ? 1 : started > kPhases ? kPhases : unsigned(started);
}

// With 1200 mV unloaded, 120000 mW is 100 A; 0x0E at 0x88 gives 0.68 milliohms and three phases
// 0.267, so the droop is 94.7 mV and the result 1105.
int32_t VrController::coreMillivoltsUnderLoad(uint32_t packageMilliwatts) const {
    const int32_t unloaded = coreMillivolts();
    if (unloaded <= 0) return 0;
    const double amps = double(packageMilliwatts) / unloaded;  // mW / mV
    const double milliohms = reg(kCoreLoadLineDc) * kLoadLineMilliohmsPerCount + kPhasePathMilliohms / corePhases(amps);
    const long mv = std::lround(unloaded - amps * milliohms);
    return mv < 0 ? 0 : int32_t(mv);
}

int32_t VrController::railMillivolts(const RailRegisters& r, int32_t requestMv) const {
    int32_t mv = (reg(r.mode1) & kMode1VidOverride) ? vidMillivolts(reg(r.vid)) : requestMv;
    // Returning before the offset keeps a positive offset from switching an off rail on.
    if (mv == 0) return 0;  // output off
    if (reg(r.mode2) & kMode2OffsetEnable) mv += 5 * int32_t(int8_t(reg(r.offset)));
    return mv < 0 ? 0 : mv;
}

}  // namespace sim
