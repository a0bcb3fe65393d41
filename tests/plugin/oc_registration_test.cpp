// Which overclocking items of group 0x03 the host sees on each processor: an
// item hides itself only where its constructor's probe says it does not
// apply; a locked processor changes descriptors but hides nothing else.
#include <gtest/gtest.h>

#include <set>

#include "tests/plugin/board_readback.h"
#include "tests/plugin/oc_test_support.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace octest;

// Every case walks this whole list, so an item outside it goes unchecked, whether it is shown or
// hidden.
constexpr ItemId kOverclockingItems[] = {0x03010011, 0x03010060, 0x030600F0, 0x030600F5, 0x030600F9,
                                         0x03060013, 0x03060015, 0x030600FD, 0x03060F0A, 0x030D0012,
                                         0x030D0022, 0x030D0026, 0x030D0028};

struct RegistrationCase {
    const char* what;
    json changes;
    // The IDs expected to be registered as internal. Each other ID in kOverclockingItems must be
    // registered normally, so an empty set means that nothing is hidden.
    std::set<ItemId> hidden;
};

class OverclockingRegistration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(OverclockingRegistration, OnlyItemsThatDoNotApplyAreHidden) {
    const RegistrationCase& c = GetParam();
    PluginProcess plugin(c.changes);
    std::vector<std::string> lines = plugin.debugLines();
    for (ItemId id : kOverclockingItems) {
        char text[40];
        const bool hidden = c.hidden.count(id) != 0;
        // The longer text takes 33 characters and a terminator, which fits the 40-byte buffer. The
        // line ending is part of the logged line and has to match.
        snprintf(text, sizeof text, hidden ? "register internal item %08X\r\n" : "register item %08X\r\n", id);
        EXPECT_TRUE(readback::Contains(lines, text)) << c.what << ": " << text;
        // The log line and the host's view must agree: an internal item cannot be found by ID, a
        // normal one can.
        EXPECT_EQ(plugin.find(id) == nullptr, hidden) << c.what << ": " << std::hex << id;
    }
}

// Three cases hide one item each. Programmable ratio limits or turbo being off must not hide
// anything, which is why those two sets are empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverclockingRegistration,
    ::testing::Values(
        RegistrationCase{"default board", json::object(), {}},
        RegistrationCase{"unlocked profile", Profile("cpu-unlocked.json"), {}},
        RegistrationCase{"locked profile: the ring has no ratio overclocking", Profile("cpu-locked.json"),
                         {0x030600FD}},
        RegistrationCase{"ratio limits not programmable", {{"cpu", {{"programmableRatioLimits", false}}}}, {}},
        RegistrationCase{"turbo unavailable", {{"cpu", {{"turboBoost", false}}}}, {}},
        RegistrationCase{"no integrated graphics", Profile("no-integrated-graphics.json"), {0x03010060}},
        RegistrationCase{"no E-core groups",
                         readback::VariableBytes("VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", {{"1", 0}}), {0x030D0026}}));

TEST(OverclockingRegistration, ALockedProcessorDisablesTheRatioItemsWithoutHidingThem) {
    // The flex ratio is given a known value, 40, so that the test can recognise it if it turns up
    // as an item's minimum.
    PluginProcess plugin(Profile("cpu-locked.json", {{"cpu", {{"flexRatio", 40}}}}));
    for (ItemId id : {0x03060013u, 0x03060015u}) {
        // A missing item ends the test here, before its descriptor is asked for.
        ASSERT_NE(plugin.find(id), nullptr);
        ItemInfo info = plugin.info(id);
        EXPECT_EQ(info.flags, ITEM_FLAG_DISABLED) << std::hex << id;
        EXPECT_NE(info.minimum, 40u) << "bit 28 of MSR 0xCE clear: the flex ratio is not the minimum";
    }
}

}  // namespace
