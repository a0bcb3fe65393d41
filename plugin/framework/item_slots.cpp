#include "plugin/framework/item_slots.h"

#if defined(_WIN32)
#define SLOTS_VISIBLE
#else
// Linux builds: tests count the filled slots of a loaded plug-in; protected,
// so the plug-in's own references never bind to another copy.
#define SLOTS_VISIBLE __attribute__((visibility("protected")))
#endif

SLOTS_VISIBLE constinit C_ITEM* ItemSlots[kCatalogueSize] = {};

// Every ID names exactly one slot.
consteval bool CatalogueIdsUnique() {
    for (size_t i = 0; i < kCatalogueSize; ++i)
        for (size_t j = i + 1; j < kCatalogueSize; ++j)
            if (kCatalogue[i] == kCatalogue[j]) return false;
    return true;
}
static_assert(CatalogueIdsUnique(), "duplicate item ID in the catalogue");
