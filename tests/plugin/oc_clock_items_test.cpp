// The ring, graphics, AVX and BCLK items against the board's processor:
// MSR 0x620 and the ring domain, the graphics domain with its MCHBAR ratio
// bytes and the settings variable byte 52, the AVX word of command 0x1A,
// the BCLK placeholder; when they hide from the host.
#include <gtest/gtest.h>

#include <new>

#include "plugin/framework/graphics_present_flag.h"
#include "plugin/items/overclocking/graphics_ratio.h"
#include "plugin/platform/primitives.h"
#include "tests/plugin/board_readback.h"
#include "tests/plugin/oc_test_support.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace octest;
using readback::Contains;
using readback::LinesFrom;

// Item reads, sets and descriptor queries go through a plug-in process, and the effect is then
// looked up on the simulated board: MSRs, mailbox commands, memory bytes and debug lines. Board
// changes are handed to the process as JSON when it is built, because the items probe the hardware
// in their constructors. Traces are cleared and faults armed after that point, so start-up traffic
// is neither counted nor hit by the fault. Two graphics tests skip the process and construct the
// item directly on a reset board, to watch the globals it sets.
constexpr ItemId kBclk = 0x03010011, kGraphics = 0x03010060, kCache = 0x030600FD, kAvx = 0x03060F0A;

// The outer braces hold a single pair that starts with a string, which the JSON library turns into
// an object: a ratio of 22 becomes {"cpu": {"graphicsDefaultRatio": 22}}.
json Cpu(json fields) { return {{"cpu", std::move(fields)}}; }
uint64_t RingLimit() { return sim::board().msrs().peek(kRingLimitMsr).value(); }

// The buffer starts at 0, a value none of the callers expects, so a read that fills nothing fails
// the comparison.
uint8_t PhysByte(uint64_t phys) {
    uint8_t out[1] = {0};
    sim::board().memory().read(phys, out);
    return out[0];
}

// --- CPU Cache Ratio ---------------------------------------------------------

TEST(CacheRatio, CountFollowsTheRingLimitOrTheDomainMaximum) {
    {
        // The low byte 0x2D is the maximum 45 and the high byte 8 is the minimum. The count is 45
        // - 8 + 1 = 38, and the current ratio 45 reads as index 45 - 8 = 37.
        PluginProcess plugin(Cpu({{"unlocked", false}, {"ringRatioLimit", "0x082D"}}));  // max 45
        ItemInfo info = plugin.info(kCache);
        EXPECT_EQ(info.minimum, 8u);
        EXPECT_EQ(info.count, 38u) << "ratios 8-45";
        EXPECT_EQ(info.flags, 0u);
        ItemStatus s = plugin.get(kCache);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, 37u);
    }
    PluginProcess unlocked;
    // Unlocked, the range runs to the domain's maximum instead of the ring limit: 80 - 8 + 1 = 73.
    EXPECT_EQ(unlocked.info(kCache).count, 73u) << "up to the ring domain's maximum 80";
}

TEST(CacheRatio, ARatioBelowTheMinimumReadsNegative) {
    PluginProcess plugin(Cpu({{"ringRatioLimit", "0x0606"}}));
    // Ratio 6 lies below the minimum 8. The difference is neither clamped nor reported as an
    // error; 6 - 8 wraps to 0xFFFFFFFE in the unsigned value.
    EXPECT_EQ(plugin.get(kCache).value, uint32_t(-2));
}

TEST(CacheRatio, SetWritesBothRingFieldsAndTheRingDomain) {
    PluginProcess plugin;
    sim::board().trace().clear();
    ItemStatus s = plugin.set(kCache, 32, 0);  // ratio 40, whatever operation holds
    EXPECT_EQ(s.status, STATUS_OK);
    // Index 32 is ratio 32 + 8 = 40 = 0x28, written to the maximum and minimum bytes in one MSR
    // write, which pins the ring to that ratio.
    EXPECT_EQ(MsrWrites(kRingLimitMsr), std::vector<uint64_t>{0x2828});
    EXPECT_EQ(RingLimit(), 0x2828u);
    EXPECT_EQ(Domain(2).maxOcRatio, 40);
    EXPECT_EQ(Commands(0x11), std::vector<uint64_t>{Command(0x11, 2, 40)});
}

TEST(CacheRatio, AValuePastThePublishedRangeIsRefused) {
    PluginProcess plugin;
    sim::board().trace().clear();
    const uint32_t count = plugin.info(kCache).count;
    // Indices start at 0, so the count itself is the first one past the range.
    EXPECT_EQ(plugin.set(kCache, count, 0).status, STATUS_OUT_OF_RANGE);
    // 0xFFFFFFF8 + 8 overflows to 0 in 32 bits. An upper limit checked only after the addition
    // would let this through.
    EXPECT_EQ(plugin.set(kCache, 0xFFFFFFF8, 0).status, STATUS_OUT_OF_RANGE) << "ratio 0 by wrap-around";
    EXPECT_TRUE(MsrWrites(kRingLimitMsr).empty());
    EXPECT_TRUE(MsrWrites(kMailboxMsr).empty());
    EXPECT_EQ(plugin.set(kCache, count - 1, 0).status, STATUS_OK);
    // Multiplying by 0x101 copies the ratio into both bytes: 8 + 73 - 1 = 80 = 0x50 gives 0x5050.
    EXPECT_EQ(RingLimit(), uint64_t(8 + count - 1) * 0x101);
}

TEST(CacheRatio, AMailboxRefusalComesAfterTheMsrWrite) {
    PluginProcess plugin;
    sim::board().faults().unstableOcMailbox(3, 1);
    // Remembering the line count keeps messages from start-up out of the search below.
    const size_t from = plugin.debugLines().size();
    EXPECT_EQ(plugin.set(kCache, 2, 0).status, STATUS_FAILED);
    // Index 2 is ratio 10 = 0x0A. The MSR already holds it when the mailbox read fails, and it is
    // not rolled back, while the ring domain keeps its 50. A failed status here does not mean that
    // nothing changed.
    EXPECT_EQ(RingLimit(), 0x0A0Au);
    EXPECT_EQ(Domain(2).maxOcRatio, 50);
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from),
                         "[C_RING_RATIO_ITEM::SetItem]C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage error!!! error "
                         "code:0x80000002 \r\n"));
}

TEST(CacheRatio, ARingWithoutRatioOverclockingHidesTheItem) {
    // Two ways to lose ratio overclocking: the ring domain alone denies it, or the profile of a
    // locked processor is loaded.
    for (const json& changes : {MailboxDomain("ring", {{"ratioOverclocking", false}}), Profile("cpu-locked.json")}) {
        PluginProcess plugin(changes);
        EXPECT_EQ(plugin.find(kCache), nullptr);
        // The item still registers, but as internal, so the host cannot find it. The missing end
        // line shows that its constructor left early.
        EXPECT_TRUE(Contains(plugin.debugLines(), "register internal item 030600FD\r\n"));
        EXPECT_FALSE(Contains(plugin.debugLines(), "C_RING_RATIO_ITEM::Constructor End...\r\n"));
    }
}

// --- CPU Graphics Frequency --------------------------------------------------

TEST(GraphicsRatio, DescriptorAndTheProbes) {
    PluginProcess plugin(Cpu({{"graphicsDefaultRatio", 22}}));
    ItemInfo info = plugin.info(kGraphics);
    // Index 0 stands for ratio 1, so the default ratio 22 is published as 21.
    EXPECT_EQ(info.defaultValue, 21u);
    EXPECT_EQ(info.flags, ITEM_FLAG_DISABLED | ITEM_FLAG_08000000);
    EXPECT_EQ(info.minimum, 0x02000001u);
    EXPECT_EQ(info.count, 60u);
    std::vector<std::string> lines = plugin.debugLines();
    EXPECT_TRUE(Contains(lines, "Reg50 = 0x1C0.\r\n"));
    EXPECT_TRUE(Contains(lines, "Reg54 = 0x8019.\r\n"));
    EXPECT_TRUE(Contains(lines, "IGD Present = 0x8086.\r\n"));
    EXPECT_TRUE(Contains(lines, "GT_RATIO_ITEM::Constructor End...\r\n"));
}

struct GraphicsGetCase {
    uint32_t maxOcRatio;
    const char* request;
    uint32_t defaultRatio;
    uint32_t ratio;
};

TEST(GraphicsRatio, GetTakesTheDomainRatioThenTheRequestThenTheDefault) {
    // A nonzero domain ratio wins, so 45 beats the request 0x1E (30). With the domain at 0 the
    // request byte counts, unless it is 0xFF, which falls through to the default 22.
    for (GraphicsGetCase c : {GraphicsGetCase{0, "0xFF", 22, 22}, GraphicsGetCase{0, "0x1E", 22, 30},
                              GraphicsGetCase{45, "0x1E", 22, 45}}) {
        PluginProcess plugin(json{{"cpu",
                               {{"graphicsRatio", c.request},
                                {"graphicsDefaultRatio", c.defaultRatio},
                                {"ocMailbox", {{"graphics", {{"maxOcRatio", c.maxOcRatio}}}}}}}});
        const size_t from = plugin.debugLines().size();
        ItemStatus s = plugin.get(kGraphics);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, c.ratio - 1);
        EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from),
                             "[GT_RATIO_ITEM::GetItem]pStatus->value = " + std::to_string(c.ratio) + " \r\n"));
    }
}

TEST(GraphicsRatio, SetWritesTheProcessorAndTheVariableOnlyWhenApplied) {
    PluginProcess plugin;
    // The unapplied set has to come first: once an applied one has stored a ratio, byte 52 could
    // no longer show that this one left it alone.
    ItemStatus s = plugin.set(kGraphics, 29, OPERATION_IMMEDIATE);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 29u);
    EXPECT_EQ(Domain(1).maxOcRatio, 30);
    // This byte takes the ratio itself, index + 1, just like the domain and the variable.
    EXPECT_EQ(PhysByte(0xFEDC5994), 30);
    EXPECT_EQ(OcmrByte(52), 0u) << "not applied";

    s = plugin.set(kGraphics, 34, OPERATION_APPLY);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 34u);
    EXPECT_EQ(Domain(1).maxOcRatio, 35) << "the processor is written whatever the operation";
    EXPECT_EQ(PhysByte(0xFEDC5994), 35);
    EXPECT_EQ(OcmrByte(52), 35u);
    // The set prints the index in hexadecimal without a prefix, 34 as 22, whereas the get line
    // prints the ratio in decimal.
    EXPECT_TRUE(Contains(plugin.debugLines(), "[GT_RATIO_ITEM::SetItem]pStatus->value = 22 \r\n"));
}

TEST(GraphicsRatio, RefusalsWriteNothing) {
    PluginProcess plugin;
    sim::board().trace().clear();
    EXPECT_EQ(plugin.set(kGraphics, 60, OPERATION_APPLY).status, STATUS_OUT_OF_RANGE);
    // The range check comes before any traced access, so not even a read shows up.
    EXPECT_TRUE(sim::board().trace().events().empty());

    // A refused mailbox read: nothing written anywhere.
    sim::board().faults().unstableOcMailbox(3, 1);
    EXPECT_EQ(plugin.set(kGraphics, 10, OPERATION_APPLY).status, STATUS_FAILED);
    // The set reads the domain before writing it. When that read fails, the ratio byte and the
    // variable must keep their initial values too.
    EXPECT_TRUE(Commands(0x11).empty());
    EXPECT_EQ(PhysByte(0xFEDC5994), 0xFF);
    EXPECT_EQ(OcmrByte(52), 0u);
}

TEST(GraphicsRatio, AGraphicsDomainThatRefusesTheRatio) {
    PluginProcess plugin(MailboxDomain("graphics", {{"ratioOverclocking", false}}));
    const size_t from = plugin.debugLines().size();
    // Here the read succeeds and the domain write is refused. The mailbox goes first, so the ratio
    // byte and the stored setting never get a ratio that the processor turned down.
    EXPECT_EQ(plugin.set(kGraphics, 10, OPERATION_APPLY).status, STATUS_FAILED);
    EXPECT_EQ(PhysByte(0xFEDC5994), 0xFF);
    EXPECT_EQ(OcmrByte(52), 0u);
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from),
                         "[GT_RATIO_ITEM::SetItem]C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage error!!! error "
                         "code:0x5 \r\n"));
}

TEST(GraphicsRatio, AnUnreadableRatioByteIsAFailureNotARatio) {
    PluginProcess plugin;
    // The failing range covers the page of the ratio byte at 0xFEDC5994. Both get and set have to
    // report this rather than work with a made-up ratio.
    sim::board().faults().failMapsIn(0xFEDC5000, 0xFEDC5FFF);
    EXPECT_EQ(plugin.get(kGraphics).status, STATUS_FAILED);
    EXPECT_EQ(plugin.set(kGraphics, 10, 0).status, STATUS_FAILED);
}

TEST(GraphicsRatio, WithoutIntelGraphicsTheItemIsHidden) {
    PluginProcess plugin(Profile("no-integrated-graphics.json"));
    EXPECT_EQ(plugin.find(kGraphics), nullptr);
    EXPECT_TRUE(Contains(plugin.debugLines(), "register internal item 03010060\r\n"));
    // 0xFFFF is what a PCI configuration read returns for the vendor ID when no device answers.
    EXPECT_TRUE(Contains(plugin.debugLines(), "IGD Present = 0xFFFF.\r\n"));
}

// The constructor's globals, on a graphics item built here from the same code.
struct GraphicsProbe {
    // Placement new needs memory aligned for the type, which a plain byte array does not
    // guarantee.
    alignas(GT_RATIO_ITEM) unsigned char memory[sizeof(GT_RATIO_ITEM)];
    ItemInfo build() {
        // The internal flag is not passed in, so finding it in the returned info proves that the
        // constructor added it.
        C_ITEM* item = new (memory) GT_RATIO_ITEM(ItemInfo{.id = kGraphics, .flags = ITEM_FLAG_08000000});
        ItemInfo info{};
        item->GetInfo(&info);
        return info;
    }
};

TEST(GraphicsRatio, TheConstructorSetsIgdOrOgdAndGraphicsPresentFlag) {
    sim::resetBoard();
    // 0xEE is neither of the two possible results, so a 1 or a 0 afterwards must have been written
    // by the constructor.
    IGD_OR_OGD = 0xEE;
    GraphicsPresentFlag = 0;
    GraphicsProbe probe;
    EXPECT_EQ(probe.build().flags & ITEM_FLAG_INTERNAL, 0u);
    EXPECT_EQ(IGD_OR_OGD, 1);
    EXPECT_EQ(GraphicsPresentFlag, 1);

    sim::resetBoard(Profile("no-integrated-graphics.json"));
    // The first build left this at 1; without the reset the check below would see the old value.
    GraphicsPresentFlag = 0;
    EXPECT_NE(probe.build().flags & ITEM_FLAG_INTERNAL, 0u);
    EXPECT_EQ(IGD_OR_OGD, 0);
    EXPECT_EQ(GraphicsPresentFlag, 0) << "only an Intel device sets it";
}

TEST(GraphicsRatio, AGraphicsDeviceFromAnotherVendorHidesTheItem) {
    sim::resetBoard();
    sim::board().pci().remove({0, 2, 0});
    // The slot is occupied by a device again, but with a vendor ID other than 0x8086. This
    // separates the two conditions: IGD_OR_OGD follows the host bridge's enable bit, the item's
    // visibility follows the vendor.
    sim::board().pci().add({0, 2, 0}, std::make_unique<sim::PciFunction>(0x1002, 0x1234, 0x03000000));
    IGD_OR_OGD = 0xEE;
    GraphicsProbe probe;
    EXPECT_NE(probe.build().flags & ITEM_FLAG_INTERNAL, 0u);
    EXPECT_EQ(IGD_OR_OGD, 1) << "the host bridge still enables device 2";
}

// --- AVX Offset --------------------------------------------------------------

TEST(AvxOffset, GetReadsTheOffsetBitsOfTheWord) {
    // The offset sits in bits 9:5: 0x460 >> 5 is 0x23, and its low five bits are 3. Bit 10 is set
    // as well, to show that it is masked off.
    PluginProcess plugin(json{{"cpu", {{"ocMailbox", {{"avxOffsetWord", "0x00000460"}}}}}});
    EXPECT_EQ(plugin.info(kAvx).defaultValue, 3u);
    EXPECT_EQ(plugin.info(kAvx).count, 31u);
    ItemStatus s = plugin.get(kAvx);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 3u);
}

// Command 0x1A is a read on this processor: the word written back under it
// changes nothing, and the read-back after the write says so.
TEST(AvxOffset, ASetIsWrittenUnderTheSameCommandAndReadBack) {
    struct Case {
        const char* what;
        const char* word;
        uint32_t value;
        uint32_t written;  // the data word of the write
        int32_t status;
        const char* line;  // the set's last debug line
    };
    const Case cases[] = {
        {"a new offset does not take", "0x00000460", 5, 0x000004A0, STATUS_FAILED,
         "C_AVX_OFFSET_ITEM::SetItem offset 0x5 did not take (0x3 in force) error!!! error code:0x0 \r\n"},
        {"the example word", "0x00000060", 5, 0x000000A0, STATUS_FAILED,
         "C_AVX_OFFSET_ITEM::SetItem offset 0x5 did not take (0x3 in force) error!!! error code:0x0 \r\n"},
        {"the offset in force already", "0x00000460", 3, 0x00000460, STATUS_OK, "C_AVX_OFFSET_ITEM::SetItem\r\n"},
    };
    for (const Case& c : cases) {
        PluginProcess plugin(json{{"cpu", {{"ocMailbox", {{"avxOffsetWord", c.word}}}}}});
        sim::board().trace().clear();
        size_t before = plugin.debugLines().size();
        ItemStatus s = plugin.set(kAvx, c.value, OPERATION_APPLY | OPERATION_IMMEDIATE);
        EXPECT_EQ(s.status, c.status) << c.what;
        // A read with data 0, the word with bits 9:5 replaced, the read-back.
        EXPECT_EQ(Commands(0x1A), (std::vector<uint64_t>{Command(0x1A, 0, 0), Command(0x1A, 0, c.written),
                                                         Command(0x1A, 0, 0)}))
            << c.what;
        EXPECT_EQ(sim::board().cpu().ocMailbox().avxOffsetWord(), uint32_t(std::stoul(c.word, nullptr, 16)))
            << c.what << ": the processor's word is unchanged";
        std::vector<std::string> lines = LinesFrom(plugin.debugLines(), before);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), c.line) << c.what;
    }
}

TEST(AvxOffset, RefusesAnOffsetPastItsBitsAndFailsWhenTheMailboxDoes) {
    PluginProcess plugin;
    sim::board().trace().clear();
    // 31 would fit into five bits, but the published count of 31 ends the range at 30.
    EXPECT_EQ(plugin.set(kAvx, 31, 0).status, STATUS_OUT_OF_RANGE);
    EXPECT_TRUE(MsrWrites(kMailboxMsr).empty());

    sim::board().faults().unstableOcMailbox(3, 1);
    size_t before = plugin.debugLines().size();
    EXPECT_EQ(plugin.set(kAvx, 4, 0).status, STATUS_FAILED);
    EXPECT_EQ(Commands(0x1A).size(), 1u) << "no write after a refused read";
    // The read's own error code: the reply never read back stable.
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), before),
                         "C_AVX_OFFSET_ITEM::SetItem read error!!! error code:0x80000002 \r\n"));
    // Armed anew for the get, since the set's read met the earlier fault.
    sim::board().faults().unstableOcMailbox(3, 1);
    ItemStatus s = plugin.get(kAvx);  // the fixture sends 0xDEADBEEF
    // A failed mailbox read does not change the status here, unlike the graphics item's get, which
    // returns STATUS_FAILED.
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 0xDEADBEEFu) << "value left as sent";
}

// --- BCLK Frequency ----------------------------------------------------------

TEST(Bclk, APlaceholderThatTouchesNothing) {
    PluginProcess plugin;
    ItemInfo info = plugin.info(kBclk);
    EXPECT_EQ(info.defaultValue, 6000u);
    EXPECT_EQ(info.minimum, 0xFF009C40u);
    EXPECT_EQ(info.step, 10u);
    EXPECT_EQ(info.count, 49801u);
    EXPECT_EQ(info.flags, ITEM_FLAG_DISABLED);
    sim::board().trace().clear();
    ItemStatus s = plugin.get(kBclk);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 0xDEADBEEFu);
    // Both operation bits are given, so neither the immediate nor the stored path may reach the
    // hardware, although the set reports success.
    s = plugin.set(kBclk, 7000, OPERATION_APPLY | OPERATION_IMMEDIATE);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_TRUE(sim::board().trace().events().empty());
}

}  // namespace
