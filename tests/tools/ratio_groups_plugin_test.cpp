// torvik's core-group protocol over the real plug-in: one set picks the
// group, stages the ratio and commits it, into the ratio MSR at once or into
// the firmware's settings for the next boot.
#include <gtest/gtest.h>

#include "sim/board.h"
#include "tests/support/plugin_process.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/ratio_groups.h"

namespace {

using namespace torvik;

constexpr ItemId kPRatio = 0x03060013, kERatio = 0x03060015, kFastBoot = 0x10080003;
const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");

// Reads one byte of the saved settings; v starts at 0, so that is the answer if readField doesn't
// write it.
uint8_t Ocmr(uint32_t offset) {
    uint32_t v = 0;
    sim::board().variables().readField(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, offset, 1, v);
    return uint8_t(v);
}
// The MSR packs eight groups at one byte each, group 0 lowest: group 2 is bits 16 to 23.
uint8_t RatioByte(uint32_t msr, unsigned group) { return uint8_t(sim::board().cpu().readMsr(msr).value() >> (8 * group)); }

// A missing ID fails the test but doesn't end it, and the first item stands in because a reference
// must be returned. The list must not be empty.
const HostItem& Item(const std::vector<HostItem>& items, ItemId id) {
    for (const HostItem& i : items)
        if (i.info.id == id) return i;
    ADD_FAILURE() << std::hex << id << " not registered";
    return items.front();
}

TEST(RatioGroups, OneSetStagesAndCommitsAGroupAtOnceOrForTheNextBoot) {
    struct Case {
        const char* what;
        ItemId ratio;
        uint32_t msr, control;
        unsigned group;
        uint32_t value, operation;
        // The value set is an offset from the minimum: 30 + 34 = 64 for a P-core group, 8 + 40 =
        // 48 for an E-core group.
        uint8_t ratioAfter;  // of the group (minimum 30 for P-cores, 8 for E-cores)
        // Whether the MSR changes at once or keeps its old byte until the reboot.
        bool live;
    };
    const Case cases[] = {
        {"P-core group 2 now", kPRatio, 0x1AD, 54, 2, 30, OPERATION_IMMEDIATE, 60, true},
        {"P-core group 0 at the next boot", kPRatio, 0x1AD, 54, 0, 34, OPERATION_APPLY, 64, false},
        {"E-core group 5 now", kERatio, 0x650, 72, 5, 40, OPERATION_IMMEDIATE, 48, true},
        {"E-core group 7 at the next boot", kERatio, 0x650, 72, 7, 38, OPERATION_APPLY, 46, false},
    };
    for (const Case& c : cases) {
        PluginProcess plugin;
        std::vector<HostItem> items = RegisteredItems();
        // Taken before the set, so that a deferred case can show the MSR byte unchanged.
        const uint8_t before = RatioByte(c.msr, c.group);
        std::string error;
        std::optional<ItemStatus> s = SetGroupRatio(items, Item(items, c.ratio), c.group, c.value, c.operation, error);
        ASSERT_TRUE(s) << c.what << ": " << error;
        EXPECT_EQ(s->status, STATUS_OK) << c.what;
        EXPECT_EQ(RatioByte(c.msr, c.group), c.live ? c.ratioAfter : before) << c.what;
        if (!c.live) {
            // The eight ratio bytes follow the control byte: with control at 54, group 0 is at 55;
            // with control at 72, group 7 is at 80.
            const uint32_t ratios = c.control + 1;
            EXPECT_EQ(Ocmr(ratios + c.group), c.ratioAfter) << c.what << ": the saved ratio";
            EXPECT_EQ(Ocmr(c.control), 2) << c.what << ": the control byte";
            // The MSR byte must still be the old one up to here; the reboot is what carries the
            // saved ratio into it.
            sim::board().reboot();
            EXPECT_EQ(RatioByte(c.msr, c.group), c.ratioAfter) << c.what << ": after the boot";
        }
        // A get of the group reads it back.
        ASSERT_TRUE(SelectGroup(items, Item(items, c.ratio), c.group, error)) << error;
        EXPECT_EQ(plugin.get(c.ratio).value, c.value) << c.what;
    }
}

// Both refusals must come before anything is staged or committed, which the MSR and the saved
// control byte show at the end.
TEST(RatioGroups, AnItemWithoutGroupsOrAGroupPast7IsRefused) {
    PluginProcess plugin;
    std::vector<HostItem> items = RegisteredItems();
    std::string error;
    EXPECT_FALSE(SetGroupRatio(items, Item(items, kFastBoot), 0, 1, OPERATION_APPLY, error));
    EXPECT_EQ(error, "\"Fast Boot\" has no core groups");
    EXPECT_FALSE(SetGroupRatio(items, Item(items, kPRatio), 8, 30, OPERATION_IMMEDIATE, error));
    EXPECT_EQ(error, "group 8 (expected 0-7)");
    // From the low byte up, groups 0 and 1 hold 0x3A, ratio 58, and the other six 0x37, ratio 55.
    EXPECT_EQ(sim::board().cpu().readMsr(0x1AD).value(), 0x3737373737373A3Au) << "nothing set";
    EXPECT_EQ(Ocmr(54), 0);
}

}  // namespace
