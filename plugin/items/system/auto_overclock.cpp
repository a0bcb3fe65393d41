/*
 * Builds both items on C_VALUE_ITEM's get and set and then overwrites the status with STATUS_OK,
 * so a caller sees no other answer. The ratio item also masks its byte: a get reports 2 whatever
 * is stored, and a set of 255 writes nothing.
 */
#include "plugin/items/system/auto_overclock.h"

#include "plugin/platform/primitives.h"

namespace {
// MSR_PLATFORM_INFO bit 28: the turbo ratio limits are programmable.
constexpr uint32_t kMsrPlatformInfo = 0xCE;
constexpr uint64_t kRatioLimitsProgrammable = 1ull << 28;
}  // namespace

C_CUSTOM_RATIO_ITEM::C_CUSTOM_RATIO_ITEM(const ItemInfo& descriptor, uint32_t size, uint32_t offset)
    : C_OCMR_ITEM(descriptor, size, offset) {
    // Starts at 0, so a read that stores nothing leaves the item internal.
    uint64_t platformInfo = 0;
    MsrRead(kMsrPlatformInfo, &platformInfo);
    if ((platformInfo & kRatioLimitsProgrammable) == 0) info_.flags |= ITEM_FLAG_INTERNAL;
}

void C_CUSTOM_RATIO_ITEM::GetItem(ItemStatus* s) {
    C_VALUE_ITEM::GetItem(s);  // the first get still reads the byte into the cache
    s->value = kReportedValue;
    s->status = STATUS_OK;
}

void C_CUSTOM_RATIO_ITEM::SetItem(ItemStatus* s) {
    if (s->value != kKeepValue) C_VALUE_ITEM::SetItem(s);
    s->status = STATUS_OK;
}

void C_AUTO_OC_ITEM::GetItem(ItemStatus* s) {
    C_VALUE_ITEM::GetItem(s);
    s->status = STATUS_OK;
}

void C_AUTO_OC_ITEM::SetItem(ItemStatus* s) {
    C_VALUE_ITEM::SetItem(s);
    s->status = STATUS_OK;
}
