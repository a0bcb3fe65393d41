// Group 0x0E chain: its rows in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/overclocking/power_delivery.h"

namespace {

constexpr ItemRow kGroup0EHeader[] = {GroupHeader(0x0E, 3)};

constexpr auto kGroup0EChain = Rows(kGroup0EHeader, kPowerDeliveryRows);

}  // namespace

Initializer StartGroup0EChain() { return StartChain<kGroup0EChain>(); }
