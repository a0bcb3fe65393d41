// "AVX Offset": how many ratio bins the cores drop while running AVX code,
// 0-30. It travels in bits 9:5 of the data word of mailbox command 0x1A: a
// read with data 0, and the modified word written back under the same
// command. Every set goes to the processor and is read back: a processor
// that answers the write as one more read leaves the offset as it was, and
// the set then fails rather than report a setting that did not take.
#pragma once
#include "plugin/framework/chain.h"

class C_AVX_OFFSET_ITEM : public C_ITEM {
public:
    explicit C_AVX_OFFSET_ITEM(const ItemInfo& descriptor);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};

inline constexpr ItemRow kAvxOffsetRows[] = {
    Registering<C_AVX_OFFSET_ITEM>(
        {.id = 0x03060F0A, .label = "AVX Offset", .flags = ITEM_FLAG_08000000, .step = 1, .count = 31}),
};
