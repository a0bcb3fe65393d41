// Package power items of group 0x0B: "PPT Ctrl" (a power-saving mode that
// pins PL1 and PL2 to the board's cTDP optimize wattage), "PPT Limit[W]"
// (reads PL2, writes both limits), "PPT Value[W]" (package power measured
// from the energy counter, in 0.1 W) and "PPT PS Flag" (whether the limits in
// force are the power-saving or the default ones). Their configuration comes
// from eight internal storage items over the overclocking variables.
#pragma once
#include <stdint.h>

#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

inline constexpr ItemId kPptCtrlId = 0x0B060080;
inline constexpr ItemId kPptLimitId = 0x0B060081;
inline constexpr ItemId kPptValueId = 0x0B060082;
inline constexpr ItemId kPptPsFlagId = 0x0B060083;

class C_PPT_ITEM : public C_ITEM {
public:
    explicit C_PPT_ITEM(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    uint32_t MeasurePackagePower();
    uint32_t PowerSavingFlag();

    uint8_t mode_ = 0;              // PowerSavingMode as this object last saw or set it
    bool measured_ = false;         // a previous energy reading exists
    uint64_t previousEnergy_ = 0;   // last reading of the energy counter
    uint32_t previousTick_ = 0;     // tick count of that reading
    uint32_t lastValue_ = 0;        // last "PPT Value[W]" result
    uint32_t CtdpPowerLimit1 = 0;   // default PL1, W
    uint32_t CtdpPowerLimit2 = 0;   // default PL2, W
    uint32_t optimize_ = 0;         // cTDP optimize wattage, 0 when none
};

// The stores the four items read, built after "Set Power Save C-state".
// Settings words of 0 mean "not set by the user".
inline constexpr ItemRow kPackagePowerStoreRows[] = {
    Silent<C_OCMR_ITEM, 2u, 0x3F5u>(0x0B24FF84),     // PL2 setting word
    Silent<C_OCMR_AP_ITEM, 2u, 0x0Eu>(0x0B24FF85),  // CtdpPowerLimit2
    Silent<C_OCMR_AP_ITEM, 1u, 0x10u>(0x0B24FF86),  // CpuGeneration
    Silent<C_OCMR_AP_ITEM, 1u, 0x11u>(0x0B24FF87),  // NumberOfSupportedCores
    Silent<C_OCMR_AP_ITEM, 1u, 0x12u>(0x0B24FF88),  // NumberOfSupportedAtomCores
    Silent<C_OCMR_ITEM, 2u, 0x3F1u>(0x0B24FF89),     // PL1 setting word
    Silent<C_OCMR_AP_ITEM, 2u, 0x0Cu>(0x0B24FF8A),  // CtdpPowerLimit1
    Silent<C_OCMR_AP_ITEM, 1u, 0x13u>(0x0B24FF8B),  // PowerSavingMode
};

inline constexpr ItemRow kPackagePowerRows[] = {
    Registering<C_PPT_ITEM>({.id = kPptCtrlId, .label = "PPT Ctrl", .flags = ITEM_FLAG_08000000, .step = 1, .count = 2}),
    Registering<C_PPT_ITEM>({.id = kPptLimitId, .label = "PPT Limit[W]", .flags = ITEM_FLAG_08000000}),
    Registering<C_PPT_ITEM>({.id = kPptValueId, .label = "PPT Value[W]"}),
    Registering<C_PPT_ITEM>({.id = kPptPsFlagId, .label = "PPT PS Flag", .step = 1, .count = 2}),
};
