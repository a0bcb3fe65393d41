// Group 0x09 chain: automatic overclocking, in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/system/auto_overclock.h"

namespace {

constexpr ItemRow kGroup09Header[] = {GroupHeader(0x09, 1)};

constexpr auto kGroup09Chain = Rows(kGroup09Header, kAutoOverclockRows);

}  // namespace

Initializer StartGroup09Chain() { return StartChain<kGroup09Chain>(); }
