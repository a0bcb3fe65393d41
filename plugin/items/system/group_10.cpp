// Group 0x10 chain: boot options, in build order.
#include "plugin/framework/chain.h"
#include "plugin/items/system/boot_options.h"

namespace {

constexpr ItemRow kGroup10Header[] = {GroupHeader(0x10, 0)};

constexpr auto kGroup10Chain = Rows(kGroup10Header, kBootOptionRows);

}  // namespace

Initializer StartGroup10Chain() { return StartChain<kGroup10Chain>(); }
