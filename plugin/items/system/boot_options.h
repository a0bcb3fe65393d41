// Boot options of group 0x10: a request to enter the firmware's setup screen
// at the next boot ("OsIndications" bit 0), and two boot settings kept in
// the "Setup" variable.
#pragma once
#include <stdint.h>

#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

namespace uefi {
// EFI_GLOBAL_VARIABLE: the variables UEFI itself defines.
inline constexpr EfiGuid kGlobalVariableGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr char16_t kOsIndications[] = u"OsIndications";
// OsIndications bit 0, EFI_OS_INDICATIONS_BOOT_TO_FW_UI.
inline constexpr uint32_t kBootToFirmwareUi = 0x1;
}  // namespace uefi

inline constexpr ItemId kEnterSetupId = 0x10070002;
inline constexpr ItemId kFastBootId = 0x10080003;
inline constexpr ItemId kBootModeAfterG3Id = 0x10080004;

// A set (whatever its value) asks the firmware to boot into its setup screen
// next time; there is nothing to get.
class C_ENTER_SETUP_ITEM : public C_ITEM {
public:
    explicit C_ENTER_SETUP_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void SetItem(ItemStatus* s) override;
};

inline constexpr const char* kFastBootOptions[] = {"Disabled", "Auto"};
inline constexpr const char* kBootModeAfterG3Options[] = {"Normal Boot", "Fast Boot"};

inline constexpr ItemRow kBootOptionRows[] = {
    Registering<C_ENTER_SETUP_ITEM>({.id = kEnterSetupId, .label = "Enter Bios Setting", .step = 1, .count = 2}),
    Registering<C_SETUP_ITEM, 1u, 0x002u>({.id = kFastBootId, .label = "Fast Boot", .count = 2, .options = kFastBootOptions}),
    Registering<C_SETUP_ITEM, 1u, 0xD17u>(
        {.id = kBootModeAfterG3Id, .label = "Boot mode afer G3", .count = 2, .options = kBootModeAfterG3Options}),
};
