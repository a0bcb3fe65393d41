// Group 0x10 chain: its rows in build order.
#include "plugin/framework/chain.h"

namespace {

constexpr ItemRow kGroup10Header[] = {GroupHeader(0x10, 0)};

constexpr auto kGroup10Chain = Rows(kGroup10Header);

}  // namespace

Initializer StartGroup10Chain() { return StartChain<kGroup10Chain>(); }
