// Fan temperature sources: "SIO Fan Source" pushing host temperatures into
// the external inputs, "AIRO Multi Source Switch" selecting sensors per header
// and keeping the lists, and "GPU Temperature"; checked on the hardware
// monitor's registers and the order of the accesses.
#include <gtest/gtest.h>

#include "tests/plugin/board_readback.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace readback;

constexpr ItemId kSioFanSource = 0x04060022;
constexpr ItemId kMultiSource = 0x040D002B;
constexpr ItemId kGpuTemperature = 0x0406002C;
constexpr uint32_t kCpuTemp = 0x06030012, kBoardTemp = 0x06030020;
constexpr uint32_t kEnd = ITEM_LIST_END;

// A zero bufferSize stands for the whole vector; another value lets a test announce fewer bytes
// than it supplies. The words are taken by value because the call needs a writable pointer, and
// the copy lives until the set returns.
ItemStatus SetWords(const PluginProcess& plugin, ItemId id, std::vector<uint32_t> words, uint32_t bufferSize = 0) {
    return plugin.set(id, 0, OPERATION_APPLY, words.data(), bufferSize ? bufferSize : uint32_t(words.size() * 4));
}

// A multi-source get: value carries the FanId.
struct Reply {
    ItemStatus status;
    std::vector<uint32_t> buffer;
};
Reply GetList(const PluginProcess& plugin, uint32_t fanId, uint32_t bufferWords = 64) {
    Reply r{{}, std::vector<uint32_t>(bufferWords + 1, 0xCCCCCCCC)};  // one canary word past the buffer
    r.status.value = fanId;
    // The pointer leads into the vector's heap storage, which stays where it is when the Reply is
    // returned, so it remains valid in the caller. The announced size leaves out the canary word.
    r.status.buffer = r.buffer.data();
    r.status.bufferSize = bufferWords * 4;
    const MoraxTriple* t = plugin.find(kMultiSource);
    EXPECT_NE(t, nullptr);
    // EXPECT_NE does not leave the function, and ASSERT_NE cannot be used in one that returns a
    // value, so a missing item needs this guard.
    if (t) t->get(&r.status);
    EXPECT_EQ(r.buffer.back(), 0xCCCCCCCCu) << "written past the buffer";
    return r;
}

// Header banks with bits 7:5 of the selectors and the upper bits of 0x1F set,
// so the tests see which bits are kept.
void PresetBanks() {
    sim::SuperIo& sio = sim::board().superio();
    // The presets are chosen so that kept and changed bits differ. A selector of 0xE0 that takes
    // source 0x01 must become 0xE1, and 0xF1 with bit 0 cleared must become 0xF0; a plain
    // overwrite would lose the upper bits.
    for (uint8_t bank : {1, 2, 8, 9, 10}) {
        sio.setHwmRegister(bank, 0x00, 0xFC);
        sio.setHwmRegister(bank, 0x1D, 0xE0);
        sio.setHwmRegister(bank, 0x1E, 0xE0);
        sio.setHwmRegister(bank, 0x1F, 0xF1);
    }
    sio.setConfigRegister(0x07, 0x28, 0x10);
    // The exact access lists in the tests start from here. Anything done between this call and the
    // set under test would show up in them.
    sim::board().trace().clear();
}

// Bit 4 of register 0x28 is cleared first and set last around every change.
void ExpectSourceUpdateBracket(const char* what) {
    std::vector<SioAccess> a = SioAccesses();
    // Two read-modify-write steps make four accesses, however many headers lie between them. The
    // assertion leaves this helper before a shorter list is indexed, but the calling test carries
    // on.
    ASSERT_EQ(a.size(), 4u) << what;
    EXPECT_EQ(a[0], SioR(0x07, 0x28, 0x10)) << what;
    EXPECT_EQ(a[1], SioW(0x07, 0x28, 0x00)) << what;
    EXPECT_EQ(a[2], SioR(0x07, 0x28, 0x00)) << what;
    EXPECT_EQ(a[3], SioW(0x07, 0x28, 0x10)) << what;
    EXPECT_EQ(sim::board().superio().configRegister(0x07, 0x28), 0x10) << what;
}

TEST(SioFanSource, PairsWriteExternalTemperaturesAndSelectThatInput) {
    PluginProcess plugin;
    PresetBanks();
    size_t before = plugin.debugLines().size();
    EXPECT_EQ(SetWords(plugin, kSioFanSource, {1, 45, 3, 50, kEnd}).status, STATUS_OK);
    // For each pair the temperature goes into its external input before the header is pointed at
    // that input, so the fan is not driven by an old reading. Bit 0 of 0x1F is cleared first to
    // leave the multi form, then source 0x0B goes into the low five bits: 0xFC becomes 0xEB.
    EXPECT_EQ(HwmWrites(), (std::vector<HwmAccess>{HwmW(0x0C, 0x2F, 45), HwmW(1, 0x1F, 0xF0), HwmW(1, 0x00, 0xEB),
                                                    HwmW(0x0C, 0x37, 50), HwmW(9, 0x1F, 0xF0), HwmW(9, 0x00, 0xEB)}));
    // Both pairs share one bracket; a bracket per pair would give eight accesses.
    ExpectSourceUpdateBracket("two pairs");
    EXPECT_EQ(LinesFrom(plugin.debugLines(), before),
              (std::vector<std::string>{"SW Call SetItem 0x04060022.\r\n", "Fan 1 Bank = 0x1, Temperature = 45.\r\n",
                                        "Fan 3 Bank = 0x9, Temperature = 50.\r\n"}));
}

TEST(SioFanSource, TheHostTemperatureThenDrivesTheFan) {
    // Ripple is switched off so that the temperatures can be compared exactly.
    PluginProcess plugin(json{{"superio", {{"thermal", {{"rippleTenthsC", 0}}}}}});
    sim::SuperIo& sio = sim::board().superio();
    // Without a start below 85 the later check could pass even if the set had no effect.
    ASSERT_LT(sio.fanSourceTemperatureC(sim::SioReading::Chassis1Fan), 85);
    EXPECT_EQ(SetWords(plugin, kSioFanSource, {1, 85, kEnd}).status, STATUS_OK);
    EXPECT_DOUBLE_EQ(sio.fanSourceTemperatureC(sim::SioReading::Chassis1Fan), 85);
    // The simulated clock is moved on by 60000 so that the fan has time to reach its new speed
    // before it is read.
    sim::board().clock().advance(60000);
    EXPECT_NEAR(sio.fanRpm(sim::SioReading::Chassis1Fan), 1500, 1);  // full duty at 85 C
    // A multi-source selection of the motherboard alone brings it back down.
    EXPECT_EQ(SetWords(plugin, kMultiSource, {1, kBoardTemp, kEnd}).status, STATUS_OK);
    EXPECT_DOUBLE_EQ(sio.fanSourceTemperatureC(sim::SioReading::Chassis1Fan),
                     sio.temperatureC(sim::SioReading::BoardTemp));
}

TEST(SioFanSource, OnlyTheLowByteOfEachWordCounts) {
    PluginProcess plugin;
    PresetBanks();
    // 0x102 and 0x104 cut down to FanIds 2 and 4, and 0x1FF28 to a temperature of 0x28. The last
    // word, 0x37, already fits in a byte and passes unchanged.
    EXPECT_EQ(SetWords(plugin, kSioFanSource, {0x102, 0x1FF28, 0x104, 0x37, kEnd}).status, STATUS_OK);
    EXPECT_EQ(sim::board().superio().hwmRegister(0x0C, 0x35), 0x28);  // FanId 2: bank 8
    EXPECT_EQ(sim::board().superio().hwmRegister(0x0C, 0x39), 0x37);  // FanId 4: bank 10
}

// FanId 0 maps to bank 2, the CPU header, which a host temperature must not take over. Skipping it
// is not an error: the set returns STATUS_OK and the bracket is still opened and closed.
TEST(SioFanSource, CpuHeaderIsSkippedWithAWarning) {
    PluginProcess plugin;
    PresetBanks();
    EXPECT_EQ(SetWords(plugin, kSioFanSource, {0, 40, kEnd}).status, STATUS_OK);
    EXPECT_TRUE(HwmWrites().empty());
    EXPECT_EQ(plugin.debugLines().back(), "Warning: Skip Fan 0 Bank = 0x2 (CPU Fan).\r\n");
    ExpectSourceUpdateBracket("CPU header");
}

// Three words before the terminator cannot form pairs. The count is checked before any hardware
// access, so even the bracket is absent from the trace, and the problem is visible in the debug
// line but not in the status.
TEST(SioFanSource, OddWordCountIsReportedAndTouchesNothing) {
    PluginProcess plugin;
    PresetBanks();
    EXPECT_EQ(SetWords(plugin, kSioFanSource, {1, 45, 3, kEnd}).status, STATUS_OK);
    EXPECT_EQ(plugin.debugLines().back(), "Error: Wrong input buffer size = 3.\r\n");
    EXPECT_TRUE(sim::board().trace().events().empty());
}

TEST(SioFanSource, UnexpectedBankEndsTheListButKeepsEarlierPairs) {
    PluginProcess plugin;
    PresetBanks();
    // FanId 7 has no bank, shown as 0xFF, and processing stops there, so the valid pair 3, 50
    // behind it is never written. Bit 4 of register 0x28 has to be set again on this early exit
    // too.
    EXPECT_EQ(SetWords(plugin, kSioFanSource, {1, 45, 7, 30, 3, 50, kEnd}).status, STATUS_OK);
    EXPECT_EQ(HwmWrites(), (std::vector<HwmAccess>{HwmW(0x0C, 0x2F, 45), HwmW(1, 0x1F, 0xF0), HwmW(1, 0x00, 0xEB)}));
    EXPECT_EQ(plugin.debugLines().back(), "Error: Wrong Fan 7 Bank = 0xFF.\r\n");
    ExpectSourceUpdateBracket("unexpected bank");
}

// Here a lock that cannot be taken makes the set fail. The multi-source item differs: it still
// answers STATUS_OK, because it has a list to store.
TEST(SioFanSource, WithoutTheLockNothingIsTouched) {
    PluginProcess plugin;
    PresetBanks();
    sim::board().faults().holdGlobalLock(std::nullopt);
    sim::board().trace().clear();
    EXPECT_EQ(SetWords(plugin, kSioFanSource, {1, 45, kEnd}).status, STATUS_FAILED);
    EXPECT_TRUE(SioAccesses().empty());
    EXPECT_TRUE(HwmAccesses().empty());
}

TEST(SioFanSource, GetIsUnsupported) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.get(kSioFanSource).status, STATUS_UNSUPPORTED);
}

TEST(MultiSourceSwitch, TwoSourcesProgramTheMultiForm) {
    PluginProcess plugin;
    PresetBanks();
    size_t before = plugin.debugLines().size();
    EXPECT_EQ(SetWords(plugin, kMultiSource, {2, kCpuTemp, kBoardTemp, kEnd}).status, STATUS_OK);
    // Bit 0 of 0x1F is off while the three selectors change and goes on last, so the multi form
    // never runs on a half-written set. The CPU source is 0x1C (0xFC), the board 0x01 (0xE1), and
    // the unused third slot gets 0x1F (0xFF).
    EXPECT_EQ(HwmWrites(), (std::vector<HwmAccess>{HwmW(8, 0x1F, 0xF0), HwmW(8, 0x00, 0xFC), HwmW(8, 0x1D, 0xE1),
                                                    HwmW(8, 0x1E, 0xFF), HwmW(8, 0x1F, 0xF1)}));
    ExpectSourceUpdateBracket("two sources");
    std::vector<std::string> lines = LinesFrom(plugin.debugLines(), before);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Group04 MultiSource Switch - SetItem 0x40D002B.\r\n");
    // The first count includes the FanId, giving 3 words; the second is the sources alone, 2.
    EXPECT_EQ(lines[1], "bSourceCnt = 00000003.\r\n");
    EXPECT_EQ(lines[2], "bSourceCnt = 00000002:\r\n");
    EXPECT_EQ(lines.back(), "AiroMultiSourceSelection, FanId = 2, Source = FFFFFFFF \r\n");

    Reply r = GetList(plugin, 2);
    EXPECT_EQ(r.status.status, STATUS_OK);
    // The size covers the two sources, 8 bytes, although the terminator is written behind them as
    // a third word.
    EXPECT_EQ(r.status.bufferSize, 8u);
    EXPECT_EQ(std::vector<uint32_t>(r.buffer.begin(), r.buffer.begin() + 3),
              (std::vector<uint32_t>{kCpuTemp, kBoardTemp, kEnd}));
}

TEST(MultiSourceSwitch, ThreeSourcesAndASingleOne) {
    struct Case {
        std::vector<uint32_t> words;
        std::vector<HwmAccess> writes;
    };
    // Two or three sources use the multi form with five writes. One source, or more than three,
    // uses the single form: bit 0 of 0x1F is cleared and selector 0x00 is written, while 0x1D and
    // 0x1E are left alone.
    const Case cases[] = {
        {{3, kBoardTemp, kGpuTemperature, kCpuTemp, kEnd},
         {HwmW(9, 0x1F, 0xF0), HwmW(9, 0x00, 0xE1), HwmW(9, 0x1D, 0xEB), HwmW(9, 0x1E, 0xFC), HwmW(9, 0x1F, 0xF1)}},
        {{4, kGpuTemperature, kEnd}, {HwmW(10, 0x1F, 0xF0), HwmW(10, 0x00, 0xEB)}},
        {{1, 0x12345678, kEnd}, {HwmW(1, 0x1F, 0xF0), HwmW(1, 0x00, 0xFF)}},  // not a source: none selected
        {{1, kCpuTemp, 0x0406002D, 0x0406002D, 0x0406002D, kEnd},                // four: single form, first source
         {HwmW(1, 0x1F, 0xF0), HwmW(1, 0x00, 0xFC)}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh process, so neither stored lists nor registers carry over from
        // the one before.
        PluginProcess plugin;
        PresetBanks();
        EXPECT_EQ(SetWords(plugin, kMultiSource, c.words).status, STATUS_OK);
        EXPECT_EQ(HwmWrites(), c.writes) << "FanId " << c.words[0];
        Reply r = GetList(plugin, c.words[0]);
        // Drops the FanId but keeps the terminator, so the comparison also checks where the list
        // ends. Unknown sources and a fourth source must come back as given, even though the
        // registers cannot express them.
        std::vector<uint32_t> sources(c.words.begin() + 1, c.words.end());
        EXPECT_EQ(std::vector<uint32_t>(r.buffer.begin(), r.buffer.begin() + long(sources.size())), sources);
        EXPECT_EQ(r.status.bufferSize, 4 * (sources.size() - 1));
    }
}

// Storing a list and programming a header are separate steps. FanId 7 is a valid list index
// without a header bank, so the bracket runs around no writes at all.
TEST(MultiSourceSwitch, FanIdsWithoutAHeaderAreStoredButWriteNoRegister) {
    PluginProcess plugin;
    PresetBanks();
    EXPECT_EQ(SetWords(plugin, kMultiSource, {7, kCpuTemp, kEnd}).status, STATUS_OK);
    EXPECT_TRUE(HwmWrites().empty());
    ExpectSourceUpdateBracket("FanId 7");
    Reply r = GetList(plugin, 7);
    EXPECT_EQ(r.status.bufferSize, 4u);
    EXPECT_EQ(r.buffer[0], kCpuTemp);
    EXPECT_EQ(r.buffer[1], kEnd);
}

TEST(MultiSourceSwitch, FanIdZeroOrPastFifteenAndShortListsChangeNothing) {
    for (std::vector<uint32_t> words : {std::vector<uint32_t>{0, kCpuTemp, kEnd}, {16, kCpuTemp, kEnd},
                                        {0x102, kCpuTemp, kEnd} /* low byte 2, but 0x102 is no FanId: taken as 2 */,
                                        {2, kEnd}, {kEnd}}) {
        PluginProcess plugin;
        PresetBanks();
        EXPECT_EQ(SetWords(plugin, kMultiSource, words).status, STATUS_OK);
        // This entry is the odd one out: it is accepted and stored, so the checks for an untouched
        // board below do not apply to it.
        if (words[0] == 0x102) {
            EXPECT_EQ(GetList(plugin, 2).buffer[0], kCpuTemp);
            continue;
        }
        // An empty trace means that the set gave up before the bracket. The rejected inputs are
        // FanIds outside 1 to 15 and lists with no source after the FanId.
        EXPECT_TRUE(sim::board().trace().events().empty()) << words[0];
        for (uint32_t f : {0u, 2u}) EXPECT_EQ(GetList(plugin, f).buffer[0], kEnd);
    }
}

// The two empty replies differ in size. A valid FanId with no sources reports 0 bytes although the
// terminator is written; FanId 16 reports 4 bytes, the terminator itself, and leaves the next word
// alone.
TEST(MultiSourceSwitch, GetOfAnEmptyListOrAFanIdPastFifteen) {
    PluginProcess plugin;
    Reply empty = GetList(plugin, 5);
    EXPECT_EQ(empty.status.status, STATUS_OK);
    EXPECT_EQ(empty.status.bufferSize, 0u);
    EXPECT_EQ(empty.buffer[0], kEnd);
    Reply none = GetList(plugin, 16);
    EXPECT_EQ(none.status.status, STATUS_OK);
    EXPECT_EQ(none.status.bufferSize, 4u);
    EXPECT_EQ(none.buffer[0], kEnd);
    EXPECT_EQ(none.buffer[1], 0xCCCCCCCCu);
    EXPECT_EQ(plugin.debugLines().back(), "bSourceCnt = 00000001.\r\n");
}

TEST(MultiSourceSwitch, WithoutTheLockTheListIsKeptAndNoRegisterWritten) {
    PluginProcess plugin;
    PresetBanks();
    sim::board().faults().holdGlobalLock(std::nullopt);
    sim::board().trace().clear();
    EXPECT_EQ(SetWords(plugin, kMultiSource, {2, kCpuTemp, kBoardTemp, kEnd}).status, STATUS_OK);
    EXPECT_TRUE(SioAccesses().empty());
    EXPECT_TRUE(HwmAccesses().empty());
    // The get still succeeds while the lock is held, so reading a stored list does not depend on
    // it.
    EXPECT_EQ(GetList(plugin, 2).status.bufferSize, 8u);
}

// Host buffers that cannot hold what the item reads or writes.
TEST(MultiSourceSwitch, GetIntoABufferTooSmallWritesNothing) {
    PluginProcess plugin;
    SetWords(plugin, kMultiSource, {2, kCpuTemp, kBoardTemp, kEnd});
    Reply r = GetList(plugin, 2, 2);  // the reply needs three words
    EXPECT_EQ(r.status.status, STATUS_BUFFER_TOO_SMALL);
    // On failure bufferSize carries the bytes needed, terminator included: (2 + 1) * 4 = 12. On
    // success the same list reports 8, so a host must look at the status before using the size.
    EXPECT_EQ(r.status.bufferSize, 12u);
    EXPECT_EQ(r.buffer[0], 0xCCCCCCCCu);
    EXPECT_EQ(r.buffer[1], 0xCCCCCCCCu);
    Reply none = GetList(plugin, 16, 0);
    EXPECT_EQ(none.status.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(none.status.bufferSize, 4u);
    // Three words are exactly enough, which pins the boundary of the size check.
    EXPECT_EQ(GetList(plugin, 2, 3).status.status, STATUS_OK);
}

// The item must trust the announced size over the terminator. With 6 bytes, 6 / 4 leaves the FanId
// alone; with 12 bytes the FanId and two sources fit, and 0xDEAD lies outside and must not be
// counted.
TEST(MultiSourceSwitch, SetReadsOnlyWholeWordsInsideTheBuffer) {
    PluginProcess plugin;
    PresetBanks();
    // Six bytes hold one whole word: the count is 1, nothing is selected.
    EXPECT_EQ(SetWords(plugin, kMultiSource, {2, kCpuTemp, kEnd}, 6).status, STATUS_OK);
    EXPECT_TRUE(HwmWrites().empty());
    EXPECT_EQ(GetList(plugin, 2).buffer[0], kEnd);
    // A list without its terminator ends at the buffer's end.
    EXPECT_EQ(SetWords(plugin, kMultiSource, {2, kCpuTemp, kBoardTemp, 0xDEAD}, 12).status, STATUS_OK);
    EXPECT_EQ(GetList(plugin, 2).status.bufferSize, 8u);
}

TEST(MultiSourceSwitch, MoreThanFifteenSourcesStayInsideTheSixteenEntries) {
    PluginProcess plugin;
    // Stores a count of 2 first, because the oversized set below keeps whatever count is already
    // there.
    SetWords(plugin, kMultiSource, {3, kCpuTemp, kBoardTemp, kEnd});
    std::vector<uint32_t> words{3};
    // Consecutive values make each entry recognisable, so the reply shows which of the new sources
    // were kept.
    for (uint32_t i = 0; i < 40; ++i) words.push_back(0x06030100 + i);
    words.push_back(kEnd);
    EXPECT_EQ(SetWords(plugin, kMultiSource, words).status, STATUS_OK);
    // A count of 16 or more keeps the stored count: the two entries take the
    // first two new sources.
    Reply r = GetList(plugin, 3, 16);
    EXPECT_EQ(r.status.status, STATUS_OK);
    EXPECT_EQ(r.status.bufferSize, 8u);
    EXPECT_EQ(std::vector<uint32_t>(r.buffer.begin(), r.buffer.begin() + 3),
              (std::vector<uint32_t>{0x06030100, 0x06030101, kEnd}));
    EXPECT_EQ(GetList(plugin, 4).buffer[0], kEnd);  // the neighbouring list is untouched
}

// A get fails until a first value has been given. Unlike the fan modes, this set stores without
// OPERATION_APPLY, and it stores even when the lock is unavailable, so STATUS_FAILED does not mean
// that the old value is still there.
TEST(GpuTemperature, FailsUntilSetThenReadsBack) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.get(kGpuTemperature).status, STATUS_FAILED);
    EXPECT_EQ(plugin.set(kGpuTemperature, 55, 0).status, STATUS_OK);
    ItemStatus s = plugin.get(kGpuTemperature);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 55u);
    sim::board().faults().holdGlobalLock(std::nullopt);
    EXPECT_EQ(plugin.set(kGpuTemperature, 61, OPERATION_APPLY).status, STATUS_FAILED);
    EXPECT_EQ(plugin.get(kGpuTemperature).value, 61u);  // stored all the same
}

TEST(FanSourceItems, RegisteredAfterTheSwitchesAndGpuTemperatureEndsTheGroup) {
    PluginProcess plugin;
    std::vector<ItemId> group04;
    for (const MoraxTriple& t : plugin.triples()) {
        ItemInfo info{};
        t.info(&info);
        if (info.id >> 24 == 0x04) group04.push_back(info.id);
    }
    // Seventeen is the eleven items that the fan mode tests expect at the front plus the six
    // listed here, so an added item has to be placed in one of the two lists. The assertion also
    // keeps end() - 6 within range.
    ASSERT_EQ(group04.size(), 17u);
    EXPECT_EQ(std::vector<ItemId>(group04.end() - 6, group04.end()),
              (std::vector<ItemId>{0x040D007D, 0x040D006D, 0x040D005D, kSioFanSource, kMultiSource, kGpuTemperature}));
    for (ItemId id : {kSioFanSource, kMultiSource, kGpuTemperature}) EXPECT_EQ(plugin.info(id).flags, ITEM_FLAG_08000000);
}

}  // namespace
