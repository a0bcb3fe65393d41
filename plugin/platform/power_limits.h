// Package power limits over the processor's running-average power limit
// registers: PL1/PL2 in whole watts, and the board's cTDP optimize wattage.
#pragma once
#include <stdint.h>

// Processor registers (64-bit MSRs).
constexpr uint32_t kMsrFlexRatio = 0x194;            // bits 17-19: overclocking bins
constexpr uint32_t kMsrRaplPowerUnit = 0x606;        // bits 0-3 power unit, 8-12 energy unit
constexpr uint32_t kMsrPackagePowerLimit = 0x610;    // PL1 bits 0-14 (+enable 15), PL2 bits 32-46 (+enable 47)
constexpr uint32_t kMsrPackageEnergyStatus = 0x611;  // 32-bit energy counter
constexpr uint32_t kMsrPackagePowerInfo = 0x614;     // minimum bits 16-30, maximum bits 32-46

// Power values of the RAPL registers are in 1/2^u W, u = bits 0-3 of the
// power-unit register. Units per watt, kept in 8 bits as the firmware's tools
// compute it: 2^u for u = 1..7, 0 (unusable) for u = 0 and u >= 8.
constexpr uint8_t PowerUnitsPerWatt(uint32_t u) { return static_cast<uint8_t>(2u << ((u - 1) & 31)); }

// PL1 and PL2 in watts (truncated); both 0 when the power unit is unusable.
void ReadPackagePowerLimits(uint32_t& pl1, uint32_t& pl2);

// Writes PL1 and PL2 (watts) with their enable bits, each clamped to the
// package's minimum and maximum power (0x7FFF units when it reports no
// maximum). The time windows, clamp bits and lock bit keep their values.
void WritePackagePowerLimits(const uint32_t& pl1, const uint32_t& pl2);

// The board's cTDP optimize wattage for processor generations 1 and 2 with
// the given performance- and efficient-core counts; `value` is left as it
// was when nothing matches.
void GetCtdpOptimizeValue(uint32_t generation, uint32_t pCores, uint32_t eCores, uint32_t& value);

// One row of the optimize tables: searched in order, first match wins.
struct CtdpOptimizeEntry {
    uint8_t pCores;
    uint8_t eCores;
    int32_t watts;
};

// Processors with all overclocking bins unlocked (MSR 0x194 bits 17-19 = 7).
inline constexpr CtdpOptimizeEntry kCtdpOptimizeUnlocked[] = {{8, 16, 70}, {8, 8, 80}, {6, 8, 70}};
// Every other processor.
inline constexpr CtdpOptimizeEntry kCtdpOptimizeLocked[] = {{8, 16, 55}, {8, 8, 55}, {6, 8, 55}, {6, 4, 55}};
