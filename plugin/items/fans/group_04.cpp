// Group 0x04 chain: its rows in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/fans/fan_headers.h"
#include "plugin/items/fans/fan_modes.h"
#include "plugin/items/fans/fan_sources.h"

namespace {

// Joins the fan tables' rows behind one group header into a compile-time chain, which
// StartGroup04Chain passes to StartChain as a template argument.
constexpr ItemRow kGroup04Header[] = {GroupHeader(0x04, 0x17)};

// kFanSourceListRows supplies the sixteen per-header lists in which the multi-source switch keeps
// its selections.
constexpr auto kGroup04Chain = Rows(kGroup04Header, kFanModeRows, kFanSwitchRows, kFanSourceSwitchRows, kFanSourceListRows,
                                    kGpuTemperatureRows);

}  // namespace

Initializer StartGroup04Chain() { return StartChain<kGroup04Chain>(); }
