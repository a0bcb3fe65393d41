/*
 * Implements the item family's default gets and sets, and the dispatch wrappers that call them. A
 * dispatch presets the status, makes the virtual call and lets Settle turn a status still unset
 * into a failure. C_VALUE_ITEM stands between the caller and a backing store, which subclasses
 * supply through ReadValue and WriteValue.
 */
#include "plugin/framework/item.h"

#include "plugin/framework/debug_format.h"

void C_ITEM::GetInfo(ItemInfo* out) { *out = info_; }
void C_ITEM::GetItem(ItemStatus* s) { s->status = STATUS_UNSUPPORTED; }
void C_ITEM::SetItem(ItemStatus* s) { s->status = STATUS_UNSUPPORTED; }

void C_CONST_ITEM::GetItem(ItemStatus* s) {
    s->value = info_.defaultValue;
    s->status = STATUS_OK;
}

void C_FIXED_ITEM::GetItem(ItemStatus* s) {
    s->value = fixed_;
    s->status = STATUS_OK;
}

void C_VALUE_ITEM::GetItem(ItemStatus* s) {
    // A store that yields 0xFFFFFFFF leaves the cache marked unread, so the next get reads again.
    if (cached_ == kNotRead) {
        ReadValue(&s->value);
        cached_ = s->value;
    }
    s->value = cached_;
    s->status = STATUS_OK;
    if (cached_ == info_.defaultValue) s->status += STATUS_DEFAULT;
}

void C_VALUE_ITEM::SetItem(ItemStatus* s) {
    // Without OPERATION_APPLY neither cache nor store changes, yet the set still reports
    // STATUS_OK.
    if (s->operation & OPERATION_APPLY) {
        cached_ = s->value;
        WriteValue(s->value);
    }
    s->status = STATUS_OK;
}

void C_VALUE_ITEM::ReadValue(uint32_t* out) { *out = kNotRead; }
void C_VALUE_ITEM::WriteValue(uint32_t) {}

namespace {

// An item that leaves the status unset has broken its contract; the host
// gets STATUS_FAILED rather than a status that will never come.
ItemStatus* Settle(C_ITEM* item, ItemStatus* s, const char* operation) {
    if (s->status == STATUS_UNSET) {
        ItemInfo info;
        item->GetInfo(&info);
        DebugLog("[Dispatch%s] item %08X left its status unset\n", operation, info.id);
        s->status = STATUS_FAILED;
    }
    return s;
}

}  // namespace

ItemStatus* DispatchGet(C_ITEM* item, ItemStatus* s) {
    s->status = STATUS_UNSET;
    item->GetItem(s);
    return Settle(item, s, "Get");
}

ItemStatus* DispatchSet(C_ITEM* item, ItemStatus* s) {
    s->status = STATUS_UNSET;
    item->SetItem(s);
    return Settle(item, s, "Set");
}
