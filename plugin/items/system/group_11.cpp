// Group 0x11 chain: its rows in build order.
#include "plugin/framework/chain.h"

namespace {

constexpr ItemRow kGroup11Header[] = {GroupHeader(0x11, 0)};

constexpr auto kGroup11Chain = Rows(kGroup11Header);

}  // namespace

Initializer StartGroup11Chain() { return StartChain<kGroup11Chain>(); }
