// Automatic-overclocking items of group 0x09: the overclocking mode ("Zeno
// Overclocking") and the "Customized ratio setting" byte, two one-byte fields
// of the firmware's overclocking settings variable that the firmware applies
// when it next loads its settings.
#pragma once
#include <stdint.h>

#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

inline constexpr ItemId kCustomRatioId = 0x09060001;
inline constexpr ItemId kAutoOcId = 0x09080000;

// Offset 0x36 of the overclocking settings: the byte group 0x03's internal
// item 0x03FF0001 shares. The host always sees 2; 255 means "leave as is".
// Internal on a processor that does not let software program its turbo ratio
// limits.
class C_CUSTOM_RATIO_ITEM : public C_OCMR_ITEM {
public:
    C_CUSTOM_RATIO_ITEM(const ItemInfo& descriptor, uint32_t size, uint32_t offset);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

    static constexpr uint32_t kReportedValue = 2;
    static constexpr uint32_t kKeepValue = 255;
};

// Offset 0 of the overclocking settings: the overclocking mode. A plain
// stored byte whose answers never carry STATUS_DEFAULT.
class C_AUTO_OC_ITEM : public C_OCMR_ITEM {
public:
    C_AUTO_OC_ITEM(const ItemInfo& descriptor, uint32_t size, uint32_t offset) : C_OCMR_ITEM(descriptor, size, offset) {}
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};

// Modes 2 and 4 have no label.
inline constexpr const char* kAutoOcOptions[] = {"Auto", "Manual", nullptr, "Profile", nullptr, "Memory EPP"};

inline constexpr ItemRow kAutoOverclockRows[] = {
    Registering<C_CUSTOM_RATIO_ITEM, 1u, 0x36u>(
        {.id = kCustomRatioId, .label = "Customized ratio setting", .flags = ITEM_FLAG_DISABLED, .count = 4}),
    Registering<C_AUTO_OC_ITEM, 1u, 0x00u>(
        {.id = kAutoOcId, .label = "Zeno Overclocking", .count = 6, .options = kAutoOcOptions}),
};
