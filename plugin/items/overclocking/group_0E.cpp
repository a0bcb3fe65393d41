// Group 0x0E chain: its rows in build order.
#include "plugin/framework/chain.h"

namespace {

constexpr ItemRow kGroup0EHeader[] = {GroupHeader(0x0E, 3)};

constexpr auto kGroup0EChain = Rows(kGroup0EHeader);

}  // namespace

Initializer StartGroup0EChain() { return StartChain<kGroup0EChain>(); }
