#include "plugin/items/system/watchdog.h"

#include "plugin/platform/superio.h"

namespace {
// Logical device 0x0D, register 0xF0: bit 3 routes the timeout to the reset
// output, bit 4 selects minutes instead of seconds (always cleared here).
constexpr uint8_t kWatchdogControlDevice = 0x0D;
constexpr uint8_t kWatchdogControl = 0xF0;
constexpr uint8_t kWatchdogResetOutput = 0x08;
constexpr uint8_t kWatchdogMinutes = 0x10;
// Logical device 0x08: activation bit 4 enables the timer, 0xF9 counts down.
constexpr uint8_t kWatchdogDevice = 0x08;
constexpr uint8_t kWatchdogEnable = 0x10;
constexpr uint8_t kWatchdogCounter = 0xF9;
}  // namespace

void C_WATCHDOG_ITEM::SetItem(ItemStatus* s) {
    const uint8_t count = static_cast<uint8_t>(s->value);
    uint8_t r = 0;
    SioRead(kWatchdogControlDevice, kWatchdogControl, &r);
    r &= uint8_t(~(kWatchdogResetOutput | kWatchdogMinutes));
    if (count != 0) r |= kWatchdogResetOutput;
    SioWrite(kWatchdogControlDevice, kWatchdogControl, r);

    SioRead(kWatchdogDevice, kSioActivation, &r);
    if (count != 0) r |= kWatchdogEnable;
    else r &= uint8_t(~kWatchdogEnable);
    SioWrite(kWatchdogDevice, kSioActivation, r);

    SioWrite(kWatchdogDevice, kWatchdogCounter, count);
    s->status = STATUS_OK;
}
