// Group 0x03 chain: its rows in build order. Constructors read what earlier
// rows built: the internal fields first, then the BCLK and graphics items
// (the graphics constructor sets IGD_OR_OGD and GraphicsPresentFlag), the
// core ratio items, ring and AVX, the internal voltages, the board voltages.
#include "plugin/framework/chain.h"
#include "plugin/items/overclocking/avx_offset.h"
#include "plugin/items/overclocking/bclk.h"
#include "plugin/items/overclocking/board_voltage.h"
#include "plugin/items/overclocking/core_ratio.h"
#include "plugin/items/overclocking/graphics_ratio.h"
#include "plugin/items/overclocking/internal_voltage.h"
#include "plugin/items/overclocking/ocmr_fields.h"
#include "plugin/items/overclocking/ring_ratio.h"

namespace {

constexpr ItemRow kGroup03Header[] = {GroupHeader(0x03, 0)};

constexpr auto kGroup03Chain = Rows(kGroup03Header, kOcmrFieldRows, kBclkRows, kGraphicsRatioRows, kCoreRatioRows,
                                    kRingRatioRows, kAvxOffsetRows, kInternalVoltageRows, kBoardVoltageRows);

// The rows are the catalogue's group 0x03 entries, in the catalogue's order.
consteval bool FollowsCatalogue() {
    constexpr size_t first = SlotOf(0x030600A0);
    for (size_t i = 0; i < kGroup03Chain.size; ++i)
        if (first + i >= kCatalogueSize || kCatalogue[first + i] != kGroup03Chain.rows[i].descriptor.id) return false;
    return true;
}
static_assert(FollowsCatalogue(), "group 0x03 rows out of catalogue order");

}  // namespace

Initializer StartGroup03Chain() { return StartChain<kGroup03Chain>(); }
