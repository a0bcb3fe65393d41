#include "plugin/items/system/boot_options.h"

void C_ENTER_SETUP_ITEM::SetItem(ItemStatus* s) {
    // The other indication bits are written back as the firmware holds them.
    uint32_t indications = GetFirmwareVariable(uefi::kOsIndications, uefi::kGlobalVariableGuid, 0, 1) & 0xFF;
    SetFirmwareVariable(uefi::kOsIndications, uefi::kGlobalVariableGuid, 0, 1, indications | uefi::kBootToFirmwareUi);
    s->status = STATUS_OK;
}
