/*
 * Connects C_VALUE_ITEM's cache to the firmware variable calls; the BCLK item overrides get and
 * set and so bypasses both.
 */
#include "plugin/framework/nvram_item.h"

#include "interfaces/kernel32.h"
#include "plugin/framework/debug_format.h"

void C_NVRAM_ITEM::ReadValue(uint32_t* out) {
    uint32_t v = GetFirmwareVariable(name_, *guid_, offset_, size_);
    // Masking also keeps a 1- or 2-byte field from ever equalling kNotRead, so one read fills the
    // cache.
    if (size_ == 1) v &= 0xFF;
    else if (size_ == 2) v &= 0xFFFF;
    *out = v;
}

void C_NVRAM_ITEM::WriteValue(uint32_t value) { SetFirmwareVariable(name_, *guid_, offset_, size_, value); }

C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK(const ItemInfo& descriptor, uint32_t size, uint32_t offset)
    : C_OCMR_ITEM(descriptor, size, offset) {
    DebugLog("C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK");
}

void C_OCMR_ITEM_BCLK::GetItem(ItemStatus* s) { s->status = STATUS_OK; }
void C_OCMR_ITEM_BCLK::SetItem(ItemStatus* s) { s->status = STATUS_OK; }
