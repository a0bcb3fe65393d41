// Group 0x0B chain: power management, then package power, in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/system/package_power.h"
#include "plugin/items/system/power_management.h"

namespace {

constexpr ItemRow kGroup0BHeader[] = {GroupHeader(0x0B, 3)};

constexpr auto kGroup0BChain = Rows(kGroup0BHeader, kTurboProfileStoreRows, kPowerManagementRows, kPowerSwitchRows,
                                    kPowerSaveCStateRows, kPackagePowerStoreRows, kPackagePowerRows);

}  // namespace

Initializer StartGroup0BChain() { return StartChain<kGroup0BChain>(); }
