// Per-group turbo ratios of the performance cores (MSR 0x1AD) and the
// efficient cores (MSR 0x650), and the two select items through which the
// host picks the core-count group it looks at.
//
// Host protocol: set the select item to a group 0-7; get the ratio item (the
// group's ratio as an index above `minimum`); set it with
// OPERATION_IMMEDIATE to stage it for the MSR, or with OPERATION_APPLY alone
// to stage it for the firmware's settings variable. Then set the select item
// to 0xFF and set the ratio item again with the same operation: that
// commits every staged group.
#pragma once
#include "plugin/framework/chain.h"
#include "plugin/framework/item_slots.h"

// Process-wide staging, by group; 0 = not staged. Never cleared.
extern uint8_t PCoreGroupCount;
extern uint8_t PCoreRuntimeRatios[8];
extern uint8_t PCoreSavedRatios[8];
extern uint8_t ECoreRuntimeRatios[8];
extern uint8_t ECoreSavedRatios[8];

// The processor's ratio registers.
namespace ratio_msr {
inline constexpr uint32_t kPlatformInfo = 0xCE;       // 15:8 max non-turbo ratio, 28 ratio limits programmable
inline constexpr uint32_t kFlexRatio = 0x194;         // 15:8 flex ratio, 19:17 overclocking bins
inline constexpr uint32_t kMiscEnable = 0x1A0;        // 38 turbo disabled
inline constexpr uint32_t kTurboRatioLimit = 0x1AD;   // P-cores, a byte per group
inline constexpr uint32_t kEfficientTurboRatioLimit = 0x650;  // E-cores, a byte per group
inline constexpr uint32_t kRingRatioLimit = 0x620;    // 6:0 maximum, 14:8 minimum ring ratio
}  // namespace ratio_msr

// MSR 0x194 bits 19:17 all set: the processor is fully unlocked.
bool ProcessorFullyUnlocked();

// The slot of the AP data item holding a core type's number of groups.
struct CoreSelectConfig {
    C_ITEM** groupCount;
};

class C_CORE_SELECT_ITEM : public C_ITEM {
public:
    C_CORE_SELECT_ITEM(const ItemInfo& descriptor, const CoreSelectConfig* config);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    uint8_t selected_ = 0;
};

// What tells the three ratio items apart.
struct TurboRatioConfig {
    C_ITEM** select;        // slot of the select item
    uint32_t ratioMsr;      // 0x1AD or 0x650; 0 for the firmware's defaults
    C_ITEM** minimumSource; // E-cores: slot of the AP data minimum; null: MSR 0xCE bits 15:8
    C_ITEM** defaults[8];   // default ratio items, by group (default ratio item only)
    C_ITEM** saved[8];      // OCMR settings items, by group
    C_ITEM** saveControl;   // OCMR settings control byte
    uint8_t* runtime;       // staged for the MSR
    uint8_t* savedTable;    // staged for the variable
    bool pCores;            // the immediate commit also raises the core domain's ratio
};

class C_TURBO_RATIO_ITEM : public C_ITEM {
public:
    C_TURBO_RATIO_ITEM(const ItemInfo& descriptor, const TurboRatioConfig* config);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    uint32_t SelectedGroup() const;
    void Stage(ItemStatus* s, uint32_t group, uint8_t* table, uint8_t swPatchAfter);
    void CommitToMsr(ItemStatus* s);
    void CommitToVariable(ItemStatus* s, bool forceApply, bool setControl);

    const TurboRatioConfig* config_;
    uint8_t SwPatchFlag = 0;
};

namespace core_ratio {
template <ItemId Id>
constexpr C_ITEM** SlotAddress() {
    static_assert(SlotOf(Id) < kCatalogueSize, "item ID not in the catalogue");
    return &ItemSlots[SlotOf(Id)];
}

// Row arguments point at whole objects: clang takes no pointer into the
// ItemSlots array as a template argument.
inline constexpr CoreSelectConfig kPCoreSelect = {SlotAddress<0x0300FF20>()};
inline constexpr CoreSelectConfig kECoreSelect = {SlotAddress<0x0300FF21>()};

inline constexpr TurboRatioConfig kDefaultPCore = {
    .select = SlotAddress<0x030600F0>(),
    .ratioMsr = 0,
    .minimumSource = nullptr,
    .defaults = {SlotAddress<0x0300FF13>(), SlotAddress<0x0300FF14>(), SlotAddress<0x0300FF15>(),
                 SlotAddress<0x0300FF16>(), SlotAddress<0x0300FF17>(), SlotAddress<0x0300FF19>(),
                 SlotAddress<0x0300FF1A>(), SlotAddress<0x0300FF1B>()},
    .saved = {},
    .saveControl = nullptr,
    .runtime = nullptr,
    .savedTable = nullptr,
    .pCores = true,
};

inline constexpr TurboRatioConfig kPCore = {
    .select = SlotAddress<0x030600F0>(),
    .ratioMsr = ratio_msr::kTurboRatioLimit,
    .minimumSource = nullptr,
    .defaults = {},
    .saved = {SlotAddress<0x03FF0002>(), SlotAddress<0x03FF0003>(), SlotAddress<0x03FF0004>(),
              SlotAddress<0x03FF0005>(), SlotAddress<0x03FF0006>(), SlotAddress<0x03FF0007>(),
              SlotAddress<0x03FF0008>(), SlotAddress<0x03FF0009>()},
    .saveControl = SlotAddress<0x03FF0001>(),
    .runtime = PCoreRuntimeRatios,
    .savedTable = PCoreSavedRatios,
    .pCores = true,
};

inline constexpr TurboRatioConfig kECore = {
    .select = SlotAddress<0x030600F5>(),
    .ratioMsr = ratio_msr::kEfficientTurboRatioLimit,
    .minimumSource = SlotAddress<0x0300FF23>(),
    .defaults = {},
    .saved = {SlotAddress<0x03FF0012>(), SlotAddress<0x03FF0013>(), SlotAddress<0x03FF0014>(),
              SlotAddress<0x03FF0015>(), SlotAddress<0x03FF0016>(), SlotAddress<0x03FF0017>(),
              SlotAddress<0x03FF0018>(), SlotAddress<0x03FF0019>()},
    .saveControl = SlotAddress<0x03FF0011>(),
    .runtime = ECoreRuntimeRatios,
    .savedTable = ECoreSavedRatios,
    .pCores = false,
};
}  // namespace core_ratio

inline constexpr ItemRow kCoreRatioRows[] = {
    Registering<C_CORE_SELECT_ITEM, &core_ratio::kPCoreSelect>(
        {.id = 0x030600F0, .label = "Physical performance core select", .flags = ITEM_FLAG_DISABLED}),
    Registering<C_CORE_SELECT_ITEM, &core_ratio::kECoreSelect>(
        {.id = 0x030600F5, .label = "Physical efficient core select", .flags = ITEM_FLAG_DISABLED}),
    Registering<C_TURBO_RATIO_ITEM, &core_ratio::kDefaultPCore>({.id = 0x030600F9,
                                                                  .label = "Default Performance Core Ratio",
                                                                  .flags = ITEM_FLAG_READ_ONLY,
                                                                  .minimum = 8,
                                                                  .step = 1,
                                                                  .count = 76}),
    Registering<C_TURBO_RATIO_ITEM, &core_ratio::kPCore>(
        {.id = 0x03060013, .label = "Performance Core Ratio", .flags = ITEM_FLAG_DISABLED, .step = 1, .count = 84}),
    Registering<C_TURBO_RATIO_ITEM, &core_ratio::kECore>(
        {.id = 0x03060015, .label = "Efficient Core Ratio", .flags = ITEM_FLAG_DISABLED, .step = 1, .count = 84}),
};
