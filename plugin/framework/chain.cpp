/*
 * Turns chain rows into live item objects. Each initializer run here builds one item in arena
 * memory, stores it in its slot and returns the next initializer. Registering rows then hand the
 * host callbacks that find the item through that slot, so the slot must be filled before Register
 * is called.
 */
#include "plugin/framework/chain.h"

#include "plugin/framework/debug_format.h"
#include "plugin/framework/item_arena.h"

namespace {

C_ITEM* Build(const ItemRow& row, const ItemInfo& descriptor, size_t slot) {
    void* memory = ArenaAllocate(row.objectSize);
    if (memory == nullptr) {
        // The item is skipped: its slot stays empty and it is never
        // registered, so no callback can reach a missing object.
        DebugLog("ItemArena full: item %08X not built\n", row.descriptor.id);
        return nullptr;
    }
    C_ITEM* item = row.construct(memory, descriptor);
    ItemSlots[slot] = item;
    return item;
}

}  // namespace

void BuildRegistering(const ItemRow& row, size_t slot, const MoraxTriple& callbacks) {
    ItemInfo descriptor = row.descriptor;
    DebugLog("to initialize item %08X\n", row.descriptor.id);
    C_ITEM* item = Build(row, descriptor, slot);
    if (item == nullptr) return;
    // Reads the flags back from the built item, since its constructor may have changed what the
    // row gave; the row itself stays untouched.
    item->GetInfo(&descriptor);
    if (descriptor.flags & ITEM_FLAG_INTERNAL) {
        DebugLog("register internal item %08X\n", row.descriptor.id);
        return;
    }
    DebugLog("register item %08X\n", row.descriptor.id);
    Register(callbacks.info, callbacks.get, callbacks.set);
}

void BuildSilent(const ItemRow& row, size_t slot) { Build(row, row.descriptor, slot); }

void RunChain(ChainStart start) {
    // A null run ends the chain, so an empty chain stops before its first step.
    for (Initializer next = start(); next.run != nullptr;) next = next.run();
}

void RunPluginChains() {
    static constexpr ChainStart kChains[] = {
        StartGroup00Chain, StartGroup03Chain, StartGroup04Chain, StartEmptyChain,
        StartGroup06Chain, StartGroup09Chain, StartGroup0BChain, StartGroup0EChain,
        StartGroup10Chain, StartGroup11Chain, StartGroup13Chain, StartEmptyChain,
    };
    for (ChainStart start : kChains) RunChain(start);
}
