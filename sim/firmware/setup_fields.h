// The stored settings the firmware applies at every boot, as the firmware
// sees them: fields of its UEFI variables (the setup screen and the host's
// tuning plug-in write them), each with where it lives and how it is coded.
// docs/boot.md has the same table with each field's effect.
//
// A field of `count` entries repeats every `stride` bytes (the group ratios,
// the fan records, the voltage domains). Unless a row says otherwise, 0
// means "not set": the hardware keeps what it has after reset.
#pragma once
#include <cstdint>
#include <optional>

#include "sim/guid.h"

namespace sim {

class VariableStore;

namespace setup {

struct Variable {
    const char16_t* name;
    const char* guid;
};
inline constexpr Variable kSetup{u"Setup", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"};
inline constexpr Variable kCpuSetup{u"CpuSetup", "B08F97FF-E6E8-4193-A997-5E9E9B0ADB32"};
inline constexpr Variable kLedData{u"SetupLedData", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"};
inline constexpr Variable kFanSetup{u"OrvaAiroSetupData", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"};
inline constexpr Variable kFanFeatures{u"OrvaFanSetupFeatures", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"};
inline constexpr Variable kOcSettings{u"VARSTORE_OCMR_SETTINGS_NAME", "A3A3B874-7636-4182-BA1E-F52C584494E3"};
inline constexpr Variable kOcApData{u"VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", "A3A3B874-7636-4182-BA1E-F52C584494E3"};
inline constexpr Variable kOsIndicationsVariable{u"OsIndications", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"};

struct Field {
    const Variable* variable;
    uint32_t offset;
    uint8_t size;  // bytes, little-endian
    uint8_t count = 1;
    uint8_t stride = 0;
    const char* name = "";  // as the boot report names it
};

// Processor ratios and clocks.
inline constexpr Field kBclk{&kOcSettings, 1, 4, 1, 0, "BCLK (kHz)"};
inline constexpr Field kGraphicsRatio{&kOcSettings, 52, 1, 1, 0, "graphics ratio"};
inline constexpr Field kPCoreRatioControl{&kOcSettings, 54, 1, 1, 0, "P-core ratio control"};  // 2: the ratios below
inline constexpr Field kPCoreRatios{&kOcSettings, 55, 1, 8, 1, "P-core group ratio"};
inline constexpr Field kECoreRatioControl{&kOcSettings, 72, 1, 1, 0, "E-core ratio control"};  // 2: the ratios below
inline constexpr Field kECoreRatios{&kOcSettings, 73, 1, 8, 1, "E-core group ratio"};
inline constexpr Field kPCoreGroups{&kOcApData, 0, 1, 1, 0, "P-core groups"};  // read only: what the processor has
// The firmware's own fields (its setup screen writes them; no plug-in item
// stores them): ring ratio, AVX offset + 1, and per voltage domain (cores,
// ring, system agent, L2) a record of control (1: apply), offset in mV
// (signed), target in mV (0: none) and target mode.
inline constexpr Field kRingRatio{&kOcSettings, 0x540, 1, 1, 0, "ring ratio"};
inline constexpr Field kAvxOffset{&kOcSettings, 0x541, 1, 1, 0, "AVX offset + 1"};
inline constexpr Field kVoltageControl{&kOcSettings, 0x548, 1, 4, 8, "voltage domain control"};
inline constexpr Field kVoltageOffset{&kOcSettings, 0x549, 2, 4, 8, "voltage offset (mV)"};
inline constexpr Field kVoltageTarget{&kOcSettings, 0x54B, 2, 4, 8, "voltage target (mV)"};
inline constexpr Field kVoltageMode{&kOcSettings, 0x54D, 1, 4, 8, "voltage target mode"};

// Power management.
inline constexpr Field kSpeedStep{&kCpuSetup, 0x0A, 1, 1, 0, "Intel(R) SpeedStep(tm)"};     // 0 off, 1 on
inline constexpr Field kCStates{&kCpuSetup, 0x15, 1, 1, 0, "CPU C states"};                 // 0 off, 1 on, 0xFF auto
inline constexpr Field kPackageCStateLimit{&kCpuSetup, 0x4C, 1, 1, 0, "Package C State Limit"};  // 0-8, 0xFF auto
inline constexpr Field kPl1Watts{&kOcSettings, 0x3F1, 2, 1, 0, "PL1 (W)"};
inline constexpr Field kPl2Watts{&kOcSettings, 0x3F5, 2, 1, 0, "PL2 (W)"};

// The CPU regulator and the board rails.
inline constexpr Field kLoadLine{&kOcSettings, 0x4A3, 1, 1, 0, "CPU Load-line Calibration"};  // level, from 1
inline constexpr Field kPhaseControl{&kOcSettings, 0x4AC, 1, 1, 0, "CPU Power Phase Control"};  // row, from 1
inline constexpr Field kGraphicsLoadLine{&kOcSettings, 0x4B0, 1, 1, 0, "CPU Graphics Load-line Calibration"};
inline constexpr Field kDramVoltage{&kOcSettings, 402, 2, 1, 0, "DRAM Voltage"};  // index + 1
inline constexpr Field kCpuInputVoltage{&kOcSettings, 382, 2, 1, 0, "CPU Input Voltage"};
inline constexpr Field kPllVoltage{&kOcSettings, 394, 2, 1, 0, "PLL Termination Voltage"};
inline constexpr Field kCpuSmallRail{&kOcSettings, 392, 2, 1, 0, "CPU 1.8V Small Rail"};  // 1 base, 2 raised
inline constexpr Field kPchCoreRail{&kOcSettings, 521, 2, 1, 0, "PCH Core Voltage"};
inline constexpr Field kPch105Rail{&kOcSettings, 519, 2, 1, 0, "PCH 1.05V Primary Voltage"};
inline constexpr Field kPch18Rail{&kOcSettings, 523, 2, 1, 0, "PCH 1.8V Primary Voltage"};

// Fans and LEDs.
inline constexpr Field kFanMode{&kFanSetup, 0, 1, 5, 28, "fan control mode"};  // 0 auto, 1 DC, 2 PWM
inline constexpr Field kFanDetected{&kFanFeatures, 0, 1, 6, 1, "fan detected as DC"};  // by fan number; POST writes it
inline constexpr Field kLedS0{&kLedData, 3, 1, 1, 0, "RGB LED S0"};  // mode 0-3
inline constexpr Field kLedS5{&kLedData, 4, 1, 1, 0, "RGB LED S5"};

// Boot.
inline constexpr Field kFastBoot{&kSetup, 2, 1, 1, 0, "Fast Boot"};                       // 0 Disabled, 1 Auto
inline constexpr Field kBootModeAfterG3{&kSetup, 0xD17, 1, 1, 0, "Boot mode afer G3"};    // 0 Normal, 1 Fast
inline constexpr Field kOsIndications{&kOsIndicationsVariable, 0, 1, 1, 0, "OsIndications"};       // bit 0: boot to setup

inline constexpr const Field* kAllFields[] = {
    &kBclk,        &kGraphicsRatio,   &kPCoreRatioControl, &kPCoreRatios,     &kECoreRatioControl,
    &kECoreRatios, &kPCoreGroups,     &kRingRatio,         &kAvxOffset,       &kVoltageControl,
    &kVoltageOffset, &kVoltageTarget, &kVoltageMode,       &kSpeedStep,       &kCStates,
    &kPackageCStateLimit, &kPl1Watts, &kPl2Watts,          &kLoadLine,        &kPhaseControl,
    &kGraphicsLoadLine, &kDramVoltage, &kCpuInputVoltage,  &kPllVoltage,      &kCpuSmallRail,
    &kPchCoreRail, &kPch105Rail,      &kPch18Rail,         &kFanMode,         &kFanDetected,
    &kLedS0,       &kLedS5,           &kFastBoot,          &kBootModeAfterG3, &kOsIndications,
};

Guid guidOf(const Variable& v);
// Entry `index` of the field; nullopt when the variable or the bytes are missing.
std::optional<uint32_t> read(const VariableStore& store, const Field& f, unsigned index = 0);
bool write(VariableStore& store, const Field& f, uint32_t value, unsigned index = 0);

}  // namespace setup
}  // namespace sim
