// Group 0x00: items that describe the plug-in itself. None touches the
// hardware, none can be set, and all are disabled.
#include "plugin/framework/chain.h"

namespace {

constexpr ItemRow kSystemItems[] = {
    GroupHeader(0x00, 0),
    Registering<C_FIXED_ITEM, 0x40u>({.id = 0x00060001, .label = "Item flag", .flags = ITEM_FLAG_DISABLED}),
    Registering<C_FIXED_ITEM, 0u>({.id = 0x00060008, .label = "Item capability", .flags = ITEM_FLAG_DISABLED}),
    Registering<C_FIXED_ITEM, 0u>({.id = 0x00060009, .label = "Item control", .flags = ITEM_FLAG_DISABLED}),
    Registering<C_FIXED_ITEM, 0u>(
        {.id = 0x00070005, .label = "New CPU Installed", .flags = ITEM_FLAG_DISABLED, .step = 1, .count = 2}),
    Registering<C_CONST_ITEM>({.id = 0x0006000C, .flags = ITEM_FLAG_DISABLED, .defaultValue = 0}),
};

constexpr auto kGroup00Chain = Rows(kSystemItems);

}  // namespace

Initializer StartGroup00Chain() { return StartChain<kGroup00Chain>(); }
