// Group 0x0B chain: its rows in build order.
#include "plugin/framework/chain.h"

namespace {

constexpr ItemRow kGroup0BHeader[] = {GroupHeader(0x0B, 3)};

constexpr auto kGroup0BChain = Rows(kGroup0BHeader);

}  // namespace

Initializer StartGroup0BChain() { return StartChain<kGroup0BChain>(); }
