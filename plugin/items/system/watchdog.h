// The board's hardware watchdog timer in the Super I/O chip, group 0x11.
// Logical device 0x0D register 0xF0 holds the watchdog's output and unit
// bits, logical device 0x08 its enable bit (register 0x30 bit 4) and its
// counter (register 0xF9).
#pragma once
#include <stdint.h>

#include "plugin/framework/chain.h"

inline constexpr ItemId kWatchdogId = 0x11060007;

// A set programs the watchdog with the low byte of the value (0 stops it);
// nothing can be read back through the item.
class C_WATCHDOG_ITEM : public C_ITEM {
public:
    explicit C_WATCHDOG_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void SetItem(ItemStatus* s) override;
};

inline constexpr ItemRow kWatchdogRows[] = {
    Registering<C_WATCHDOG_ITEM>({.id = kWatchdogId, .label = "Watch Dog Timer", .flags = ITEM_FLAG_08000000}),
};
