// Group chains: a chain is a table of item rows; each row becomes one
// initializer, a function that builds its item and returns the next
// initializer of the chain (none after the last row).
//
// A registering row logs, builds the item, reads its descriptor back and
// registers it with the host unless the constructor made it internal. The
// host's callbacks carry nothing that names the item, so every registering
// row gets its own InfoCallback/GetCallback/SetCallback, instantiated here
// from the row's slot. A silent row only builds the item and fills its slot.
#pragma once
#include <new>
#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "interfaces/morax.h"
#include "plugin/framework/item.h"
#include "plugin/framework/item_slots.h"

// Places the item's class in arena memory from the row's descriptor.
typedef C_ITEM* (*ItemConstructor)(void* memory, const ItemInfo& descriptor);

struct ItemRow {
    ItemInfo descriptor;  // the initializer's descriptor; id alone for silent rows
    bool registering;
    uint32_t objectSize;
    ItemConstructor construct;
};

template <class C, auto... Args>
C_ITEM* ConstructItem(void* memory, const ItemInfo& descriptor) {
    return new (memory) C(descriptor, Args...);
}

// A registering row: class C built from `descriptor` and the further
// constructor arguments Args.
template <class C, auto... Args>
constexpr ItemRow Registering(const ItemInfo& descriptor) {
    return ItemRow{descriptor, true, sizeof(C), &ConstructItem<C, Args...>};
}

// A silent row: only the ID is in its descriptor.
template <class C, auto... Args>
constexpr ItemRow Silent(ItemId id) {
    return ItemRow{ItemInfo{.id = id}, false, sizeof(C),
                   &ConstructItem<C, Args...>};
}

// A chain's rows, possibly joined from the segments of several item
// families: Rows(segmentA, segmentB, ...).
template <size_t N>
struct ChainRows {
    ItemRow rows[N];
    static constexpr size_t size = N;
};

template <size_t... N>
constexpr ChainRows<(N + ...)> Rows(const ItemRow (&... segments)[N]) {
    ChainRows<(N + ...)> chain{};
    size_t at = 0;
    ((([&] {
         for (size_t i = 0; i < N; ++i) chain.rows[at++] = segments[i];
     })()),
     ...);
    return chain;
}

// A segment of N rows generated from their index, for families whose rows
// follow a table: IndexedRows<N>([]<size_t I>() { return ...; }).rows.
template <size_t N, class MakeRow>
constexpr ChainRows<N> IndexedRows(MakeRow make) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return ChainRows<N>{{make.template operator()<I>()...}};
    }(std::make_index_sequence<N>{});
}

// The chain runner's view of one initializer.
struct Initializer {
    Initializer (*run)();
};
typedef Initializer (*ChainStart)();

// Callbacks bound to a slot: one distinct triple per registering row.
template <size_t S>
void KALO_CDECL InfoCallback(ItemInfo* out) {
    ItemSlots[S]->GetInfo(out);
}
template <size_t S>
ItemStatus* KALO_CDECL GetCallback(ItemStatus* s) {
    return DispatchGet(ItemSlots[S], s);
}
template <size_t S>
ItemStatus* KALO_CDECL SetCallback(ItemStatus* s) {
    return DispatchSet(ItemSlots[S], s);
}

// Steps shared by every initializer (chain.cpp).
void BuildRegistering(const ItemRow& row, size_t slot, const MoraxTriple& callbacks);
void BuildSilent(const ItemRow& row, size_t slot);

template <const auto& Chain, size_t I>
Initializer RunInitializer() {
    const ItemRow& row = Chain.rows[I];
    constexpr size_t slot = SlotOf(Chain.rows[I].descriptor.id);
    static_assert(slot < kCatalogueSize, "item ID not in the catalogue");
    if constexpr (Chain.rows[I].registering)
        BuildRegistering(row, slot, MoraxTriple{&InfoCallback<slot>, &GetCallback<slot>, &SetCallback<slot>});
    else
        BuildSilent(row, slot);
    if constexpr (I + 1 < Chain.size)
        return Initializer{&RunInitializer<Chain, I + 1>};
    else
        return Initializer{nullptr};
}

// The chain-start function of a chain table.
template <const auto& Chain>
Initializer StartChain() {
    return Initializer{&RunInitializer<Chain, 0>};
}

// The chain-start function of an empty chain.
inline Initializer StartEmptyChain() { return Initializer{nullptr}; }

// Runs one chain to its end.
void RunChain(ChainStart start);

// The twelve chains, in the fixed order of process attach; later
// constructors rely on items and globals that earlier ones produced.
void RunPluginChains();

// Every group but 0x13 opens with a header: a disabled C_CONST_ITEM with ID
// 0xGG0600A0 and no label, whose get reports the group's constant.
constexpr ItemRow GroupHeader(uint8_t group, uint32_t value) {
    return Registering<C_CONST_ITEM>(
        ItemInfo{.id = (uint32_t{group} << 24) | 0x000600A0u, .flags = ITEM_FLAG_DISABLED, .defaultValue = value});
}

// The chain-start functions, in the order the entry point runs them.
Initializer StartGroup00Chain();
Initializer StartGroup03Chain();
Initializer StartGroup04Chain();
Initializer StartGroup06Chain();
Initializer StartGroup09Chain();
Initializer StartGroup0BChain();
Initializer StartGroup0EChain();
Initializer StartGroup10Chain();
Initializer StartGroup11Chain();
Initializer StartGroup13Chain();
