/*
 * Measures package power and programs the package limits PL1 and PL2. The constructor loads the
 * defaults, the mode and the board data through the slots of the internal store items, so those
 * must be built first. A set of the control item saves the mode and then calls SetItem on the
 * limit item, which hands the watts to WritePackagePowerLimits. Each object has its own copy of
 * the mode, the defaults and the previous energy reading, so a change to one object's fields does
 * not show in another's.
 */
#include "plugin/items/system/package_power.h"

#include "interfaces/kernel32.h"
#include "plugin/framework/debug_format.h"
#include "plugin/framework/item_slots.h"
#include "plugin/platform/power_limits.h"
#include "plugin/platform/primitives.h"

namespace {

// "PPT Limit[W]": 0..0xFFF W in steps of 1.
constexpr uint32_t kLimitMaxWatts = 0xFFF;
constexpr uint32_t kLimitStep = 1;
// "PPT Value[W]": 0..409.5 W in 0.1 W, offered in steps of 100 with host code -1.
constexpr uint32_t kValueMinimum = 0xFF000000;
constexpr uint32_t kValueStep = 100;
constexpr uint32_t kValueUpper = 4095000;

// The first measurement has no previous reading: it waits this long.
constexpr uint32_t kFirstIntervalMs = 1000;

// A missing store reads as 0, which for the setting words is the same as not set by the user. The
// store's status is not passed on.
uint32_t GetStored(C_ITEM* store) {
    ItemStatus s{};
    if (store != nullptr) store->GetItem(&s);
    return s.value;
}

// Does nothing when the store is missing. The control item forces OPERATION_APPLY for its mode but
// forwards the host's own operation to the limit item.
void SetStored(C_ITEM* store, uint32_t value, uint32_t operation) {
    ItemStatus s{};
    s.value = value;
    s.operation = operation;
    if (store != nullptr) store->SetItem(&s);
}

uint64_t ReadEnergyCounter() {
    uint64_t energy = 0;
    MsrRead(kMsrPackageEnergyStatus, &energy);
    return energy;
}

// Energy units per joule, kept in 16 bits: 2^e for e = 1..15, else 0.
uint32_t EnergyUnitsPerJoule() {
    uint64_t unit = 0;
    MsrRead(kMsrRaplPowerUnit, &unit);
    uint32_t e = static_cast<uint32_t>(unit >> 8) & 0x1F;
    // An exponent of 14 gives 2 << 13 = 16384. Exponent 0 becomes a shift by 31, and 16 or more
    // exceeds 16 bits, so both end as 0, which the caller must not divide by.
    return static_cast<uint16_t>(2u << ((e - 1) & 31));
}

}  // namespace

C_PPT_ITEM::C_PPT_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    CtdpPowerLimit1 = GetStored(Slot<0x0B24FF8A>());
    DebugLog("CtdpPowerLimit1:%d\n", CtdpPowerLimit1);
    CtdpPowerLimit2 = GetStored(Slot<0x0B24FF85>());
    DebugLog("CtdpPowerLimit2:%d\n", CtdpPowerLimit2);
    uint32_t CpuGeneration = GetStored(Slot<0x0B24FF86>());
    DebugLog("CpuGeneration:%d\n", CpuGeneration);
    uint32_t NumberOfSupportedCores = GetStored(Slot<0x0B24FF87>());
    DebugLog("NumberOfSupportedCores:%d\n", NumberOfSupportedCores);
    uint32_t NumberOfSupportedAtomCores = GetStored(Slot<0x0B24FF88>());
    DebugLog("NumberOfSupportedAtomCores:%d\n", NumberOfSupportedAtomCores);

    GetCtdpOptimizeValue(CpuGeneration, NumberOfSupportedCores, NumberOfSupportedAtomCores, optimize_);
    DebugLog("GetCtdpOptimizeValue:%d\n", optimize_);

    uint32_t PowerSavingMode = GetStored(Slot<0x0B24FF8B>());
    DebugLog("PowerSavingMode:%d\n", PowerSavingMode);
    mode_ = static_cast<uint8_t>(PowerSavingMode);

    // No optimize wattage, or limits the user set in the firmware: the mode
    // cannot be on, and is stored as off.
    uint32_t pl1Setting = GetStored(Slot<0x0B24FF89>());
    uint32_t pl2Setting = GetStored(Slot<0x0B24FF84>());
    if (optimize_ == 0 || pl1Setting != 0 || pl2Setting != 0) {
        mode_ = 0;
        SetStored(Slot<0x0B24FF8B>(), 0, OPERATION_APPLY);
    }
    // The check above has cleared the mode if optimize_ is 0, so this does not write zero watts.
    // It runs in the constructor of each item of this class.
    if (mode_ == 1) WritePackagePowerLimits(optimize_, optimize_);

    switch (info_.id) {
    case kPptCtrlId:
        if (optimize_ == 0) info_.flags |= ITEM_FLAG_DISABLED;
        break;
    case kPptLimitId:
        info_.minimum = 0;
        info_.step = kLimitStep;
        info_.count = kLimitMaxWatts / kLimitStep + 1;
        break;
    case kPptValueId:
        info_.minimum = kValueMinimum;
        info_.step = kValueStep;
        info_.count = kValueUpper / kValueStep + 1;
        break;
    default:
        break;
    }
}

void C_PPT_ITEM::GetItem(ItemStatus* s) {
    switch (info_.id) {
    case kPptCtrlId:
        s->value = mode_;
        break;
    case kPptLimitId: {
        uint32_t pl1 = 0, pl2 = 0;
        ReadPackagePowerLimits(pl1, pl2);
        s->value = pl2;
        DebugLog("Get item PL2[W]:%d\n", pl2);
        break;
    }
    case kPptValueId:
        s->value = MeasurePackagePower();
        break;
    case kPptPsFlagId:
        s->value = PowerSavingFlag();
        break;
    default:
        s->value = 0;
        break;
    }
    s->status = STATUS_OK;
}

void C_PPT_ITEM::SetItem(ItemStatus* s) {
    switch (info_.id) {
    case kPptCtrlId: {
        // The low byte alone counts, so 0x101 is taken as 1. Values other than 0 and 1 are stored
        // but leave the limits as they are.
        mode_ = static_cast<uint8_t>(s->value);
        SetStored(Slot<0x0B24FF8B>(), mode_, OPERATION_APPLY);
        // 0 restores the default limits; 1 pins both to the optimize wattage.
        if (mode_ == 0) SetStored(Slot<kPptLimitId>(), 0, s->operation);
        else if (mode_ == 1 && optimize_ != 0) SetStored(Slot<kPptLimitId>(), optimize_, s->operation);
        break;
    }
    case kPptLimitId:
        // Zero asks for the defaults and is not a limit of 0 W. Another value goes to both limits,
        // so 125 sets PL1 and PL2 to 125 W.
        if (s->value == 0) WritePackagePowerLimits(CtdpPowerLimit1, CtdpPowerLimit2);
        else WritePackagePowerLimits(s->value, s->value);
        break;
    default:
        break;
    }
    s->status = STATUS_OK;
}

// Average package power since the previous measurement, in 0.1 W: energy
// counter units to joules, times 10, per second.
uint32_t C_PPT_ITEM::MeasurePackagePower() {
    uint32_t energyDelta;
    uint32_t intervalMs;
    if (measured_) {
        DebugLog("PrevData:%d\n", static_cast<uint32_t>(previousEnergy_));
        DebugLog("PrevCount:%d\n", previousTick_);
        uint64_t now = ReadEnergyCounter();
        DebugLog("Data:%d\n", static_cast<uint32_t>(now));
        uint32_t tick = GetTickCount();
        DebugLog("TickCount:%d\n", tick);
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF00 to 0x100 is
        // 0x200, or 512 ms.
        intervalMs = tick - previousTick_;
        DebugLog("DelayTime:%d\n", intervalMs);
        // Avoids a division by zero below. The old reading stays in place, so the energy used
        // meanwhile counts in the next measurement.
        if (intervalMs == 0) return lastValue_;
        // The counter is 32 bits wide and wraps.
        energyDelta = static_cast<uint32_t>(now - previousEnergy_);
        DebugLog("EnergyInterval:%d\n", energyDelta);
        previousTick_ = tick;
        previousEnergy_ = now;
    } else {
        intervalMs = kFirstIntervalMs;
        uint64_t first = ReadEnergyCounter();
        DebugLog("MsrValue1:%d\n", static_cast<uint32_t>(first));
        // The first get blocks its caller for this second, and the interval is then taken as
        // exactly 1000 ms.
        Sleep(kFirstIntervalMs);
        uint64_t second = ReadEnergyCounter();
        DebugLog("MsrValue2:%d\n", static_cast<uint32_t>(second));
        previousTick_ = GetTickCount();
        previousEnergy_ = second;
        measured_ = true;
        energyDelta = static_cast<uint32_t>(second - first);
        DebugLog("EnergyInterval:%d\n", energyDelta);
    }

    uint32_t unitsPerJoule = EnergyUnitsPerJoule();
    if (unitsPerJoule == 0) return 0;
    DebugLog("PowerUnit:%d\n", unitsPerJoule);
    // 64-bit throughout: ten times a full 32-bit delta does not fit 32 bits.
    uint64_t x = static_cast<uint64_t>(energyDelta) * 10;
    DebugLog("EnergyInterval2:%d\n", static_cast<uint32_t>(x));
    x /= unitsPerJoule;
    DebugLog("EnergyInterval3:%d\n", static_cast<uint32_t>(x));
    // A delta of 1638400 at 16384 units per joule makes x 1000; over 2000 ms the result is 500, or
    // 50.0 W.
    uint32_t value = static_cast<uint32_t>(x * 1000 / intervalMs);
    DebugLog("Get item PPT Value[W]:%d\n", value);
    lastValue_ = value;
    return value;
}

// 1 when both limits in force are the power-saving ones, or the defaults
// where the user set none.
uint32_t C_PPT_ITEM::PowerSavingFlag() {
    uint32_t pl1 = 0, pl2 = 0;
    ReadPackagePowerLimits(pl1, pl2);
    DebugLog("PP1[W]:%d\n", pl1);
    DebugLog("PP2[W]:%d\n", pl2);
    uint32_t pl1Setting = GetStored(Slot<0x0B24FF89>());
    uint32_t pl2Setting = GetStored(Slot<0x0B24FF84>());
    // Each limit is judged alone, so PL1 at the optimize wattage with PL2 at an unset default
    // still gives 1. A nonzero setting word rules out the default match but not the optimize one.
    bool pl1Matches = pl1 == optimize_ || (pl1Setting == 0 && pl1 == CtdpPowerLimit1);
    bool pl2Matches = pl2 == optimize_ || (pl2Setting == 0 && pl2 == CtdpPowerLimit2);
    return pl1Matches && pl2Matches ? 1 : 0;
}
