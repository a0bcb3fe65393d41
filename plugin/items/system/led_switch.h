// RGB LED switches of group 0x13, for the S0 (running) and S5 (soft-off)
// power states, each one byte of "SetupLedData".
//
// The stored mode byte carries two bits: the switch the host sees and a
// second bit the plug-in only carries along:
//   mode 0: on, second bit 1    mode 1: off, second bit 0
//   mode 2: on, second bit 0    mode 3: off, second bit 1
#pragma once
#include <stdint.h>

#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

inline constexpr ItemId kLedS0SwitchId = 0x13060040;
inline constexpr ItemId kLedS5SwitchId = 0x13060044;

// The mode byte is read once at construction and then follows the sets; the
// second bit is learned at the first get (0 until then).
class C_LED_SWITCH_ITEM : public C_NVRAM_ITEM {
public:
    C_LED_SWITCH_ITEM(const ItemInfo& descriptor, uint32_t size, uint32_t offset);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

    struct ModeBits {
        uint8_t value;      // the switch as the host sees it
        uint8_t secondBit;
    };
    static constexpr ModeBits kModes[] = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
    static constexpr uint32_t kModeCount = sizeof(kModes) / sizeof(kModes[0]);

private:
    uint32_t mode_ = 0;       // the byte in the variable
    uint32_t secondBit_ = 0;  // 0 until the first get
};

inline constexpr ItemRow kLedSwitchRows[] = {
    Registering<C_LED_SWITCH_ITEM, 1u, 3u>({.id = kLedS0SwitchId, .label = "RGB LED S0 Switch", .defaultValue = 1, .step = 1, .count = 2}),
    Registering<C_LED_SWITCH_ITEM, 1u, 4u>({.id = kLedS5SwitchId, .label = "RGB LED S5 Switch", .defaultValue = 1, .step = 1, .count = 2}),
};
