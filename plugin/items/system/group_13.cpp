// Group 0x13 chain: the RGB LED switches. This group has no header.
#include "plugin/framework/chain.h"
#include "plugin/items/system/led_switch.h"

namespace {

constexpr auto kGroup13Chain = Rows(kLedSwitchRows);

}  // namespace

Initializer StartGroup13Chain() { return StartChain<kGroup13Chain>(); }
