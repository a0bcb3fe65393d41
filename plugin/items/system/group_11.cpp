// Group 0x11 chain: the watchdog, in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/system/watchdog.h"

namespace {

constexpr ItemRow kGroup11Header[] = {GroupHeader(0x11, 0)};

constexpr auto kGroup11Chain = Rows(kGroup11Header, kWatchdogRows);

}  // namespace

Initializer StartGroup11Chain() { return StartChain<kGroup11Chain>(); }
