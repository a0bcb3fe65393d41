// Group 0x06 chain: its rows in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/monitor/sensors.h"

namespace {

constexpr ItemRow kGroup06Header[] = {GroupHeader(0x06, 3)};

constexpr auto kGroup06Chain = Rows(kGroup06Header, kSensorRows);

}  // namespace

Initializer StartGroup06Chain() { return StartChain<kGroup06Chain>(); }
