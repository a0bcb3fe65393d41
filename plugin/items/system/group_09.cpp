// Group 0x09 chain: its rows in build order.
#include "plugin/framework/chain.h"

namespace {

constexpr ItemRow kGroup09Header[] = {GroupHeader(0x09, 1)};

constexpr auto kGroup09Chain = Rows(kGroup09Header);

}  // namespace

Initializer StartGroup09Chain() { return StartChain<kGroup09Chain>(); }
