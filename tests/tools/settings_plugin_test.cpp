// torvik load over the real plug-in and the virtual board, in one host
// process: hardware-backed and variable-backed settings come back to the
// file's values, and a set the board refuses undoes the ones before it.
#include <gtest/gtest.h>

#include "sim/board.h"
#include "tests/support/plugin_process.h"
#include "tools/torvik/settings.h"

namespace {

using namespace torvik;
using nlohmann::json;

const sim::Guid kCpuSetupGuid = *sim::Guid::parse("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32");
const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

uint32_t Field(const char16_t* name, const sim::Guid& guid, uint32_t offset) {
    uint32_t v = 0xBAD;
    EXPECT_EQ(sim::board().variables().readField(name, guid, offset, 1, v), sim::FieldResult::Ok);
    return v;
}

ItemStatus Set(const PluginProcess& plugin, ItemId id, uint32_t value) {
    return plugin.set(id, value, OPERATION_APPLY | OPERATION_IMMEDIATE);
}

constexpr ItemId kCacheRatio = 0x030600FD, kSpeedStep = 0x0B070060, kFastBoot = 0x10080003, kLedS0 = 0x13060040;

TEST(SettingsOnTheBoard, LoadBringsEveryKindOfSettingBack) {
    PluginProcess plugin;
    json file = json::parse(SaveSettings(RegisteredItems()).dump());
    const uint32_t ratio = plugin.get(kCacheRatio).value;
    ASSERT_EQ(Set(plugin, kCacheRatio, ratio - 2).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kSpeedStep, 0).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kFastBoot, 1).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kLedS0, 0).status, STATUS_OK);

    LoadResult r = LoadSettings(RegisteredItems(), file, false);
    ASSERT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(plugin.get(kCacheRatio).value, ratio);
    EXPECT_EQ(Field(u"CpuSetup", kCpuSetupGuid, 0x0A), 1u);
    EXPECT_EQ(Field(u"Setup", kSetupGuid, 2), 0u);
    EXPECT_EQ(Field(u"SetupLedData", kSetupGuid, 3), 0u);  // mode 0 again: on, the second bit carried along
    EXPECT_EQ(r.lines.back(), "loaded: 4 item(s) changed");
}

TEST(SettingsOnTheBoard, ASetTheBoardRefusesUndoesTheEarlierOnes) {
    PluginProcess plugin;
    json file = json::parse(SaveSettings(RegisteredItems()).dump());
    ASSERT_EQ(Set(plugin, kSpeedStep, 0).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kFastBoot, 1).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kLedS0, 0).status, STATUS_OK);
    // The firmware keeps the global lock: the LED switch cannot be set.
    sim::board().faults().holdGlobalLock(std::nullopt);

    LoadResult r = LoadSettings(RegisteredItems(), file, false);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.changed);
    std::vector<std::string> tail(r.lines.end() - 4, r.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"failed: 13060040 RGB LED S0 Switch: the set answered FAILED",
                                              "set back 10080003 Fast Boot to 0x1",
                                              "set back 0B070060 Intel(R) SpeedStep(tm) to 0x0",
                                              "the board is as it was before the load"}));
    EXPECT_EQ(Field(u"CpuSetup", kCpuSetupGuid, 0x0A), 0u);
    EXPECT_EQ(Field(u"Setup", kSetupGuid, 2), 1u);
    EXPECT_EQ(Field(u"SetupLedData", kSetupGuid, 3), 3u);  // off, as the set before the load left it
}

}  // namespace
