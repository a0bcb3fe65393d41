// "BCLK Frequency": a placeholder whose get and set only report success.
// Index i stands for 40000 + 10 * i (the default index 6000 for 100000).
#pragma once
#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

// Its storage would be bytes 1-4 of VARSTORE_OCMR_SETTINGS_NAME; nothing
// reads or writes them.
inline constexpr ItemRow kBclkRows[] = {
    Registering<C_OCMR_ITEM_BCLK, 4u, 1u>({.id = 0x03010011,
                                           .label = "BCLK Frequency",
                                           .flags = ITEM_FLAG_DISABLED,
                                           .defaultValue = 6000,
                                           .minimum = 0xFF009C40,
                                           .step = 10,
                                           .count = 49801}),
};
