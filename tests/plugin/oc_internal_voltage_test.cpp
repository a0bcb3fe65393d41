// The four internal-voltage items against the board's processor: the
// 88-byte sub-value block of a get, the (sub-index, value) pair lists of a
// set with the locked-processor rule and the FIVR bit, and what a host
// buffer that is too short, cut off or out of range gets.
#include <gtest/gtest.h>

#include <array>

#include "tests/plugin/board_readback.h"
#include "tests/plugin/oc_test_support.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace octest;
using readback::Contains;
using readback::LinesFrom;
using readback::VariableBytes;

// A get fills a fixed block of sub-values; a set takes a list of (sub-index, value) pairs that
// ends at 0xFFFFFFFF or at the buffer's end. The host speaks in millivolts or in indices above a
// base of the item, while the processor's fields count 1/1024 V, so the expected numbers are
// converted both ways. A set checks the complete list first, then reads and rewrites the FIVR
// word, and only then reads and writes the voltage domain. The tests follow that order by looking
// at the domain fields, the mailbox traffic and the debug lines.
constexpr ItemId kCore = 0x030D0012, kSystemAgent = 0x030D0022, kL2 = 0x030D0026, kCache = 0x030D0028;
constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr uint32_t kFlags = 0x08000000;

// Core domain at offset -50 mV (-51 units), target 1200 mV (1229 units), mode 1.
json CoreAt(uint32_t offsetField, uint32_t targetField, uint32_t mode) {
    // The offset is passed as the raw 11-bit two's complement field: -50 mV is -51 units, and 2048
    // - 51 = 1997 = 0x7CD.
    return MailboxDomain("cores", {{"voltageOffset", offsetField}, {"voltageTarget", targetField},
                                   {"voltageTargetMode", mode}});
}

using Block = std::array<uint32_t, 24>;  // 22 words and two guards

// Filling the complete array with one marker reveals words that a get skipped as well as words
// written past the block.
Block Guarded() {
    Block b;
    b.fill(0xA5A5A5A5);
    return b;
}

// The list is taken by value because the call needs a writable buffer. bufferSize is separate from
// the vector's length, so a test can announce less than it holds.
ItemStatus SetPairs(const PluginProcess& plugin, ItemId id, std::vector<uint32_t> words, uint32_t bufferSize) {
    return plugin.set(id, 0, 0, words.data(), bufferSize);
}
ItemStatus SetPairs(const PluginProcess& plugin, ItemId id, std::vector<uint32_t> words) {
    // The size must be taken before the move: argument evaluation order is unspecified, and the
    // moved-from vector could already be empty.
    const uint32_t size = uint32_t(words.size() * 4);
    return SetPairs(plugin, id, std::move(words), size);
}

// --- get ---------------------------------------------------------------------

TEST(InternalVoltageGet, FillsTheWholeBlock) {
    PluginProcess plugin(CoreAt(0x7CD, 1229, 1));
    Block b = Guarded();
    ItemStatus s = plugin.get(kCore, b.data(), 88);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.bufferSize, 88u);
    // Three groups of seven words, each with sub-index, current value, flags, default, minimum,
    // step and count, then the end marker: 3 * 7 + 1 = 22 words, or 88 bytes. The minimum
    // 0x00FFFC19 is -999 in 24 bits, and -999 to +999 gives the count 1999.
    const Block want = {0, 949, kFlags, 0,   0x00FFFC19, 1, 1999,  // offset: -50 mV + 999
                        1, 950, kFlags, 750, 250,        1, 1671,  // target: 1200 mV - 250
                        2, 1,   kFlags, 0,   0,          1, 2,     // mode
                        kEnd, 0xA5A5A5A5, 0xA5A5A5A5};
    EXPECT_EQ(b, want);
    std::vector<std::string> lines = plugin.debugLines();
    // The log shows converted millivolts, not raw fields: 0x4B0 is 1200 and 0xFFFFFFCE is -50.
    EXPECT_TRUE(Contains(lines, "CurrentVfItem.VfSettings.VoltageTarget  = 0x4B0\r\n"));
    EXPECT_TRUE(Contains(lines, "CurrentVfItem.VfSettings.VoltageOffset  = 0xFFFFFFCE\r\n"));
    EXPECT_EQ(lines.back(), "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem case 0x030D0012\r\n");
}

TEST(InternalVoltageGet, EachItemHasItsDomainAndRanges) {
    struct Case {
        ItemId id;
        const char* domain;
        uint32_t offsetField, targetField;  // in 1/1024 V
        uint32_t offset, target;            // current values
        std::array<uint32_t, 8> ranges;     // offset default/min/step/count, target default/min/step/count
    };
    for (const Case& c : {
             // The system agent reports its offset as signed millivolts instead of an index: 0x7EC
             // is -20 units, about -20 mV, or 0xFFFFFFEC. Its target is counted from 700 mV, so
             // 1200 mV reads as 500.
             Case{kSystemAgent, "systemAgent", 0x7EC, 1229, 0xFFFFFFEC, 500, {0, 0, 1, 1000, 300, 700, 1, 701}},
             Case{kL2, "l2", 0x033, 1229, 1049, 500, {0, 0x00FFFC19, 1, 1999, 750, 700, 1, 1101}},
             Case{kCache, "ring", 0, 0, 999, 0, {0, 0x00FFFC19, 1, 1999, 750, 250, 1, 1671}},
             Case{kCore, "cores", 0, 200, 999, 0, {0, 0x00FFFC19, 1, 1999, 750, 250, 1, 1671}},  // 195 mV
         }) {
        PluginProcess plugin(MailboxDomain(c.domain, {{"voltageOffset", c.offsetField},
                                                      {"voltageTarget", c.targetField}}));
        Block b = Guarded();
        // The buffer may be larger than needed; the returned size is still that of the block.
        ItemStatus s = plugin.get(c.id, b.data(), 96);
        EXPECT_EQ(s.status, STATUS_OK) << std::hex << c.id;
        EXPECT_EQ(s.bufferSize, 88u);
        EXPECT_EQ(b[1], c.offset) << std::hex << c.id;
        EXPECT_EQ(b[8], c.target) << std::hex << c.id;
        EXPECT_EQ((std::array<uint32_t, 8>{b[3], b[4], b[5], b[6], b[10], b[11], b[12], b[13]}), c.ranges);
        EXPECT_EQ(b[21], kEnd);
        EXPECT_EQ(b[22], 0xA5A5A5A5u) << "nothing past the block";
    }
}

// A target the processor holds above the published range reports the index
// the formula gives (past the top), and a set of what the get reported is
// refused without touching the processor: a get-then-set never lowers the
// voltage. An offset of -1000 mV, whose index would be the list's end
// marker, reports index 0 (-999 mV) and round-trips to it.
TEST(InternalVoltageGet, SettingsPastTheRangesReportWhatTheProcessorHolds) {
    struct Case {
        const char* what;
        ItemId id;
        const char* domain;
        uint32_t offsetField, targetField;  // in 1/1024 V
        uint32_t offset, target;            // current values
        int32_t setStatus;                  // of a set of the values reported
        uint32_t offsetAfter, targetAfter;  // the fields after it
    };
    const Case cases[] = {
        {"core offset -1000 mV", kCore, "cores", 0x400, 0, 0, 0, STATUS_OK, 0x401, 0},  // -999 mV
        {"ring offset -1000 mV", kCache, "ring", 0x400, 0, 0, 0, STATUS_OK, 0x401, 0},
        {"L2 offset -1000 mV", kL2, "l2", 0x400, 0, 0, 0, STATUS_OK, 0x401, 0},
        {"core target 3999 mV", kCore, "cores", 0, 4095, 999, 3749, STATUS_OUT_OF_RANGE, 0, 4095},  // top: 1670
        {"L2 target 1900 mV", kL2, "l2", 0, 1946, 999, 1200, STATUS_OUT_OF_RANGE, 0, 1946},         // top: 1100
        {"core target 1920 mV: the top index itself", kCore, "cores", 0, 1966, 999, 1670, STATUS_OK, 0, 1966},
        {"core offset +999 mV: the top index itself", kCore, "cores", 0x3FF, 0, 1998, 0, STATUS_OK, 0x3FF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginProcess plugin(MailboxDomain(c.domain, {{"voltageOffset", c.offsetField},
                                                      {"voltageTarget", c.targetField},
                                                      {"voltageTargetMode", 1}}));
        Block b = Guarded();
        ASSERT_EQ(plugin.get(c.id, b.data(), 88).status, STATUS_OK);
        EXPECT_EQ(b[1], c.offset);
        EXPECT_EQ(b[8], c.target);
        // The round trip: a set of the three values the get reported.
        ItemStatus s = SetPairs(plugin, c.id, {0, b[1], 1, b[8], 2, b[15], kEnd});
        EXPECT_EQ(s.status, c.setStatus);
        // Mailbox domain numbers: cores 0, ring 2, L2 5.
        const uint8_t domain = c.id == kCore ? 0 : c.id == kCache ? 2 : 5;
        // On a refusal the offset must stay as well, even though its own pair was in range.
        EXPECT_EQ(Domain(domain).voltageOffset, c.offsetAfter);
        EXPECT_EQ(Domain(domain).voltageTarget, c.targetAfter);
    }
}

TEST(InternalVoltageGet, AShortOrMissingBufferGetsNothing) {
    PluginProcess plugin;
    Block b = Guarded();
    // One byte short of the block. There is no partial fill, and the size comes back as it was
    // sent.
    ItemStatus s = plugin.get(kCore, b.data(), 87);
    EXPECT_EQ(s.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.bufferSize, 87u);
    EXPECT_EQ(b, Guarded());
    s = plugin.get(kCore, nullptr, 88);
    EXPECT_EQ(s.status, STATUS_BUFFER_TOO_SMALL);
}

TEST(InternalVoltageGet, AMailboxFailureLeavesTheBuffer) {
    PluginProcess plugin;
    sim::board().faults().unstableOcMailbox(3, 1);
    Block b = Guarded();
    const size_t from = plugin.debugLines().size();
    EXPECT_EQ(plugin.get(kCore, b.data(), 88).status, STATUS_FAILED);
    // The domain is read before the first word is stored, so a failure cannot leave a half-filled
    // block.
    EXPECT_EQ(b, Guarded());
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from),
                         "C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage error!!! error code:0x80000002 \r\n"));
}

// --- set ---------------------------------------------------------------------

TEST(InternalVoltageSet, OffsetAloneKeepsTargetAndMode) {
    PluginProcess plugin(CoreAt(0x7CD, 1229, 1));
    const size_t from = plugin.debugLines().size();
    // Index 1049 is 1049 - 999 = +50 mV, or 51 units. The end marker needs no value, and a word
    // behind it does no harm.
    ItemStatus s = SetPairs(plugin, kCore, {0, 1049, kEnd, 0x1234});
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(Domain(0).voltageOffset, 51u) << "+50 mV";
    EXPECT_EQ(Domain(0).voltageTarget, 1229u);
    EXPECT_EQ(Domain(0).voltageTargetMode, 1);
    // The ratio belongs to the same domain, so a voltage set has to carry it over unchanged.
    EXPECT_EQ(Domain(0).maxOcRatio, 58);
    std::vector<std::string> lines = LinesFrom(plugin.debugLines(), from);
    EXPECT_TRUE(Contains(lines, "*ptr  : 0x0, *(ptr + 1)  : 0x419\r\n"));
    EXPECT_TRUE(Contains(lines, "VfItem.VfSettings.VoltageOffset  = 0x32\r\n"));
    EXPECT_EQ(lines.back(), "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem case 0x030D0012\r\n");
}

TEST(InternalVoltageSet, TargetIndexAboveTheBaseOrNone) {
    PluginProcess plugin(CoreAt(0, 1229, 1));
    // 750 + 250 = 1000 mV, which is exactly 1024 units.
    EXPECT_EQ(SetPairs(plugin, kCore, {1, 750, kEnd}).status, STATUS_OK);
    EXPECT_EQ(Domain(0).voltageTarget, 1024u) << "1000 mV";
    // Index 0 does not mean the base of 250 mV: it removes the target, and the field becomes 0.
    EXPECT_EQ(SetPairs(plugin, kCore, {1, 0, kEnd}).status, STATUS_OK);
    EXPECT_EQ(Domain(0).voltageTarget, 0u) << "index 0: no target";
    EXPECT_EQ(SetPairs(plugin, kSystemAgent, {1, 300, 2, 1, kEnd}).status, STATUS_OK);
    EXPECT_EQ(Domain(4).voltageTarget, 1024u) << "the system agent's base is 700 mV";
    EXPECT_EQ(Domain(4).voltageTargetMode, 1);
}

TEST(InternalVoltageSet, TheSystemAgentOffsetIsSigned) {
    PluginProcess plugin;
    const size_t from = plugin.debugLines().size();
    // No base is added for this item. -20 mV becomes -20 units, and 2048 - 20 = 2028 = 0x7EC.
    EXPECT_EQ(SetPairs(plugin, kSystemAgent, {0, uint32_t(-20), kEnd}).status, STATUS_OK);
    EXPECT_EQ(Domain(4).voltageOffset, 0x7ECu) << "-20 mV";
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from), "*ptr  : 0x0, *(ptr + 1) : 0xFFFFFFEC\r\n"));
    Block b = Guarded();
    EXPECT_EQ(plugin.get(kSystemAgent, b.data(), 88).status, STATUS_OK);
    EXPECT_EQ(b[1], uint32_t(-20));
}

TEST(InternalVoltageSet, ModeZeroOnALockedProcessorDropsTheTarget) {
    for (bool unlocked : {false, true}) {
        PluginProcess plugin(json{{"cpu", {{"unlocked", unlocked}}}});
        EXPECT_EQ(SetPairs(plugin, kCache, {1, 950, 2, 0, kEnd}).status, STATUS_OK);
        // Index 950 is 1200 mV, or 1229 units. Mode 0 loses it on a locked processor only, and the
        // status is STATUS_OK either way.
        EXPECT_EQ(Domain(2).voltageTarget, unlocked ? 1229u : 0u) << unlocked;
        EXPECT_EQ(SetPairs(plugin, kCache, {1, 950, 2, 1, kEnd}).status, STATUS_OK);
        EXPECT_EQ(Domain(2).voltageTarget, 1229u) << "mode 1 keeps it";
    }
}

TEST(InternalVoltageSet, EverySetClearsFivrBit3AndWritesBit2BackAsRead) {
    PluginProcess plugin(json{{"cpu", {{"ocMailbox", {{"fivrConfig", "0x000001FC"}}}}}});
    sim::board().trace().clear();
    // Even when the voltage part is refused afterwards.
    sim::board().cpu().ocMailbox().domain(2).voltageOffsets = false;
    EXPECT_EQ(SetPairs(plugin, kCache, {0, 0, kEnd}).status, STATUS_FAILED);
    // 0x1FC has bits 2 to 8 set and only bit 2 survives. The word is not restored when the voltage
    // write fails.
    EXPECT_EQ(sim::board().cpu().ocMailbox().fivrConfig(), 0x4u) << "bit 2 as read; bit 3 and the rest 0";
    std::vector<uint64_t> sent = MsrWrites(kMailboxMsr);
    // Stops the test before the two elements below are accessed in a list that is too short.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], Command(0x14, 0, 0));
    EXPECT_EQ(sent[1], Command(0x15, 0, 0x4));
}

TEST(InternalVoltageSet, AFailedFivrReadWritesNoFivrWord) {
    PluginProcess plugin;
    sim::board().faults().unstableOcMailbox(3, 1);  // only the FIVR read
    const size_t from = plugin.debugLines().size();
    EXPECT_EQ(SetPairs(plugin, kCore, {0, 1049, kEnd}).status, STATUS_OK);
    // Without a valid reading there is no bit 2 to write back, so the word is left alone and bit 3
    // stays set. The failure is logged but does not fail the set.
    EXPECT_EQ(sim::board().cpu().ocMailbox().fivrConfig(), 0xCu);
    EXPECT_TRUE(Commands(0x15).empty());
    EXPECT_EQ(Domain(0).voltageOffset, 51u) << "the voltage still goes out";
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from), "GetFivrConfig error!!! error code:0x80000002 \r\n"));
}

TEST(InternalVoltageSet, AMailboxRefusalIsReported) {
    PluginProcess plugin(MailboxDomain("cores", {{"voltageOffsets", false}}));
    const size_t from = plugin.debugLines().size();
    EXPECT_EQ(SetPairs(plugin, kCore, {0, 1049, kEnd}).status, STATUS_FAILED);
    EXPECT_EQ(Domain(0).voltageOffset, 0u);
    EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from),
                         "C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage error!!! error code:0x5 \r\n"));
}

TEST(InternalVoltageSet, UnknownSubIndicesAreIgnoredAndTheListMayEndAtTheBuffer) {
    PluginProcess plugin;
    // An unknown sub-index is skipped together with its value, which is not range-checked: 123456
    // would be too large for the known ones.
    EXPECT_EQ(SetPairs(plugin, kCore, {7, 123456, 0, 1049}).status, STATUS_OK) << "no terminator, ends at bufferSize";
    EXPECT_EQ(Domain(0).voltageOffset, 51u);
    // Only what lies inside bufferSize is read: the second pair is past it.
    EXPECT_EQ(SetPairs(plugin, kCore, {0, 999, 1, 750, kEnd}, 8).status, STATUS_OK);
    EXPECT_EQ(Domain(0).voltageOffset, 0u);
    EXPECT_EQ(Domain(0).voltageTarget, 0u);
}

struct BadList {
    const char* what;
    ItemId id;
    std::vector<uint32_t> words;
    // Bytes announced to the plug-in, which may be fewer than the words hold, or more when there
    // are none.
    uint32_t bufferSize;
    int32_t status;
};

class InternalVoltageRefusals : public ::testing::TestWithParam<BadList> {};

TEST_P(InternalVoltageRefusals, ChangeNothingOnTheProcessor) {
    const BadList& c = GetParam();
    PluginProcess plugin;
    sim::board().trace().clear();
    std::vector<uint32_t> words = c.words;
    // An empty vector's data() need not be null, so the missing buffer is passed explicitly.
    ItemStatus s = plugin.set(c.id, 0, 0, words.empty() ? nullptr : words.data(), c.bufferSize);
    EXPECT_EQ(s.status, c.status) << c.what;
    // A mailbox read also starts with a write to this MSR, so an empty list means that the refusal
    // came before any mailbox command.
    EXPECT_TRUE(MsrWrites(kMailboxMsr).empty()) << c.what << ": not even the FIVR word";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InternalVoltageRefusals,
    ::testing::Values(
        BadList{"value cut off by bufferSize", kCore, {0, 1049, kEnd}, 4, STATUS_BUFFER_TOO_SMALL},
        BadList{"second pair cut off", kCore, {1, 750, 0, 1049}, 12, STATUS_BUFFER_TOO_SMALL},
        BadList{"a size without a buffer", kCore, {}, 16, STATUS_BUFFER_TOO_SMALL},
        BadList{"offset +1000 mV", kCore, {0, 1999, kEnd}, 12, STATUS_OUT_OF_RANGE},
        BadList{"target past the range", kCache, {1, 1671, kEnd}, 12, STATUS_OUT_OF_RANGE},
        BadList{"L2 target past its range", kL2, {1, 1101, kEnd}, 12, STATUS_OUT_OF_RANGE},
        BadList{"mode 2", kCore, {2, 2, kEnd}, 12, STATUS_OUT_OF_RANGE},
        BadList{"system agent -1000 mV", kSystemAgent, {0, uint32_t(-1000), kEnd}, 12, STATUS_OUT_OF_RANGE},
        BadList{"system agent +1000 mV", kSystemAgent, {0, 1000, kEnd}, 12, STATUS_OUT_OF_RANGE},
        BadList{"a good pair before a bad one", kCore, {0, 1049, 1, 5000, kEnd}, 20, STATUS_OUT_OF_RANGE}));

// --- registration ------------------------------------------------------------

TEST(InternalVoltageItems, L2VoltageNeedsECoreGroups) {
    {
        // With this settings byte at 0 there are no E-core groups. Only the L2 item reacts to it;
        // it still registers, but as internal.
        PluginProcess plugin(VariableBytes("VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", {{"1", 0}}));
        EXPECT_EQ(plugin.find(kL2), nullptr);
        EXPECT_TRUE(Contains(plugin.debugLines(), "register internal item 030D0026\r\n"));
        for (ItemId id : {kCore, kSystemAgent, kCache}) EXPECT_NE(plugin.find(id), nullptr) << std::hex << id;
    }
    PluginProcess plugin;
    ASSERT_NE(plugin.find(kL2), nullptr);
    ItemInfo info = plugin.info(kL2);
    EXPECT_STREQ(info.label, "CPU L2 Voltage");
    EXPECT_EQ(info.flags, kFlags);
    // The descriptor carries no range of its own, because the ranges of the sub-values come with
    // the block of a get.
    EXPECT_EQ(info.count, 0u);
}

}  // namespace
