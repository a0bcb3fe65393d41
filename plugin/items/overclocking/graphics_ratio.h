// "CPU Graphics Frequency": the integrated graphics' ratio (value = ratio
// - 1, ratios 1-60). It lives in the graphics domain's maximum overclocking
// ratio (mailbox domain 1), the ratio request byte at 0xFEDC5994 (default at
// 0xFEDC5998) and, for the next boot, byte 52 of the overclocking settings
// variable. Every set writes the processor; the variable only with
// OPERATION_APPLY.
#pragma once
#include "plugin/framework/chain.h"

constexpr uint32_t kGraphicsRatioRequest = 0xFEDC5994;
constexpr uint32_t kGraphicsRatioDefault = 0xFEDC5998;

class GT_RATIO_ITEM : public C_ITEM {
public:
    explicit GT_RATIO_ITEM(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};

inline constexpr ItemRow kGraphicsRatioRows[] = {
    Registering<GT_RATIO_ITEM>({.id = 0x03010060,
                                .label = "CPU Graphics Frequency",
                                .flags = ITEM_FLAG_08000000,
                                .minimum = 0x02000001,
                                .step = 1,
                                .count = 60}),
};
