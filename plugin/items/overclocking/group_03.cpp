// Group 0x03 chain: its rows in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/overclocking/board_voltage.h"

namespace {

constexpr ItemRow kGroup03Header[] = {GroupHeader(0x03, 0)};

constexpr auto kGroup03Chain = Rows(kGroup03Header, kBoardVoltageRows);

}  // namespace

Initializer StartGroup03Chain() { return StartChain<kGroup03Chain>(); }
