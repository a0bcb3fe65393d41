#include "plugin/items/overclocking/avx_offset.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/oc_mailbox.h"

namespace {

constexpr uint32_t kAvxUpper = kOcCmdAvxRatioOffset;  // command 0x1A, parameters 0
constexpr unsigned kOffsetShift = 5;
constexpr uint32_t kOffsetMask = 0x1F << kOffsetShift;  // bits 9:5

// The command's data word, when the mailbox answered and accepted it.
bool ReadAvxWord(uint32_t* word) {
    uint32_t data = 0;
    uint32_t code = 0;
    if (!OcSucceeded(OcMailboxRead(kOcMailboxType, kAvxUpper, &data, &code), code)) return false;
    *word = data;
    return true;
}

}  // namespace

C_AVX_OFFSET_ITEM::C_AVX_OFFSET_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    uint32_t word = 0;
    if (ReadAvxWord(&word)) info_.defaultValue = (word & kOffsetMask) >> kOffsetShift;
}

void C_AVX_OFFSET_ITEM::GetItem(ItemStatus* s) {
    DebugLog("C_AVX_OFFSET_ITEM::GetItem\n");
    uint32_t word = 0;
    if (ReadAvxWord(&word)) s->value = (word & kOffsetMask) >> kOffsetShift;
    s->status = STATUS_OK;
}

void C_AVX_OFFSET_ITEM::SetItem(ItemStatus* s) {
    DebugLog("C_AVX_OFFSET_ITEM::SetItem\n");
    // An offset past the published range would spill out of bits 9:5 into
    // the neighbouring fields of the word.
    if (s->value >= info_.count) {
        DebugLog("C_AVX_OFFSET_ITEM::SetItem value 0x%X out of range\n", s->value);
        s->status = STATUS_OUT_OF_RANGE;
        return;
    }
    uint32_t word = 0;
    if (!ReadAvxWord(&word)) {
        DebugLog("C_AVX_OFFSET_ITEM::SetItem read error!!! offset not set\n");
        s->status = STATUS_FAILED;
        return;
    }
    word = (word & ~kOffsetMask) | s->value << kOffsetShift;
    uint32_t code = 0;
    OcMailboxWrite(kOcMailboxType, kAvxUpper, word, &code);  // outcome not examined
    // The offset in force is what the processor reports afterwards.
    uint32_t after = 0;
    if (!ReadAvxWord(&after)) {
        DebugLog("C_AVX_OFFSET_ITEM::SetItem read-back error!!! offset 0x%X not confirmed\n", s->value);
        s->status = STATUS_FAILED;
        return;
    }
    const uint32_t inForce = (after & kOffsetMask) >> kOffsetShift;
    if (inForce != s->value) {
        DebugLog("C_AVX_OFFSET_ITEM::SetItem offset 0x%X did not take, the processor reports 0x%X\n", s->value, inForce);
        s->status = STATUS_FAILED;
        return;
    }
    s->status = STATUS_OK;
}
