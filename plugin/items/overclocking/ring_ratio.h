// "CPU Cache Ratio": the ring (cache) ratio, ratios from 8 up. It lives in
// MSR 0x620 (bits 6:0 maximum, 14:8 minimum ring ratio; a set puts the
// ratio in both) and in the ring domain's maximum overclocking ratio
// (mailbox domain 2). Every set writes both. A processor whose ring domain
// does not offer ratio overclocking keeps the item from the host.
#pragma once
#include "plugin/framework/chain.h"

class C_RING_RATIO_ITEM : public C_ITEM {
public:
    explicit C_RING_RATIO_ITEM(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};

inline constexpr ItemRow kRingRatioRows[] = {
    Registering<C_RING_RATIO_ITEM>({.id = 0x030600FD, .label = "CPU Cache Ratio", .minimum = 8, .step = 1, .count = 76}),
};
