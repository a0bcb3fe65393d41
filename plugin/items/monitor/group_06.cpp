// Group 0x06 chain: its rows in build order.
#include "plugin/framework/chain.h"

namespace {

constexpr ItemRow kGroup06Header[] = {GroupHeader(0x06, 3)};

constexpr auto kGroup06Chain = Rows(kGroup06Header);

}  // namespace

Initializer StartGroup06Chain() { return StartChain<kGroup06Chain>(); }
