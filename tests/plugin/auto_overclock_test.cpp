// Group 0x09: "Customized ratio setting" and "Zeno Overclocking" over the
// overclocking settings variable, as the host sees them and as the variable
// ends up.
#include <gtest/gtest.h>

#include "tests/plugin/board_readback.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace readback;

// Checks two overclocking items from both sides: what the plug-in answers to info, get and set,
// and which byte of the settings variable then holds the result. A PluginProcess is built first,
// optionally from a profile that presets bytes, because the read-back helpers look at the global
// simulated board. Counting mailbox SMIs after clearing the trace shows whether a request reached
// the firmware at all, which the returned status alone cannot show.
constexpr ItemId kCustomRatio = 0x09060001;
constexpr ItemId kZeno = 0x09080000;

uint32_t OcmrByte(uint32_t offset) { return Field(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, offset); }

// The trace is cleared after info, so the single SMI belongs to the two gets: the first reads the
// byte, the second does not read it again. The answer stays 2 even for a stored 7.
TEST(CustomizedRatio, AlwaysReportsTwoButReadsTheByteOnce) {
    for (uint32_t stored : {0u, 2u, 7u, 0xFFu}) {
        PluginProcess plugin(VariableBytes("VARSTORE_OCMR_SETTINGS_NAME", {{"0x36", stored}}));
        ItemInfo info = plugin.info(kCustomRatio);
        EXPECT_EQ(info.flags, ITEM_FLAG_DISABLED);
        EXPECT_EQ(info.count, 4u);
        sim::board().trace().clear();
        for (int round = 0; round < 2; ++round) {
            ItemStatus s = plugin.get(kCustomRatio);
            EXPECT_EQ(s.status, STATUS_OK) << "stored " << stored;  // never with STATUS_DEFAULT
            EXPECT_EQ(s.value, 2u) << "stored " << stored;
        }
        EXPECT_EQ(MailboxSmis(), 1u);
    }
}

// The preset 9 makes an unwanted write visible. Bytes 0x35 and 0x37 must stay 0, which shows that
// the store is one byte wide.
TEST(CustomizedRatio, SetOf255IsIgnoredOthersAreStoredWhenApplied) {
    PluginProcess plugin(VariableBytes("VARSTORE_OCMR_SETTINGS_NAME", {{"0x36", 9}}));
    sim::board().trace().clear();
    EXPECT_EQ(plugin.set(kCustomRatio, 255, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(MailboxSmis(), 0u);
    EXPECT_EQ(OcmrByte(0x36), 9u);

    EXPECT_EQ(plugin.set(kCustomRatio, 1, 0).status, STATUS_OK);
    EXPECT_EQ(MailboxSmis(), 0u);
    EXPECT_EQ(OcmrByte(0x36), 9u);

    EXPECT_EQ(plugin.set(kCustomRatio, 1, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(OcmrByte(0x36), 1u);
    EXPECT_EQ(OcmrByte(0x35), 0u);
    EXPECT_EQ(OcmrByte(0x37), 0u);
    EXPECT_EQ(plugin.get(kCustomRatio).value, 2u);
}

// An internal item is registered but cannot be found by the host; finding Zeno shows the rest of
// the group survives.
TEST(CustomizedRatio, IsInternalWhenTheRatioLimitsAreNotProgrammable) {
    PluginProcess plugin(json{{"cpu", {{"programmableRatioLimits", false}}}});
    EXPECT_EQ(plugin.find(kCustomRatio), nullptr);
    EXPECT_TRUE(Contains(plugin.debugLines(), "register internal item 09060001\r\n"));
    EXPECT_NE(plugin.find(kZeno), nullptr);
}

TEST(ZenoOverclocking, DescriptorHasSixOptionsTwoOfThemWithoutLabel) {
    PluginProcess plugin;
    ItemInfo info = plugin.info(kZeno);
    EXPECT_STREQ(info.label, "Zeno Overclocking");
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.defaultValue, 0u);
    ASSERT_EQ(info.count, 6u);
    ASSERT_NE(info.options, nullptr);
    const char* want[] = {"Auto", "Manual", nullptr, "Profile", nullptr, "Memory EPP"};
    for (int i = 0; i < 6; ++i) {
        if (want[i]) EXPECT_STREQ(info.options[i], want[i]);
        else EXPECT_EQ(info.options[i], nullptr) << i;
    }
}

TEST(ZenoOverclocking, StoredModeIsReportedWithoutStatusDefault) {
    for (uint32_t stored : {0u, 1u, 5u}) {
        PluginProcess plugin(VariableBytes("VARSTORE_OCMR_SETTINGS_NAME", {{"0", stored}}));
        ItemStatus s = plugin.get(kZeno);
        EXPECT_EQ(s.status, STATUS_OK) << stored;  // 0 equals defaultValue, still not 0x21
        EXPECT_EQ(s.value, stored);
    }
}

// Mode 0 comes last, so the unapplied set of 3 is checked against a known 0.
TEST(ZenoOverclocking, UnlabelledModesAreStoredLikeAnyOther) {
    PluginProcess plugin;
    for (uint32_t mode : {2u, 4u, 0u}) {
        EXPECT_EQ(plugin.set(kZeno, mode, OPERATION_APPLY).status, STATUS_OK);
        EXPECT_EQ(OcmrByte(0), mode);
        ItemStatus s = plugin.get(kZeno);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, mode);
    }
    EXPECT_EQ(plugin.set(kZeno, 3, 0).status, STATUS_OK);  // not applied: nothing changes
    EXPECT_EQ(OcmrByte(0), 0u);
    EXPECT_EQ(plugin.get(kZeno).value, 0u);
}

}  // namespace
