// Power-management items of group 0x0B: the SpeedStep, C-state, ASPM and
// hot-plug switches kept in the setup variables, "System Performance" (a byte
// kept in memory only), "Set Turbo Profile" (a profile number and its flag in
// the overclocking settings) and "Set Power Save C-state" (one switch over
// sixteen of the others).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

// A byte that lives only as long as the process: 0 at load.
class C_MEMORY_BYTE_ITEM : public C_ITEM {
public:
    explicit C_MEMORY_BYTE_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    uint8_t byte_ = 0;
};

// Writes the turbo profile number and its "no profile" flag into the
// overclocking settings; always reports 1. Internal whenever
// GraphicsPresentFlag is 1.
class C_TURBO_PROFILE : public C_ITEM {
public:
    explicit C_TURBO_PROFILE(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};

// Sets the sixteen power switches to their power-save (or normal) values;
// reports whether the two C-state switches hold the power-save values.
class C_POWER_SAVE_C_STATE : public C_ITEM {
public:
    explicit C_POWER_SAVE_C_STATE(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};

// The switch items: one byte of a setup variable each, and the values the
// power-save switch writes into it.
struct PowerSwitch {
    ItemId id;
    const char* label;
    const char16_t* variable;
    const EfiGuid* guid;
    uint32_t offset;
    uint8_t powerSaveOn;
    uint8_t powerSaveOff;
};

inline constexpr PowerSwitch kPowerSwitches[] = {
    {0x0B070060, "Intel(R) SpeedStep(tm)", uefi::kCpuSetup, &uefi::kCpuSetupGuid, 0x0A, 1, 1},
    {0x0B070061, "CPU C states", uefi::kCpuSetup, &uefi::kCpuSetupGuid, 0x15, 1, 0xFF},
    {0x0B070062, "Package C State Limit", uefi::kCpuSetup, &uefi::kCpuSetupGuid, 0x4C, 6, 0xFF},
    {0x0B070063, "PCI Express Native Power Management", uefi::kSetup, &uefi::kSetupGuid, 0x53, 1, 1},
    {0x0B070064, "Native ASPM", uefi::kSetup, &uefi::kSetupGuid, 0x54, 1, 0},
    {0x0B070065, "DMI Link ASPM Control", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x518, 2, 0},
    {0x0B070066, "ASPM", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x11C, 2, 4},
    {0x0B070067, "DMI ASPM", uefi::kSaSetup, &uefi::kSaSetupGuid, 0xAE, 2, 0},
    {0x0B070068, "DMI Gen3 ASPM", uefi::kSaSetup, &uefi::kSaSetupGuid, 0xAD, 2, 0},
    {0x0B070069, "PEG - ASPM", uefi::kSaSetup, &uefi::kSaSetupGuid, 0x37B, 3, 0},
    {0x0B070070, "Hot Plug 1", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x53, 0, 0},
    {0x0B070071, "Hot Plug 2", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x54, 0, 0},
    {0x0B070072, "Hot Plug 3", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x55, 0, 0},
    {0x0B070073, "Hot Plug 4", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x56, 0, 0},
    {0x0B070074, "Hot Plug 5", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x57, 0, 0},
    {0x0B070075, "Hot Plug 6", uefi::kPchSetup, &uefi::kPchSetupGuid, 0x58, 0, 0},
};
inline constexpr size_t kPowerSwitchCount = sizeof(kPowerSwitches) / sizeof(kPowerSwitches[0]);

// The internal items behind "Set Turbo Profile", built right after the
// group header: the profile number and the "no profile" flag.
inline constexpr ItemRow kTurboProfileStoreRows[] = {
    Silent<C_OCMR_ITEM, 1u, 0x31u>(0x0B24FF00),
    Silent<C_OCMR_ITEM, 1u, 0x32u>(0x0B24FF16),
};

inline constexpr ItemRow kPowerManagementRows[] = {
    Registering<C_MEMORY_BYTE_ITEM>({.id = 0x0B060001, .label = "System Performance", .flags = ITEM_FLAG_08000000}),
    Registering<C_TURBO_PROFILE>({.id = 0x0B060024, .label = "Set Turbo Profile", .step = 1, .count = 3}),
};

// One row per switch: a one-byte field with no range, the raw byte travels.
template <size_t I>
constexpr ItemRow PowerSwitchRow() {
    constexpr const PowerSwitch& s = kPowerSwitches[I];
    return Registering<C_NVRAM_ITEM, s.variable, s.guid, 1u, s.offset>({.id = s.id, .label = s.label});
}
inline constexpr auto kPowerSwitchRowTable =
    IndexedRows<kPowerSwitchCount>([]<size_t I>() { return PowerSwitchRow<I>(); });
inline constexpr const auto& kPowerSwitchRows = kPowerSwitchRowTable.rows;

inline constexpr ItemRow kPowerSaveCStateRows[] = {
    Registering<C_POWER_SAVE_C_STATE>(
        {.id = 0x0B060055, .label = "Set Power Save C-state", .flags = ITEM_FLAG_08000000}),
};
