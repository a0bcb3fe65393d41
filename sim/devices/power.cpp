/*
 * Models the package's power registers and an energy counter that is worked out on demand, not
 * ticked. accrue charges the time since the last call at the present draw, so code that changes
 * the draw must call it first; reading the counter calls it too. Energy is kept in millionths of a
 * counter unit so that fractions survive between calls. packagePowerConfig range-checks the
 * profile values that the constructor packs into register fields.
 */
#include "sim/devices/power.h"

#include <algorithm>

#include "sim/bus/msr.h"
#include "sim/clock.h"
#include "sim/profile.h"

namespace sim {

namespace {

constexpr uint64_t kField15 = 0x7FFF;
constexpr uint64_t kPl1Enable = 1ull << 15;
constexpr uint64_t kPl1Clamp = 1ull << 16;
constexpr uint64_t kPl2Enable = 1ull << 47;
constexpr uint64_t kPl2Clamp = 1ull << 48;
constexpr uint64_t kLock = 1ull << 63;
constexpr uint64_t kLimitReserved = 0xFFull << 24 | 0x7Full << 56;

// The counter is energy / 1e6 micro-units modulo 2^32.
constexpr uint64_t kMicro = 1000000;
constexpr uint64_t kEnergyModulus = (1ull << 32) * kMicro;

uint64_t addMod(uint64_t a, uint64_t b) { return (a + b) % kEnergyModulus; }

// a * b modulo kEnergyModulus for a, b below it (both < 2^52, so sums fit).
uint64_t mulMod(uint64_t a, uint64_t b) {
    // Double and add, because a plain product could pass 64 bits. For b = 5 (binary 101) r
    // collects a, then 4a, each sum reduced.
    uint64_t r = 0;
    for (a %= kEnergyModulus, b %= kEnergyModulus; b != 0; b >>= 1) {
        if (b & 1) r = addMod(r, a);
        a = addMod(a, a);
    }
    return r;
}

// A limit field in mW.
uint64_t limitMilliwatts(uint64_t units, uint32_t powerUnit) { return (units * 1000) >> powerUnit; }

}  // namespace

PackagePowerConfig packagePowerConfig(const nlohmann::json& profile, const std::string& source) {
    PackagePowerConfig c;
    auto number = [&](const char* field, uint64_t max) {
        uint64_t v = profileNumber(profile, "power", field);
        // Checked before the cast to 32 bits, which could cut a large value down to one that seems
        // to fit.
        if (v > max)
            throw ProfileError(source + ": field 'power." + field + "': must lie in 0-" + std::to_string(max));
        return uint32_t(v);
    };
    c.powerUnit = number("powerUnit", 15);
    c.energyUnit = number("energyUnit", 31);
    c.timeUnit = number("timeUnit", 15);
    // Power fields are 15 bits wide in units of 1/2^u W.
    const uint64_t maxWatts = kField15 >> c.powerUnit;
    // powerUnit has to be read before this, as it sets the bound: unit 3 allows 32767 >> 3 = 4095
    // W, unit 0 allows 32767 W.
    c.thermalSpecWatts = number("thermalSpecWatts", maxWatts);
    c.minimumWatts = number("minimumWatts", maxWatts);
    c.maximumWatts = number("maximumWatts", maxWatts);
    c.pl1Watts = number("pl1Watts", maxWatts);
    c.pl2Watts = number("pl2Watts", maxWatts);
    c.pl1TimeWindow = number("pl1TimeWindow", 0x7F);
    c.pl2TimeWindow = number("pl2TimeWindow", 0x7F);
    c.limitsLocked = profileFlag(profile, "power", "limitsLocked");
    c.energyCounter = number("energyCounter", 0xFFFFFFFF);
    c.loadWatts = number("loadWatts", PackagePower::kMaxLoadWatts);
    return c;
}

// Watts become register units by a shift: 125 W at unit 3 is 1000. resetPowerLimit_ is computed
// from powerLimit_, so that member must stay declared first. Clock time before construction is not
// charged.
PackagePower::PackagePower(Clock& clock, const PackagePowerConfig& c)
    : clock_(clock),
      powerUnitRegister_(uint64_t(c.powerUnit & 0xF) | uint64_t(c.energyUnit & 0x1F) << 8 |
                         uint64_t(c.timeUnit & 0xF) << 16),
      powerInfo_(uint64_t(c.thermalSpecWatts) << c.powerUnit | uint64_t(c.minimumWatts) << c.powerUnit << 16 |
                 uint64_t(c.maximumWatts) << c.powerUnit << 32 | uint64_t(c.pl1TimeWindow & 0x7F) << 48),
      powerLimit_(uint64_t(c.pl1Watts) << c.powerUnit | kPl1Enable | kPl1Clamp | uint64_t(c.pl1TimeWindow & 0x7F) << 17 |
                  uint64_t(c.pl2Watts) << c.powerUnit << 32 | kPl2Enable | kPl2Clamp |
                  uint64_t(c.pl2TimeWindow & 0x7F) << 49 | (c.limitsLocked ? kLock : 0)),
      resetPowerLimit_(powerLimit_ & ~kLock),
      energyUnit_(c.energyUnit & 0x1F),
      resetEnergyCounter_(c.energyCounter),
      loadMilliwatts_(std::min(c.loadWatts, kMaxLoadWatts) * 1000),
      energyMicroUnits_(uint64_t(c.energyCounter) * kMicro),
      accruedToMs_(clock.now_ms()) {}

// The handlers capture this, so the object must outlive their use in msrs.
void PackagePower::attach(MsrSpace& msrs) {
    for (uint32_t index : {kMsrPowerUnit, kMsrPowerLimit, kMsrEnergyStatus, kMsrPowerInfo})
        msrs.handle(index, MsrHandler{[this, index] { return readMsr(index); },
                                      [this, index](uint64_t v) { return writeMsr(index, v); }});
}

std::optional<uint64_t> PackagePower::readMsr(uint32_t index) {
    switch (index) {
    case kMsrPowerUnit: return powerUnitRegister_;
    case kMsrPowerLimit: return powerLimit_;
    case kMsrEnergyStatus: return energyCounter();
    case kMsrPowerInfo: return powerInfo_;
    default: return std::nullopt;
    }
}

bool PackagePower::writeMsr(uint32_t index, uint64_t value) {
    if (index != kMsrPowerLimit) return false;  // the others are read-only
    // Tested ahead of the lock, so a write with reserved bits fails even when the register is
    // locked.
    if (value & kLimitReserved) return false;
    if (powerLimit_ & kLock) return true;       // locked: ignored until reset
    accrue();  // energy so far at the old limits
    powerLimit_ = value;
    return true;
}

void PackagePower::reset() {
    powerLimit_ = resetPowerLimit_;
    energyMicroUnits_ = uint64_t(resetEnergyCounter_) * kMicro;
    // Moves the start of the next charge up to now; otherwise time before the reset would be added
    // to the restarted counter. The load stays as last set.
    accruedToMs_ = clock_.now_ms();
}

void PackagePower::setLoadWatts(uint32_t watts) {
    accrue();
    loadMilliwatts_ = std::min(watts, kMaxLoadWatts) * 1000;
}

uint32_t PackagePower::drawMilliwatts() const {
    const uint32_t u = uint32_t(powerUnitRegister_ & 0xF);
    uint64_t draw = loadMilliwatts_;
    // An enabled limit whose field is 0 brings the draw to 0. In the PL2 field, 253 W at unit 3 is
    // 2024, and (2024 * 1000) >> 3 = 253000 mW.
    if (powerLimit_ & kPl1Enable) draw = std::min(draw, limitMilliwatts(powerLimit_ & kField15, u));
    if (powerLimit_ & kPl2Enable) draw = std::min(draw, limitMilliwatts((powerLimit_ >> 32) & kField15, u));
    return uint32_t(draw);
}

uint32_t PackagePower::energyCounter() {
    accrue();
    return uint32_t(energyMicroUnits_ / kMicro);
}

void PackagePower::accrue() {
    const uint64_t now = clock_.now_ms();
    // Also keeps the unsigned subtraction below from wrapping should the clock read earlier than
    // at the last call.
    if (now <= accruedToMs_) return;
    // Per ms the package adds draw[mW] * 2^e / 1e6 units, i.e. draw << e micro-units.
    const uint64_t perMs = uint64_t(drawMilliwatts()) << energyUnit_;
    // 65 W with energy unit 14 gives 65000 << 14 = 1064960000 per ms, so 1000 ms adds 1064960
    // counter units. The product of rate and a long gap can overflow 64 bits, hence mulMod.
    energyMicroUnits_ = addMod(energyMicroUnits_, mulMod(perMs, now - accruedToMs_));
    accruedToMs_ = now;
}

}  // namespace sim
