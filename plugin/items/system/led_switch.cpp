#include "plugin/items/system/led_switch.h"

C_LED_SWITCH_ITEM::C_LED_SWITCH_ITEM(const ItemInfo& descriptor, uint32_t size, uint32_t offset)
    : C_NVRAM_ITEM(descriptor, uefi::kSetupLedData, &uefi::kSetupGuid, size, offset) {
    // One mailbox read, without the global lock; the cache is not used again.
    ItemStatus read{};
    C_VALUE_ITEM::GetItem(&read);
    mode_ = read.value;
}

void C_LED_SWITCH_ITEM::GetItem(ItemStatus* s) {
    // A mode the table does not know leaves the host's value as it came.
    if (mode_ < kModeCount) {
        s->value = kModes[mode_].value;
        secondBit_ = kModes[mode_].secondBit;
    }
    s->status = STATUS_OK;
}

void C_LED_SWITCH_ITEM::SetItem(ItemStatus* s) {
    const uint8_t on = static_cast<uint8_t>(s->value);
    uint32_t mode = 3;
    if (on == 1 && secondBit_ == 1) mode = 0;
    else if (on == 0 && secondBit_ == 0) mode = 1;
    else if (on == 1 && secondBit_ == 0) mode = 2;
    if (!AcquireGlobalLock(kGlobalLockTries)) {
        s->status = STATUS_FAILED;
        return;
    }
    WriteValue(mode);
    ReleaseGlobalLock();
    mode_ = mode;
    s->status = STATUS_OK;
}
