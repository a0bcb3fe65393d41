#include "plugin/platform/power_limits.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/primitives.h"

namespace {

constexpr uint32_t kLimitMask = 0x7FFF;       // a 15-bit power field
constexpr uint32_t kNoMaximumCeiling = 0x7FFF;  // used when the package reports no maximum
constexpr uint64_t kPl1Enable = 1ull << 15;
constexpr uint64_t kPl2Enable = 1ull << 47;
constexpr uint32_t kPl2Shift = 32;
constexpr uint32_t kMinimumShift = 16;
constexpr uint32_t kMaximumShift = 32;
constexpr uint32_t kUnlockedBins = 7;

uint32_t PowerUnitExponent(uint64_t unitRegister) { return static_cast<uint32_t>(unitRegister & 0xF); }

// Watts in power units. The register fields are 15 bits wide; a request
// that does not fit 16 bits saturates (it would otherwise wrap to a small
// limit and be raised to the package minimum) and is then clamped like any
// other large request.
uint32_t WattsToUnits(uint32_t watts, uint8_t unitsPerWatt) {
    uint64_t units = static_cast<uint64_t>(watts) * unitsPerWatt;
    return units > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(units);
}

}  // namespace

void ReadPackagePowerLimits(uint32_t& pl1, uint32_t& pl2) {
    uint64_t unit = 0;
    MsrRead(kMsrRaplPowerUnit, &unit);
    uint32_t u = PowerUnitExponent(unit);
    DebugLog("PowerUnit1:%d\n", u);
    uint8_t d = PowerUnitsPerWatt(u);
    DebugLog("PowerUnit2:%d\n", d);
    if (d == 0) {
        pl1 = pl2 = 0;
        return;
    }
    uint64_t limit = 0;
    MsrRead(kMsrPackagePowerLimit, &limit);
    uint32_t raw = static_cast<uint32_t>(limit) & kLimitMask;
    DebugLog("PowerLimitInteger1:%d\n", raw);
    pl1 = raw / d;
    DebugLog("PowerLimitInteger2:%d\n", pl1);
    raw = static_cast<uint32_t>(limit >> kPl2Shift) & kLimitMask;
    DebugLog("PowerLimitInteger3:%d\n", raw);
    pl2 = raw / d;
    DebugLog("PowerLimitInteger4:%d\n", pl2);
}

void WritePackagePowerLimits(const uint32_t& pl1, const uint32_t& pl2) {
    uint64_t info = 0, unit = 0;
    MsrRead(kMsrPackagePowerInfo, &info);
    MsrRead(kMsrRaplPowerUnit, &unit);
    // A unit the 8-bit units-per-watt cannot express (u = 0 or u >= 8) is
    // unusable: nothing is written rather than limits computed from 0.
    uint8_t d = PowerUnitsPerWatt(PowerUnitExponent(unit));
    if (d == 0) return;
    uint32_t maximum = static_cast<uint32_t>(info >> kMaximumShift) & kLimitMask;
    uint32_t minimum = static_cast<uint32_t>(info >> kMinimumShift) & kLimitMask;

    uint64_t value = 0;
    MsrRead(kMsrPackagePowerLimit, &value);

    uint32_t w1 = WattsToUnits(pl1, d);
    if (w1 < minimum) w1 = minimum;
    else if (maximum != 0 && w1 > maximum) w1 = maximum;
    else if (maximum == 0 && w1 > kNoMaximumCeiling) w1 = kNoMaximumCeiling;
    value = (value & ~0xFFFFull) | (w1 & kLimitMask) | kPl1Enable;

    uint32_t ceiling = maximum != 0 ? maximum : kNoMaximumCeiling;
    uint32_t w2 = WattsToUnits(pl2, d);
    if (w2 > ceiling) w2 = ceiling;
    if (w2 < minimum) w2 = minimum;
    value = (value & ~(0xFFFFull << kPl2Shift)) | (static_cast<uint64_t>(w2 & kLimitMask) << kPl2Shift) | kPl2Enable;

    // A locked register (bit 63) ignores the write; nobody is told.
    MsrWrite(kMsrPackagePowerLimit, &value);
}

void GetCtdpOptimizeValue(uint32_t generation, uint32_t pCores, uint32_t eCores, uint32_t& value) {
    uint64_t flex = 0;
    MsrRead(kMsrFlexRatio, &flex);
    if (generation != 1 && generation != 2) return;
    auto search = [&](const auto& table) {
        for (const CtdpOptimizeEntry& e : table)
            if (e.pCores == pCores && e.eCores == eCores) {
                value = static_cast<uint32_t>(e.watts);
                return;
            }
    };
    if (((flex >> 17) & 7) == kUnlockedBins) search(kCtdpOptimizeUnlocked);
    else search(kCtdpOptimizeLocked);
}
