// ItemSlots: one pointer per item object of the catalogue, named by the
// item's ID. Filled once by the item's initializer during process attach.
// Items reach one another only through their slots; a slot stays empty when
// the arena had no room for its object, so every user checks it.
#pragma once
#include <stddef.h>

#include "plugin/framework/catalogue.h"
#include "plugin/framework/item.h"

extern C_ITEM* ItemSlots[kCatalogueSize];

// The slot index of an item ID, resolved at compile time.
constexpr size_t SlotOf(ItemId id) {
    for (size_t i = 0; i < kCatalogueSize; ++i)
        if (kCatalogue[i] == id) return i;
    return kCatalogueSize;  // not in the catalogue: rejected by its users
}

template <ItemId Id>
C_ITEM*& Slot() {
    constexpr size_t slot = SlotOf(Id);
    static_assert(slot < kCatalogueSize, "item ID not in the catalogue");
    return ItemSlots[slot];
}
