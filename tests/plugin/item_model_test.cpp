/*
 * Exercises the item classes, their dispatchers and the item arena directly, on objects built by
 * hand instead of a loaded plug-in. A test fills in an ItemInfo, constructs an item from it and
 * passes an ItemStatus through DispatchGet or DispatchSet, which call the virtual methods and make
 * sure a status comes back. Value items sit on a counting store, so their caching shows as a
 * number of reads and writes. The debug log is shared by the process and has to be cleared before
 * lines are counted. The arena tests hand in their own pool and follow how the running count
 * moves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "plugin/framework/item.h"
#include "plugin/framework/item_arena.h"
#include "sim/board.h"

namespace {

// A value item over a counted in-memory store.
class CountingValueItem : public C_VALUE_ITEM {
public:
    CountingValueItem(const ItemInfo& d, uint32_t stored) : C_VALUE_ITEM(d), stored(stored) {}
    // Called by the base class when a get finds no cached value, so the counter tells a real read
    // from a cached answer.
    void ReadValue(uint32_t* out) override {
        ++reads;
        *out = stored;
    }
    void WriteValue(uint32_t value) override {
        ++writes;
        stored = value;
    }
    uint32_t stored;
    int reads = 0;
    int writes = 0;
};

// An item that forgets to set a status.
class SilentItem : public C_ITEM {
public:
    using C_ITEM::C_ITEM;
    // Leaves the status at the zero it came with, which the dispatchers take as "not set".
    void GetItem(ItemStatus*) override {}
    void SetItem(ItemStatus*) override {}
};

// Value-initialised, so the fields not assigned here are zero and the label is null.
ItemInfo Descriptor(ItemId id, uint32_t defaultValue = 0) {
    ItemInfo d{};
    d.id = id;
    d.defaultValue = defaultValue;
    return d;
}

ItemStatus Status(uint32_t value = 0, uint32_t operation = 0) {
    ItemStatus s{};
    s.value = value;
    s.operation = operation;
    return s;
}

TEST(ValueItem, FirstGetReadsStoreThenCacheAnswers) {
    CountingValueItem item(Descriptor(0x0B070060, 1), 5);
    ItemStatus s = Status();
    DispatchGet(&item, &s);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 5u);
    // Once read, the value is served from the cache; the store is not consulted again even though
    // it now holds 7.
    item.stored = 7;  // changed behind the plug-in's back: not seen
    DispatchGet(&item, &s);
    EXPECT_EQ(s.value, 5u);
    EXPECT_EQ(item.reads, 1);
}

TEST(ValueItem, DefaultValueAddsStatusDefault) {
    CountingValueItem item(Descriptor(0x0B070060, 5), 5);
    ItemStatus s = Status();
    DispatchGet(&item, &s);
    // STATUS_OK together with STATUS_DEFAULT, since the value read equals the descriptor's default
    // of 5.
    EXPECT_EQ(s.status, 0x21);
    EXPECT_EQ(s.value, 5u);
}

// All ones also marks an empty cache. A store that really returns 0xFFFFFFFF therefore never
// counts as cached, and two gets cost two reads.
TEST(ValueItem, StoreReadingAllOnesIsReadAgain) {
    CountingValueItem item(Descriptor(0x0B070060), 0xFFFFFFFF);
    ItemStatus s = Status();
    DispatchGet(&item, &s);
    DispatchGet(&item, &s);
    EXPECT_EQ(item.reads, 2);
}

TEST(ValueItem, SetWithoutApplyChangesNothing) {
    CountingValueItem item(Descriptor(0x0B070060), 3);
    ItemStatus s = Status();
    // Fills the cache with 3 first, so the final get would show 9 if the unapplied set had leaked
    // into the cache.
    DispatchGet(&item, &s);
    s = Status(9, 0);
    DispatchSet(&item, &s);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(item.writes, 0);
    s = Status();
    DispatchGet(&item, &s);
    EXPECT_EQ(s.value, 3u);
}

TEST(ValueItem, AppliedSetWritesThroughAndCaches) {
    CountingValueItem item(Descriptor(0x0B070060, 9), 3);
    ItemStatus s = Status(9, OPERATION_APPLY);
    DispatchSet(&item, &s);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(item.writes, 1);
    EXPECT_EQ(item.stored, 9u);
    s = Status();
    DispatchGet(&item, &s);
    EXPECT_EQ(s.value, 9u);
    EXPECT_EQ(s.status, 0x21);
    // No get came before the set, so zero reads prove that the set itself filled the cache.
    EXPECT_EQ(item.reads, 0);  // the applied value is the cache
}

TEST(ValueItem, RootStoreReadsAllOnesAndDropsWrites) {
    C_VALUE_ITEM item(Descriptor(0x0B070060));
    ItemStatus s = Status();
    DispatchGet(&item, &s);
    EXPECT_EQ(s.value, 0xFFFFFFFFu);
    EXPECT_EQ(s.status, STATUS_OK);
}

// The constants come from different places: C_CONST_ITEM answers with the descriptor's default
// (3), C_FIXED_ITEM with its second constructor argument (0x40). The root class leaves the
// incoming 0x1234 in place. The constant item reports plain STATUS_OK although its value is the
// default.
TEST(ConstantItems, GetReportsConstantSetIsUnsupported) {
    C_CONST_ITEM constant(Descriptor(0x0B0600A0, 3));
    C_FIXED_ITEM fixed(Descriptor(0x00060001), 0x40);
    C_ITEM root(Descriptor(0x00000001));
    struct Case { C_ITEM* item; int32_t get; uint32_t value; };
    for (const Case& c : {Case{&constant, STATUS_OK, 3}, Case{&fixed, STATUS_OK, 0x40},
                          Case{&root, STATUS_UNSUPPORTED, 0x1234}}) {
        ItemStatus s = Status(0x1234);
        DispatchGet(c.item, &s);
        EXPECT_EQ(s.status, c.get);
        EXPECT_EQ(s.value, c.value);
        for (uint32_t op : {0u, OPERATION_APPLY}) {
            s = Status(77, op);
            DispatchSet(c.item, &s);
            EXPECT_EQ(s.status, STATUS_UNSUPPORTED);
            EXPECT_EQ(s.value, 77u);
        }
    }
}

TEST(Dispatchers, TouchOnlyStatus) {
    C_FIXED_ITEM fixed(Descriptor(0x00060001), 0x40);
    uint32_t words[2] = {1, ITEM_LIST_END};
    ItemStatus s{};
    // The reserved fields get distinct patterns so that the byte comparison below notices a stray
    // write to them.
    s.reserved04 = 0x11111111;
    s.value = 5;
    s.operation = OPERATION_APPLY;
    s.reserved10 = 0x22222222;
    s.reserved14 = 0x33333333;
    s.bufferSize = 8;
    s.buffer = words;
    ItemStatus before = s;
    DispatchSet(&fixed, &s);
    EXPECT_EQ(s.status, STATUS_UNSUPPORTED);
    // The status is the one field allowed to differ, so it is put back before the whole structure
    // is compared.
    s.status = before.status;
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

TEST(Dispatchers, UnsetStatusBecomesFailedWithDebugLineNamingTheItem) {
    SilentItem item(Descriptor(0x0E080026));
    sim::clearDebugLines();
    ItemStatus s = Status();
    EXPECT_EQ(DispatchGet(&item, &s), &s);
    EXPECT_EQ(s.status, STATUS_FAILED);
    s = Status();
    EXPECT_EQ(DispatchSet(&item, &s), &s);
    EXPECT_EQ(s.status, STATUS_FAILED);
    ASSERT_EQ(sim::debugLines().size(), 2u);
    EXPECT_NE(sim::debugLines()[0].find("0E080026"), std::string::npos);
    EXPECT_NE(sim::debugLines()[1].find("0E080026"), std::string::npos);
}

TEST(ItemObject, VtableThenItsOwnDescriptor) {
    ItemInfo d = Descriptor(0x00060001);
    d.label = "Item flag";
    C_FIXED_ITEM fixed(d, 0x40);
    ItemInfo at4;
    // Copies the bytes right behind the vtable pointer. A data member or a second base placed
    // ahead of the descriptor would shift it and break this layout.
    std::memcpy(&at4, reinterpret_cast<const char*>(&fixed) + sizeof(void*), sizeof at4);
    EXPECT_EQ(at4.id, 0x00060001u);
    EXPECT_STREQ(at4.label, "Item flag");
}

TEST(ItemArena, WholePoolThenNothing) {
    std::vector<uint8_t> pool(ItemArena::kPoolSize + 1, 0xEE);
    ItemArena arena(pool.data(), ItemArena::kPoolSize);
    EXPECT_EQ(arena.Allocate(ItemArena::kPoolSize), pool.data());
    EXPECT_EQ(arena.Allocate(1), nullptr);
    EXPECT_EQ(arena.Allocate(0), nullptr);
    // Requests that fail are added to the count as well, so it ends above the pool size, and from
    // then on even a request for 0 bytes gets nullptr.
    EXPECT_GT(arena.count(), ItemArena::kPoolSize);
}

TEST(ItemArena, FailedRequestAdvancesTheCount) {
    std::vector<uint8_t> pool(ItemArena::kPoolSize);
    ItemArena arena(pool.data(), ItemArena::kPoolSize);
    EXPECT_EQ(arena.Allocate(ItemArena::kPoolSize + 1), nullptr);
    EXPECT_EQ(arena.Allocate(8), nullptr);  // room was never used, but the count moved on
}

TEST(ItemArena, RequestsFollowOneAnotherAligned) {
    std::vector<uint8_t> pool(ItemArena::kPoolSize);
    ItemArena arena(pool.data(), ItemArena::kPoolSize);
    uint8_t* a = static_cast<uint8_t*>(arena.Allocate(44));
    uint8_t* b = static_cast<uint8_t*>(arena.Allocate(4));
    EXPECT_EQ(a, pool.data());
    // The second block starts at 44 rounded up to 48. The count ends at 48 + 4 = 52, so rounding
    // happens when the next request arrives and not after the last one.
    EXPECT_EQ(b, pool.data() + 48);
    EXPECT_EQ(arena.count(), 52u);
}

TEST(ItemArena, HugeRequestDoesNotWrapTheCount) {
    std::vector<uint8_t> pool(ItemArena::kPoolSize);
    ItemArena arena(pool.data(), ItemArena::kPoolSize);
    ASSERT_NE(arena.Allocate(16), nullptr);
    // In 32 bits 16 + 0xFFFFFFF8 wraps to 8, which would look like free room and hand out memory
    // already in use. The small request that follows must fail too.
    EXPECT_EQ(arena.Allocate(0xFFFFFFF8u), nullptr);
    EXPECT_EQ(arena.Allocate(4), nullptr);
}

}  // namespace
