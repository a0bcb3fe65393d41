#include "plugin/items/overclocking/avx_offset.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/oc_mailbox.h"

namespace {

constexpr uint32_t kAvxUpper = kOcCmdAvxRatioOffset;  // command 0x1A, parameters 0
constexpr unsigned kOffsetShift = 5;
constexpr uint32_t kOffsetMask = 0x1F << kOffsetShift;  // bits 9:5

// The command's data word, when the mailbox answered and accepted it;
// otherwise its error code in *error.
bool ReadAvxWord(uint32_t* word, uint32_t* error = nullptr) {
    uint32_t data = 0;
    uint32_t code = 0;
    const uint32_t status = OcMailboxRead(kOcMailboxType, kAvxUpper, &data, &code);
    if (!OcSucceeded(status, code)) {
        if (error) *error = OcErrorCode(status, code);
        return false;
    }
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
    uint32_t error = 0;
    if (!ReadAvxWord(&word, &error)) {
        DebugLog("C_AVX_OFFSET_ITEM::SetItem read error!!! error code:0x%x \n", error);
        s->status = STATUS_FAILED;
        return;
    }
    word = (word & ~kOffsetMask) | s->value << kOffsetShift;
    uint32_t code = 0;
    // The write's own outcome is not what decides: the read-back is. Its
    // error code goes into the line when the offset did not take.
    const uint32_t writeError = OcErrorCode(OcMailboxWrite(kOcMailboxType, kAvxUpper, word, &code), code);
    // The offset in force is what the processor reports afterwards.
    uint32_t after = 0;
    if (!ReadAvxWord(&after, &error)) {
        DebugLog("C_AVX_OFFSET_ITEM::SetItem read-back error!!! error code:0x%x \n", error);
        s->status = STATUS_FAILED;
        return;
    }
    const uint32_t inForce = (after & kOffsetMask) >> kOffsetShift;
    if (inForce != s->value) {
        DebugLog("C_AVX_OFFSET_ITEM::SetItem offset 0x%X did not take (0x%X in force) error!!! error code:0x%x \n",
                 s->value, inForce, writeError);
        s->status = STATUS_FAILED;
        return;
    }
    s->status = STATUS_OK;
}
