#include "plugin/framework/item_slots.h"

constinit C_ITEM* ItemSlots[kCatalogueSize] = {};

// Every ID names exactly one slot.
consteval bool CatalogueIdsUnique() {
    for (size_t i = 0; i < kCatalogueSize; ++i)
        for (size_t j = i + 1; j < kCatalogueSize; ++j)
            if (kCatalogue[i] == kCatalogue[j]) return false;
    return true;
}
static_assert(CatalogueIdsUnique(), "duplicate item ID in the catalogue");
