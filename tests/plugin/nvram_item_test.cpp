// Storage-backed items over the board's variable store: what the mailbox
// carries, masking, caching and when SMIs are sent.
#include <gtest/gtest.h>

#include "plugin/framework/item.h"
#include "plugin/platform/acpi.h"
#include "sim/board.h"
#include "tests/support/fresh_library.h"

namespace {

const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

// Counts every matching SMI in the trace since the board was reset, adding each comparison as 0 or
// 1. Store and Stored reach the variable store directly, so their calls leave the count alone.
size_t MailboxSmis() {
    size_t n = 0;
    for (const auto& e : sim::board().trace().events()) n += e.kind == sim::TraceKind::Smi && e.value == kMailboxSmi;
    return n;
}

struct NvramProbe {
    // The library is loaded before this body resets the board, and an item comes into being only
    // when a test asks for one, so its constructor meets the reset board.
    NvramProbe() : lib(PROBE_PATH) { sim::resetBoard(); }
    FreshLibrary lib;
    C_ITEM* setupItem(uint32_t size, uint32_t offset, uint32_t defaultValue = 0) {
        return lib.fn<C_ITEM*(uint32_t, uint32_t, uint32_t)>("ProbeNewSetupItem")(size, offset, defaultValue);
    }
    C_ITEM* bclkItem() { return lib.fn<C_ITEM*()>("ProbeNewBclkItem")(); }
    ItemStatus get(C_ITEM* item) {
        ItemStatus s{};
        // A marker value, so that a test can tell a get that wrote nothing from one that reported
        // a number.
        s.value = 0xABCD;
        lib.fn<ItemStatus*(C_ITEM*, ItemStatus*)>("ProbeGet")(item, &s);
        return s;
    }
    ItemStatus set(C_ITEM* item, uint32_t value, uint32_t op) {
        ItemStatus s{};
        s.value = value;
        s.operation = op;
        lib.fn<ItemStatus*(C_ITEM*, ItemStatus*)>("ProbeSet")(item, &s);
        return s;
    }
};

// ASSERT needs a void function, and a failure here leaves only Store: the calling test runs on
// with the old contents.
void Store(uint32_t offset, uint32_t size, uint32_t value) {
    ASSERT_EQ(sim::board().variables().writeField(u"Setup", kSetupGuid, offset, size, value), sim::FieldResult::Ok);
}

uint32_t Stored(uint32_t offset, uint32_t size) {
    uint32_t v = 0;
    EXPECT_EQ(sim::board().variables().readField(u"Setup", kSetupGuid, offset, size, v), sim::FieldResult::Ok);
    return v;
}

struct MaskCase {
    uint32_t size;
    uint32_t stored;
    uint32_t reported;
};

// Four bytes are stored in each case, so a narrower item has neighbours to cut off: 0x12345678
// reads as 0x78 with size 1 and as 0x5678 with size 2.
TEST(NvramItem, ReportsTheFieldMaskedToItsSize) {
    for (MaskCase c : {MaskCase{1, 0x000000FF, 0xFF}, MaskCase{1, 0x12345678, 0x78}, MaskCase{2, 0x12345678, 0x5678},
                       MaskCase{4, 0x12345678, 0x12345678}}) {
        NvramProbe probe;
        Store(0x100, 4, c.stored);
        ItemStatus s = probe.get(probe.setupItem(c.size, 0x100));
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, c.reported) << "size " << c.size;
    }
}

TEST(NvramItem, TwoGetsSendOneMailboxCommand) {
    NvramProbe probe;
    Store(2, 1, 0xFF);  // 0xFF is a real value, cached like any other
    C_ITEM* item = probe.setupItem(1, 2);
    EXPECT_EQ(probe.get(item).value, 0xFFu);
    // Changes the variable behind the item's back. The old 0xFF in the next get proves the cache
    // answers, and that an item which has read once does not see outside writes.
    Store(2, 1, 0x01);
    EXPECT_EQ(probe.get(item).value, 0xFFu);
    EXPECT_EQ(MailboxSmis(), 1u);
}

TEST(NvramItem, DefaultValueGivesStatus0x21) {
    NvramProbe probe;
    Store(2, 1, 1);
    // The stored 1 equals the third argument, the default, and that match alone turns STATUS_OK
    // into 0x21.
    EXPECT_EQ(probe.get(probe.setupItem(1, 2, 1)).status, 0x21);
}

TEST(NvramItem, AppliedSetSendsOneCommandAndUnappliedNone) {
    NvramProbe probe;
    Store(2, 1, 0);
    C_ITEM* item = probe.setupItem(1, 2, 0);
    ItemStatus s = probe.set(item, 1, 0);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(MailboxSmis(), 0u);
    EXPECT_EQ(Stored(2, 1), 0u);

    // The same value as in the unapplied set must still go out: the earlier call may not leave the
    // item believing that 1 is already stored.
    s = probe.set(item, 1, OPERATION_APPLY);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(MailboxSmis(), 1u);
    EXPECT_EQ(Stored(2, 1), 1u);
    EXPECT_EQ(Stored(3, 1), 0u);  // a one-byte field: the neighbour is untouched
    EXPECT_EQ(probe.get(item).value, 1u);
    EXPECT_EQ(MailboxSmis(), 1u);  // answered from the cache
}

TEST(NvramItem, BclkStoreOnlyReportsSuccess) {
    NvramProbe probe;
    // Cleared before the item is built, so the last line can only come from its construction.
    sim::clearDebugLines();
    C_ITEM* item = probe.bclkItem();
    ASSERT_FALSE(sim::debugLines().empty());
    EXPECT_EQ(sim::debugLines().back(), "C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK");
    ItemStatus s = probe.get(item);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 0xABCDu);  // left as the host sent it
    EXPECT_EQ(probe.set(item, 5, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(MailboxSmis(), 0u);
}

}  // namespace
