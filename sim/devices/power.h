// The processor package's running-average power limit (RAPL) registers and
// the power the package draws.
//
// Driver face, four MSRs:
//   0x606 MSR_RAPL_POWER_UNIT     read-only: power unit exponent (bits 0-3,
//                                 values in 1/2^u W), energy unit exponent
//                                 (bits 8-12, 1/2^e J), time unit (16-19)
//   0x610 MSR_PKG_POWER_LIMIT     PL1 (bits 0-14, enable 15, clamp 16, time
//                                 window 17-23), PL2 (bits 32-46, enable 47,
//                                 clamp 48, time window 49-55), lock (63).
//                                 Once locked every write is ignored until
//                                 reset; a write with reserved bits set
//                                 (24-31, 56-62) faults (#GP)
//   0x611 MSR_PKG_ENERGY_STATUS   read-only: 32-bit energy counter in energy
//                                 units, wrapping
//   0x614 MSR_PKG_POWER_INFO      read-only: thermal design power (0-14),
//                                 minimum (16-30), maximum (32-46, 0 = none),
//                                 maximum time window (48-54)
// Writes to the read-only registers fault as on the processor.
//
// Power model: the package draws its load (environment face, from the
// profile) held under each enabled limit of MSR 0x610: draw = min(load,
// PL1 if enabled, PL2 if enabled). This is the steady state the limits
// enforce; the turbo budget that lets a real package run above PL1 for the
// PL1 time window is not modelled. The energy counter advances with the
// board's clock at that draw, exactly (fractions of a unit carry over),
// and wraps at 2^32 like the hardware counter.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

class Clock;
class MsrSpace;

struct PackagePowerConfig {
    uint32_t powerUnit = 3;      // u: 1/8 W
    uint32_t energyUnit = 14;    // e: 1/16384 J (about 61 uJ)
    uint32_t timeUnit = 10;      // 1/1024 s
    uint32_t thermalSpecWatts = 125;
    uint32_t minimumWatts = 32;
    uint32_t maximumWatts = 253;  // 0: the package reports no maximum
    uint32_t pl1Watts = 125;
    uint32_t pl2Watts = 253;
    uint32_t pl1TimeWindow = 0x6F;  // 7-bit encoded: 2^Y * (1 + Z/4) time units
    uint32_t pl2TimeWindow = 0x21;
    bool limitsLocked = false;
    uint32_t energyCounter = 0;  // counter value at reset
    uint32_t loadWatts = 65;     // what the package would draw unlimited
};

// The "power" section of a (merged) profile; throws ProfileError naming the
// field when a value does not fit its register field.
PackagePowerConfig packagePowerConfig(const nlohmann::json& profile, const std::string& source);

class PackagePower {
public:
    static constexpr uint32_t kMsrPowerUnit = 0x606;
    static constexpr uint32_t kMsrPowerLimit = 0x610;
    static constexpr uint32_t kMsrEnergyStatus = 0x611;
    static constexpr uint32_t kMsrPowerInfo = 0x614;
    static constexpr uint32_t kMaxLoadWatts = 4095;

    PackagePower(Clock& clock, const PackagePowerConfig& config);

    // Serves the four MSRs in msrs.
    void attach(MsrSpace& msrs);

    // Driver face (what attach installs); nullopt / false is #GP.
    std::optional<uint64_t> readMsr(uint32_t index);
    bool writeMsr(uint32_t index, uint64_t value);

    // Environment face.
    // A reset: the limits as at power-on, unlocked (the firmware locks them
    // again), the energy counter restarted.
    void reset();
    void setLoadWatts(uint32_t watts);  // clamped to kMaxLoadWatts
    uint32_t loadWatts() const { return loadMilliwatts_ / 1000; }
    // What the package draws now under the limits in force, in mW.
    uint32_t drawMilliwatts() const;
    uint64_t powerLimitRegister() const { return powerLimit_; }
    uint32_t energyCounter();

private:
    void accrue();  // brings the counter up to the clock

    Clock& clock_;
    uint64_t powerUnitRegister_;
    uint64_t powerInfo_;
    uint64_t powerLimit_;
    uint64_t resetPowerLimit_;
    uint32_t energyUnit_;
    uint32_t resetEnergyCounter_;
    uint32_t loadMilliwatts_;
    // Energy since reset in units of 1e-6 energy unit, modulo 2^32 * 1e6:
    // the counter is this / 1e6, and the remainder is the carried fraction.
    uint64_t energyMicroUnits_;
    uint64_t accruedToMs_;
};

}  // namespace sim
