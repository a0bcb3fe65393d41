// Loading the plug-in: chain order, the three messages, registration, and
// the group 0x00 items as the host sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/framework/catalogue.h"
#include "tests/support/plugin_process.h"

namespace {

// Eight digits and the terminating zero fill the nine bytes. Upper case and leading zeros match
// the way IDs appear in the debug lines.
std::string Hex8(uint32_t v) {
    char text[9];
    snprintf(text, sizeof text, "%08X", v);
    return text;
}

TEST(PluginLoad, EveryRegisteringInitializerLogsThenRegistersOrHides) {
    PluginProcess plugin;
    std::vector<std::string> lines = plugin.debugLines();
    std::vector<MoraxTriple> triples = plugin.triples();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "to initialize item 000600A0\r\n");
    EXPECT_EQ(lines[1], "register item 000600A0\r\n");

    // Walk the log: each "to initialize" is followed, after any lines its
    // constructor emits, by exactly one register line for the same ID; the
    // registered ones come in the order of the MORAX triples.
    size_t registered = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string prefix = "to initialize item ";
        // rfind with position 0 can match at the start of the line alone, so this is a prefix
        // test.
        if (lines[i].rfind(prefix, 0) != 0) continue;
        std::string id = lines[i].substr(prefix.size(), 8);
        size_t j = i + 1;
        while (j < lines.size() && lines[j].rfind("register ", 0) != 0 && lines[j].rfind(prefix, 0) != 0) ++j;
        // Reaching the end means that the last initializer logged no outcome. If the search
        // stopped at another "to initialize" line instead, the comparison in the else branch
        // fails.
        ASSERT_LT(j, lines.size()) << "no register line for " << id;
        if (lines[j] == "register item " + id + "\r\n") {
            ASSERT_LT(registered, triples.size());
            ItemInfo info{};
            // Hidden items log "register internal item" and have no triple, so the index moves on
            // for registered items alone.
            triples[registered++].info(&info);
            EXPECT_EQ(Hex8(info.id), id);
        } else {
            EXPECT_EQ(lines[j], "register internal item " + id + "\r\n");
        }
    }
    // Catches triples that were registered without a log line of their own.
    EXPECT_EQ(registered, triples.size());
    EXPECT_LE(triples.size(), 99u);
}

TEST(PluginLoad, RegisteredItemsFollowCatalogueOrder) {
    PluginProcess plugin;
    // The cursor only moves forward. Catalogue entries that were not registered are stepped over,
    // while an item registered too early leaves its successor behind the cursor, which then runs
    // to the end of the catalogue.
    size_t at = 0;
    for (const MoraxTriple& t : plugin.triples()) {
        ItemInfo info{};
        t.info(&info);
        while (at < kCatalogueSize && kCatalogue[at] != info.id) ++at;
        ASSERT_LT(at, kCatalogueSize) << std::hex << info.id << " registered out of catalogue order";
    }
}

// A callback receives just the structure to fill and no item ID, so the function itself identifies
// the item. If two triples shared one, two items would answer as the same item.
TEST(PluginLoad, EveryCallbackTripleIsDistinct) {
    PluginProcess plugin;
    std::vector<MoraxTriple> triples = plugin.triples();
    for (size_t i = 0; i < triples.size(); ++i)
        for (size_t j = i + 1; j < triples.size(); ++j) {
            EXPECT_NE(reinterpret_cast<void*>(triples[i].info), reinterpret_cast<void*>(triples[j].info));
            EXPECT_NE(reinterpret_cast<void*>(triples[i].get), reinterpret_cast<void*>(triples[j].get));
            EXPECT_NE(reinterpret_cast<void*>(triples[i].set), reinterpret_cast<void*>(triples[j].set));
        }
}

// A null label is an expectation too: the item must report no label at all.
struct SystemItem {
    ItemId id;
    const char* label;
    uint32_t value;
    uint32_t step;
    uint32_t count;
};

constexpr SystemItem kSystemItems[] = {
    {0x000600A0, nullptr, 0, 0, 0},       {0x00060001, "Item flag", 0x40, 0, 0},
    {0x00060008, "Item capability", 0, 0, 0}, {0x00060009, "Item control", 0, 0, 0},
    {0x00070005, "New CPU Installed", 0, 1, 2}, {0x0006000C, nullptr, 0, 0, 0},
};

TEST(SystemItems, AreTheFirstSixRegisteredWithTheirDescriptors) {
    PluginProcess plugin;
    std::vector<MoraxTriple> triples = plugin.triples();
    ASSERT_GE(triples.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const SystemItem& want = kSystemItems[i];
        // Filled with stale values so that a field the callback forgets to write shows up as 0xCC
        // and not as a believable zero.
        ItemInfo info{.id = 0xCCCCCCCC, .label = "stale", .flags = 0xCCCCCCCC, .defaultValue = 0xCC,
                      .minimum = 0xCC, .step = 0xCC, .count = 0xCC, .options = nullptr, .lowerLimit = 0xCC,
                      .upperLimit = 0xCC};
        triples[i].info(&info);
        EXPECT_EQ(info.id, want.id);
        // A null expectation needs its own check, since the item has to replace "stale" with a
        // null pointer.
        if (want.label) EXPECT_STREQ(info.label, want.label);
        else EXPECT_EQ(info.label, nullptr);
        EXPECT_EQ(info.flags, ITEM_FLAG_DISABLED);
        EXPECT_EQ(info.defaultValue, 0u);
        EXPECT_EQ(info.minimum, 0u);
        EXPECT_EQ(info.step, want.step);
        EXPECT_EQ(info.count, want.count);
        EXPECT_EQ(info.options, nullptr);
        EXPECT_EQ(info.lowerLimit, 0u);
        EXPECT_EQ(info.upperLimit, 0u);
    }
}

TEST(SystemItems, GetsReportConstantsAndSetsAreRefused) {
    PluginProcess plugin;
    for (const SystemItem& item : kSystemItems) {
        // The second round repeats the gets after the refused sets, which would reveal a set that
        // changed something in spite of its status.
        for (int round = 0; round < 2; ++round) {
            ItemStatus s = plugin.get(item.id);
            EXPECT_EQ(s.status, STATUS_OK) << std::hex << item.id;
            EXPECT_EQ(s.value, item.value) << std::hex << item.id;
            for (uint32_t op : {0u, OPERATION_APPLY, OPERATION_APPLY | OPERATION_IMMEDIATE}) {
                ItemStatus r = plugin.set(item.id, 0x1234, op);
                EXPECT_EQ(r.status, STATUS_UNSUPPORTED);
                // The refused value stays in the structure; it is not replaced by the item's
                // constant.
                EXPECT_EQ(r.value, 0x1234u);
            }
        }
    }
}

TEST(GroupHeaders, AnswerWithTheirGroupConstant) {
    PluginProcess plugin;
    struct Header { ItemId id; uint32_t value; };
    for (Header h : {Header{0x030600A0, 0}, Header{0x040600A0, 0x17}, Header{0x060600A0, 3},
                     Header{0x090600A0, 1}, Header{0x0B0600A0, 3}, Header{0x0E0600A0, 3},
                     Header{0x100600A0, 0}, Header{0x110600A0, 0}}) {
        ItemInfo info = plugin.info(h.id);
        // Masked, because a header may carry other flags besides the disabled one.
        EXPECT_EQ(info.flags & ITEM_FLAG_DISABLED, ITEM_FLAG_DISABLED);
        EXPECT_EQ(info.label, nullptr);
        ItemStatus s = plugin.get(h.id);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, h.value) << std::hex << h.id;
    }
}

// The calling convention must match the export. Under stdcall the callee removes the arguments, so
// a mismatch would leave the stack pointer wrong on 32-bit x86.
typedef int(__attribute__((stdcall)) * DllMainFn)(void*, uint32_t, void*);
typedef void(__attribute__((stdcall)) * MainFn)(uint32_t, uint32_t, uint32_t, uint32_t);

TEST(PluginEntry, OtherReasonsAndTheMainExportsChangeNothing) {
    PluginProcess plugin;
    auto dllMain = reinterpret_cast<DllMainFn>(plugin.symbol("DllMain"));
    ASSERT_NE(dllMain, nullptr);
    // Log length and registration count are taken after loading, so any further initialisation
    // caused by the calls below shows as a difference.
    size_t lines = plugin.debugLines().size();
    size_t registered = plugin.triples().size();
    ItemStatus before = plugin.get(0x00060001);

    // In the Windows API 2 and 3 are thread attach and detach and 0 is process detach; 7 is not
    // defined. Reason 1, process attach, is left out because it is the one that builds the
    // catalogue.
    for (uint32_t reason : {2u, 3u, 0u, 7u}) EXPECT_EQ(dllMain(nullptr, reason, nullptr), 1);
    for (const char* name : {"main", "mainA", "mainW"}) {
        auto fn = reinterpret_cast<MainFn>(plugin.symbol(name));
        ASSERT_NE(fn, nullptr) << name;
        // The arguments are arbitrary, extreme values included, because the exports are expected
        // to ignore them.
        fn(1, 0xFFFFFFFF, 0x80000000, 42);
    }

    EXPECT_EQ(plugin.debugLines().size(), lines);
    EXPECT_EQ(plugin.triples().size(), registered);
    ItemStatus after = plugin.get(0x00060001);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.value, before.value);
}

// The inner scope ends the first process before the second starts. Equal counts and a log that
// begins again with the first item show that no registration state survives from one load to the
// next.
TEST(PluginLoad, AFreshLoadBuildsTheCatalogueAgain) {
    size_t first;
    {
        PluginProcess plugin;
        first = plugin.triples().size();
    }
    PluginProcess again;
    EXPECT_EQ(again.triples().size(), first);
    EXPECT_EQ(again.debugLines()[0], "to initialize item 000600A0\r\n");
}

}  // namespace
