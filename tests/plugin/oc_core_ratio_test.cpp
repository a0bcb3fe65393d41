// The core ratio items and their select items against the board's
// processor: descriptors from the MSRs, CPUID and the mailbox; the per-group
// get; staging and the immediate and save commits with their SwPatchFlag
// paths; the checks a set makes before anything reaches the processor.
#include <gtest/gtest.h>

#include <new>

#include "plugin/items/overclocking/core_ratio.h"
#include "tests/plugin/board_readback.h"
#include "tests/plugin/oc_test_support.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace octest;
using readback::Contains;
using readback::LinesFrom;
using readback::VariableBytes;

constexpr ItemId kPSelect = 0x030600F0, kESelect = 0x030600F5, kDefaultRatio = 0x030600F9, kPRatio = 0x03060013,
                 kERatio = 0x03060015;
// Selecting this group turns a set of the ratio item from staging one group into committing what
// has been staged. It fits the select item because that item keeps the low 8 bits without checking
// them against the group count.
constexpr uint32_t kCommit = 0xFF;

json Cpu(json fields) { return {{"cpu", std::move(fields)}}; }
// Bytes of the settings AP data, keyed by decimal offset. The tests use byte 0 for the number of
// P-core groups, byte 1 for the number of E-core groups and byte 11 for the lowest E-core ratio.
json ApData(json bytes) { return VariableBytes("VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", std::move(bytes)); }

// One byte per group with group 0 lowest, so group n is at bits 8n+7 to 8n. The E-core register
// has the same layout.
uint64_t TurboLimits() { return sim::board().msrs().peek(kTurboLimitsMsr).value(); }
uint64_t ECoreLimits() { return sim::board().msrs().peek(kECoreLimitsMsr).value(); }

// Selects group g, then sets the ratio item.
ItemStatus SetGroup(const PluginProcess& plugin, ItemId select, ItemId ratio, uint32_t group, uint32_t value,
                    uint32_t op) {
    // The selection is state that stays in the plug-in: the ratio item has no group argument and
    // acts on the last group selected. The order of the two sets therefore matters, and later
    // calls inherit the group.
    EXPECT_EQ(plugin.set(select, group, 0).status, STATUS_OK);
    return plugin.set(ratio, value, op);
}

// --- descriptors -------------------------------------------------------------

struct DescriptorCase {
    const char* what;
    json changes;
    ItemId id;
    uint32_t minimum;
    uint32_t count;
};

class RatioDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(RatioDescriptors, FollowTheProcessor) {
    // Each case gets its own plug-in process because the ranges are worked out at construction
    // from the board as it is then.
    const DescriptorCase& c = GetParam();
    PluginProcess plugin(c.changes);
    ASSERT_NE(plugin.find(c.id), nullptr) << c.what;
    ItemInfo info = plugin.info(c.id);
    EXPECT_EQ(info.minimum, c.minimum) << c.what;
    EXPECT_EQ(info.count, c.count) << c.what;
    EXPECT_EQ(info.step, 1u);
    EXPECT_NE(info.flags & ITEM_FLAG_DISABLED, 0u) << c.what;
    EXPECT_EQ(info.flags & ITEM_FLAG_INTERNAL, 0u) << c.what;
}

// The count is top - minimum + 1. With the mailbox's 85 on top, P-cores from 30 get 56 entries,
// and a flex ratio of 40 cuts that to 46. With the bins locked the top comes from group 0 of the
// MSR: 58 gives the P-cores 58 - 30 + 1 = 29, and 43 gives the E-cores 36.
INSTANTIATE_TEST_SUITE_P(
    Cases, RatioDescriptors,
    ::testing::Values(
        // Unlocked: from the non-turbo ratio (P) or the AP data minimum (E) up to the mailbox's maximum 85.
        DescriptorCase{"unlocked P", json::object(), kPRatio, 30, 56},
        DescriptorCase{"unlocked E", json::object(), kERatio, 8, 78},
        DescriptorCase{"E minimum from AP data", ApData({{"11", 12}}), kERatio, 12, 74},
        // A flex ratio raises the minimum of both, unless turbo is disabled.
        DescriptorCase{"flex P", Cpu({{"flexRatio", 40}}), kPRatio, 40, 46},
        DescriptorCase{"flex E", Cpu({{"flexRatio", 40}}), kERatio, 40, 46},
        DescriptorCase{"flex, turbo off", Cpu({{"flexRatio", 40}, {"turboDisabled", true}}), kPRatio, 30, 56},
        // Not fully unlocked: up to the group-0 ratio of the MSR.
        DescriptorCase{"bins locked P", Cpu({{"unlocked", false}}), kPRatio, 30, 29},
        DescriptorCase{"bins locked E", Cpu({{"unlocked", false}}), kERatio, 8, 36},
        // Ratio limits not programmable: the flex ratio is not used.
        DescriptorCase{"not programmable", Cpu({{"unlocked", false}, {"programmableRatioLimits", false},
                                                {"flexRatio", 40}}),
                       kPRatio, 30, 29},
        DescriptorCase{"locked profile P", Profile("cpu-locked.json"), kPRatio, 21, 32},
        DescriptorCase{"locked profile E", Profile("cpu-locked.json"), kERatio, 8, 35},
        // A group-0 ratio below the minimum leaves no range rather than a wrapped count.
        DescriptorCase{"top below minimum", Cpu({{"unlocked", false}, {"efficientTurboRatioLimits", "0x0"}}), kERatio,
                       8, 0}));

TEST(RatioDescriptors, TheDefaultRatioIsReadOnlyFromEightUp) {
    // The minimum stays at 8 here, although the P-core ratio item starts at 21 on the same
    // profile, and 76 entries reach up to ratio 83. Being read-only is the item's sole flag.
    PluginProcess plugin(Profile("cpu-locked.json"));
    ItemInfo info = plugin.info(kDefaultRatio);
    EXPECT_EQ(info.minimum, 8u);
    EXPECT_EQ(info.count, 76u);
    EXPECT_EQ(info.flags, ITEM_FLAG_READ_ONLY);
}

TEST(RatioDescriptors, AFailedCapabilityQueryKeepsTheInitialCount) {
    // Every reply flickers in both halves, so each transaction is refused.
    sim::resetBoard();
    // Without a second argument the fault does not wear off. It must be in place before the
    // constructor runs, which is why the item is built by hand below instead of through a plug-in
    // process.
    sim::board().faults().unstableOcMailbox(3);
    alignas(C_TURBO_RATIO_ITEM) unsigned char memory[sizeof(C_TURBO_RATIO_ITEM)];
    // The count of 84 is handed in so that it can be recognised afterwards. The minimum still
    // becomes 30 because it comes from an MSR, not from the mailbox, and the single mailbox write
    // shows that a refused query is not repeated.
    C_ITEM* item = new (memory) C_TURBO_RATIO_ITEM(
        ItemInfo{.id = kPRatio, .flags = ITEM_FLAG_DISABLED, .step = 1, .count = 84}, &core_ratio::kPCore);
    ItemInfo info{};
    item->GetInfo(&info);
    EXPECT_EQ(info.minimum, 30u);
    EXPECT_EQ(info.count, 84u);
    EXPECT_EQ(MsrWrites(kMailboxMsr).size(), 1u) << "one capability query";
}

TEST(SelectItems, CountTheGroupsAndKeepTheSelection) {
    {
        PluginProcess plugin(ApData({{"0", 6}, {"1", 3}}));
        EXPECT_EQ(plugin.info(kPSelect).count, 6u);
        EXPECT_EQ(plugin.info(kESelect).count, 3u);
        EXPECT_EQ(plugin.get(kPSelect).value, 0u);
        // Accepted although there are just 6 groups: the select item cuts 0x1234 down to 0x34 and
        // leaves it to the ratio item to refuse a group that does not exist.
        EXPECT_EQ(plugin.set(kPSelect, 0x1234, 0).status, STATUS_OK);
        ItemStatus s = plugin.get(kPSelect);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, 0x34u) << "low 8 bits";
        EXPECT_EQ(plugin.get(kESelect).value, 0u) << "each select item has its own group";
    }
    // A processor without E-cores publishes an empty selection, not a count wrapped below zero.
    PluginProcess noECores(ApData({{"1", 0}}));
    EXPECT_EQ(noECores.info(kESelect).count, 0u);
}

// --- get ---------------------------------------------------------------------

TEST(RatioGet, ReportsTheSelectedGroupAboveTheMinimum) {
    // A non-turbo ratio of 8 brings the P-core minimum down to 8, so both core types subtract the
    // same number. The group bytes mostly differ, which exposes a get that picks the wrong byte.
    PluginProcess plugin(Cpu({{"maxNonTurboRatio", 8}, {"turboRatioLimits", "0x2C2C2E2E30303232"},
                              {"efficientTurboRatioLimits", "0x070B0C0D0E0F2A2B"}}));
    ASSERT_EQ(plugin.info(kPRatio).minimum, 8u);
    struct Case {
        ItemId select, ratio;
        uint32_t group, value;
    };
    // P-core group 1 is byte 0x32, so 50 - 8 = 42. E-core group 6 is 0x0B, so 11 - 8 = 3, and
    // group 7 is 7, which is held at 0. The default ratio's 55 for group 2 does not come from the
    // MSR, where that byte is 0x30, and it follows the P-core selection.
    for (Case c : {Case{kPSelect, kPRatio, 1, 0x32 - 8}, Case{kPSelect, kPRatio, 7, 0x2C - 8},
                   Case{kPSelect, kDefaultRatio, 2, 55 - 8}, Case{kESelect, kERatio, 0, 0x2B - 8},
                   Case{kESelect, kERatio, 6, 0x0B - 8}, Case{kESelect, kERatio, 7, 0}}) {  // 7 lies below 8
        ASSERT_EQ(plugin.set(c.select, c.group, 0).status, STATUS_OK);
        ItemStatus s = plugin.get(c.ratio);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, c.value) << std::hex << c.ratio << " group " << c.group;
    }
}

TEST(RatioGet, ARatioAtOrBelowTheMinimumReadsZero) {
    // Group 0 gives 30 - 30 = 0, while group 1 would give -1 and is held at 0. The host therefore
    // cannot tell a ratio at the minimum from one below it.
    PluginProcess plugin(Cpu({{"turboRatioLimits", "0x3737373737371D1E"}}));  // 30 and 29 against minimum 30
    ASSERT_EQ(plugin.info(kPRatio).minimum, 30u);
    for (uint32_t group : {0u, 1u}) {
        plugin.set(kPSelect, group, 0);
        EXPECT_EQ(plugin.get(kPRatio).value, 0u) << group;
    }
}

TEST(RatioGet, TurboDisabledReadsZeroForEveryGroup) {
    // With turbo off the group ratios have no effect, so both items report 0 with STATUS_OK
    // whatever the selected group, and do not fail.
    PluginProcess plugin(Cpu({{"turboDisabled", true}}));
    for (ItemId ratio : {kPRatio, kDefaultRatio}) {
        for (uint32_t group = 0; group < 8; ++group) {
            plugin.set(kPSelect, group, 0);
            ItemStatus s = plugin.get(ratio);
            EXPECT_EQ(s.status, STATUS_OK);
            EXPECT_EQ(s.value, 0u) << std::hex << ratio << " group " << group;
        }
    }
}

TEST(RatioGet, TheCommitSelectionLeavesTheValueAsSentAndLogsTheGroup) {
    PluginProcess plugin;
    plugin.set(kPSelect, kCommit, 0);
    // Taken after the select, so its log lines do not count among the two expected from the get.
    const size_t from = plugin.debugLines().size();
    ItemStatus s = plugin.get(kPRatio);  // the fixture sends 0xDEADBEEF
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 0xDEADBEEFu);
    std::vector<std::string> lines = LinesFrom(plugin.debugLines(), from);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "C_TURBO_RATIO_ITEM::GetItem  = 0x3060013, ItemStatus.value = 0xFF\r\n");
    EXPECT_EQ(lines[1], "C_TURBO_RATIO_ITEM::GetItem  = 0xDEADBEEF\r\n");
}

// --- immediate commit --------------------------------------------------------

TEST(RatioCommit, ImmediateWritesTheStagedGroupsAndRaisesTheCoreDomain) {
    // Two P-core groups: group 2 lies outside the count and does not raise the domain.
    PluginProcess plugin(ApData({{"0", 2}}));
    const uint64_t before = TurboLimits();
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, 30, OPERATION_IMMEDIATE).status, STATUS_OK);  // ratio 60
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 2, 40, OPERATION_IMMEDIATE).status, STATUS_OK);  // ratio 70
    EXPECT_EQ(TurboLimits(), before) << "staging writes nothing";
    sim::board().trace().clear();
    const size_t from = plugin.debugLines().size();

    ItemStatus s = SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE);
    EXPECT_EQ(s.status, STATUS_OK);
    // The commit replaces only the staged bytes: the mask clears groups 0 and 2, then 60 and 70 go
    // in, and the other six keep what the processor had. One write carries them all.
    EXPECT_EQ(TurboLimits(), (before & ~0x0000000000FF00FFull) | 70ull << 16 | 60ull);
    EXPECT_EQ(MsrWrites(kTurboLimitsMsr).size(), 1u);
    EXPECT_EQ(Domain(0).maxOcRatio, 60) << "the largest of the groups the processor has";
    ASSERT_EQ(Commands(0x11).size(), 1u);
    // The domain gets 60, or 0x3C, not the 70 of group 2, because that group lies outside the two
    // the processor reports.
    EXPECT_EQ(Commands(0x11)[0], Command(0x11, 0, 60));
    std::vector<std::string> lines = LinesFrom(plugin.debugLines(), from);
    EXPECT_TRUE(Contains(lines, "VfItem.VfSettings.MaxOcRatio  = 0x3C\r\n"));
    EXPECT_TRUE(Contains(lines, "VfItem.VfSettings.VoltageOffset  = 0x0\r\n"));

    // Entries are never cleared: a second commit writes them again.
    sim::board().trace().clear();
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(MsrWrites(kTurboLimitsMsr).size(), 1u);
}

TEST(RatioCommit, AtMostEightGroupsRaiseTheDomain) {
    // The AP data claims 12 groups, but the MSR has room for eight bytes. Group 7 with index 50 is
    // ratio 80 in the top byte, the last that may count towards the domain.
    PluginProcess plugin(ApData({{"0", 12}}));
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 7, 50, OPERATION_IMMEDIATE).status, STATUS_OK);  // ratio 80
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(TurboLimits() >> 56, 80u);
    EXPECT_EQ(Domain(0).maxOcRatio, 80);
}

TEST(RatioCommit, NotFullyUnlockedSkipsTheMailbox) {
    // Index 10 is ratio 40, within the range of a processor with locked bins. The MSR is still
    // written there, but the core domain is not queried or raised.
    PluginProcess plugin(Cpu({{"unlocked", false}}));
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, 10, OPERATION_IMMEDIATE).status, STATUS_OK);
    sim::board().trace().clear();
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(TurboLimits() & 0xFF, 40u);
    EXPECT_TRUE(MsrWrites(kMailboxMsr).empty());
}

TEST(RatioCommit, ECoresWriteTheirMsrWithoutTheMailbox) {
    PluginProcess plugin;
    const uint64_t before = ECoreLimits();
    EXPECT_EQ(SetGroup(plugin, kESelect, kERatio, 3, 40, OPERATION_IMMEDIATE).status, STATUS_OK);  // ratio 48
    sim::board().trace().clear();
    EXPECT_EQ(SetGroup(plugin, kESelect, kERatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    // Index 40 plus the E-core minimum 8 is ratio 48, and group 3 occupies bits 31 to 24. The
    // commit touches neither the P-core MSR nor the core domain.
    EXPECT_EQ(ECoreLimits(), (before & ~(0xFFull << 24)) | 48ull << 24);
    EXPECT_TRUE(MsrWrites(kMailboxMsr).empty());
    EXPECT_TRUE(MsrWrites(kTurboLimitsMsr).empty());
}

// A way to make the commit's mailbox part fail: a refused read through a fault, or a refused write
// through a core domain without ratio overclocking.
struct MailboxFailure {
    const char* what;
    json changes;
    bool unstable;
    const char* line;
};

TEST(RatioCommit, AMailboxFailureAfterTheMsrWriteIsReported) {
    for (const MailboxFailure& c :
         {MailboxFailure{"read refused", json::object(), true,
                         "[C_TURBO_RATIO_ITEM::SetItem]C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage error!!! "
                         "error code:0x80000002 \r\n"},
          MailboxFailure{"write refused", MailboxDomain("cores", {{"ratioOverclocking", false}}), false,
                         "[C_TURBO_RATIO_ITEM::SetItem]C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage error!!! "
                         "error code:0x5 \r\n"}}) {
        PluginProcess plugin(c.changes);
        EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, 30, OPERATION_IMMEDIATE).status, STATUS_OK);
        // Armed between staging and commit, so that the refusal is spent on the read the commit
        // makes and not on anything before it.
        if (c.unstable) sim::board().faults().unstableOcMailbox(3, 1);
        const size_t from = plugin.debugLines().size();
        ItemStatus s = SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE);
        EXPECT_EQ(s.status, STATUS_FAILED) << c.what;
        // Index 30 is ratio 60. The MSR keeps it after the failure while the domain stays at 58,
        // so STATUS_FAILED from a commit does not mean that nothing changed.
        EXPECT_EQ(TurboLimits() & 0xFF, 60u) << c.what << ": the MSR was written first";
        EXPECT_EQ(Domain(0).maxOcRatio, 58) << c.what;
        EXPECT_TRUE(Contains(LinesFrom(plugin.debugLines(), from), c.line)) << c.what;
    }
}

// --- save commit and SwPatchFlag ---------------------------------------------

TEST(RatioSave, SaveStageAndCommitWriteTheVariableForTheNextBoot) {
    PluginProcess plugin;
    const uint64_t before = TurboLimits();
    // Index 25 above the minimum 30 is ratio 55. Group 0 is stored in byte 55 of the variable, so
    // the equal numbers below are a coincidence of position and ratio.
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, 25, OPERATION_APPLY).status, STATUS_OK);  // ratio 55
    EXPECT_EQ(OcmrByte(55), 0u) << "staging writes nothing";
    ItemStatus s = SetGroup(plugin, kPSelect, kPRatio, kCommit, 0x1234, OPERATION_APPLY);
    EXPECT_EQ(s.status, STATUS_OK);
    // The commit uses the caller's own record for the variable write, so the 0x1234 sent is
    // overwritten by the ratio written for the group.
    EXPECT_EQ(s.value, 55u) << "the record carried the group's write";
    EXPECT_EQ(OcmrByte(55), 55u);
    EXPECT_EQ(OcmrByte(54), 2u) << "control byte: use the saved ratios";
    // The saved ratio is meant for the next boot only, so the running processor's limits must not
    // move.
    EXPECT_EQ(TurboLimits(), before);

    // An immediate commit while SwPatchFlag is set writes the saved table
    // again and leaves the MSR alone.
    sim::board().variables().writeField(kOcmrSettings, kOcmrGuid, 55, 1, 0);
    sim::board().variables().writeField(kOcmrSettings, kOcmrGuid, 54, 1, 0);
    sim::board().trace().clear();
    s = SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.operation, OPERATION_APPLY) << "each group's write went out applied";
    EXPECT_EQ(OcmrByte(55), 55u);
    // This path rewrites the ratio bytes only. The control byte belongs to the save commit, so a 0
    // put there from outside stays.
    EXPECT_EQ(OcmrByte(54), 0u) << "the control byte is not touched";
    EXPECT_TRUE(MsrWrites(kTurboLimitsMsr).empty());

    // SwPatchFlag is 0 again: the next immediate commit goes to the MSR.
    s = SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE);
    EXPECT_EQ(MsrWrites(kTurboLimitsMsr).size(), 1u);
}

TEST(RatioSave, ECoresUseTheirOwnBytes) {
    PluginProcess plugin;
    // Index 30 plus the E-core minimum 8 is ratio 38. The E-core groups start at byte 73, so group
    // 1 is byte 74, and their control byte is 72. The P-core bytes 54 and 55 must stay 0.
    EXPECT_EQ(SetGroup(plugin, kESelect, kERatio, 1, 30, OPERATION_APPLY).status, STATUS_OK);  // ratio 38
    EXPECT_EQ(SetGroup(plugin, kESelect, kERatio, kCommit, 0, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(OcmrByte(74), 38u);
    EXPECT_EQ(OcmrByte(72), 2u);
    EXPECT_EQ(OcmrByte(55), 0u);
    EXPECT_EQ(OcmrByte(54), 0u);
}

TEST(RatioSave, ARefusedGroupStillSetsSwPatchFlagAsItsPathDoes) {
    PluginProcess plugin;
    // Stages a ratio for saving and raises SwPatchFlag, so there is something for the flag to
    // redirect in the steps below.
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, 25, OPERATION_APPLY).status, STATUS_OK);
    // Immediate with a bad group: refused, and SwPatchFlag back to 0 ...
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 9, 1, OPERATION_IMMEDIATE).status, STATUS_FAILED);
    sim::board().trace().clear();
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    // The MSR is written once even though no immediate ratio was accepted: the commit does not
    // skip the write when nothing is staged for it.
    EXPECT_EQ(MsrWrites(kTurboLimitsMsr).size(), 1u) << "... so the immediate commit goes to the MSR";
    EXPECT_EQ(OcmrByte(55), 0u);

    // A save with a bad group is refused and sets it to 1.
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0x80, 1, OPERATION_APPLY).status, STATUS_FAILED);
    sim::board().trace().clear();
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_TRUE(MsrWrites(kTurboLimitsMsr).empty());
    // The ratio staged at the start is still there: the refused calls and the commit in between
    // did not clear it, so group 0 is written now.
    EXPECT_EQ(OcmrByte(55), 55u);
}

TEST(RatioSave, NeitherBitDoesNothing) {
    PluginProcess plugin;
    sim::board().trace().clear();
    // Without the apply or the immediate bit a valid group and ratio are accepted with STATUS_OK,
    // yet neither this call nor the commit reaches the MSR or sends a mailbox SMI.
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, 25, 0).status, STATUS_OK);
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, 0).status, STATUS_OK);
    EXPECT_TRUE(MsrWrites(kTurboLimitsMsr).empty());
    EXPECT_EQ(readback::MailboxSmis(), 0u);
}

// --- refusals ----------------------------------------------------------------

TEST(RatioSet, AValuePastThePublishedRangeIsRefusedAndNotStaged) {
    PluginProcess plugin;
    const uint32_t count = plugin.info(kPRatio).count;
    const uint64_t before = TurboLimits();
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, count, OPERATION_IMMEDIATE).status, STATUS_OUT_OF_RANGE);
    // The minimum 30 plus 0xFFFFFFFF wraps to 29, so the index itself has to be checked. Both
    // calls use different operations because the range applies to immediate and save staging
    // alike.
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 1, 0xFFFFFFFF, OPERATION_APPLY).status, STATUS_OUT_OF_RANGE);
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    // The commit succeeds and writes the ratios already in force, so the unchanged register proves
    // that neither refused value had been kept.
    EXPECT_EQ(TurboLimits(), before) << "nothing was staged";
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, 0, count - 1, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(SetGroup(plugin, kPSelect, kPRatio, kCommit, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    // The last index, 55, gives 30 + 56 - 1 = 85, the highest ratio the mailbox allows.
    EXPECT_EQ(TurboLimits() & 0xFF, 30u + count - 1);
}

TEST(RatioSet, TheDefaultRatioCannotBeSet) {
    PluginProcess plugin;
    sim::board().trace().clear();
    // The item is refused as a whole, so the operation makes no difference, and the empty trace
    // shows that the refusal comes before any access to the board.
    for (uint32_t op : {0u, OPERATION_APPLY, OPERATION_IMMEDIATE}) {
        ItemStatus s = plugin.set(kDefaultRatio, 3, op);
        EXPECT_EQ(s.status, STATUS_UNSUPPORTED);
    }
    EXPECT_TRUE(sim::board().trace().events().empty());
}

TEST(RatioSet, LogsTheRequestAndTheGroup) {
    PluginProcess plugin;
    // The group is selected before the log position is taken, so the first line found belongs to
    // the ratio set.
    plugin.set(kESelect, 2, 0);
    const size_t from = plugin.debugLines().size();
    plugin.set(kERatio, 5, OPERATION_IMMEDIATE);
    std::vector<std::string> lines = LinesFrom(plugin.debugLines(), from);
    // A minimum, not an exact number: only the first two lines are fixed here, and the indexing
    // below needs them to exist.
    ASSERT_GE(lines.size(), 2u);
    // The item id is printed without its leading zero and the value is the raw index 5, not the
    // ratio 13. Operation 0x2 is the immediate bit.
    EXPECT_EQ(lines[0], "C_TURBO_RATIO_ITEM::SetItem 0x3060015, pStatus->value = 0x5, pStatus->operation = 0x2\r\n");
    EXPECT_EQ(lines[1], "C_TURBO_RATIO_ITEM::SetItem ItemStatus.value = 0x2, SwPatchFlag = 0x0\r\n");
}

}  // namespace
