// "Takes effect at the next boot", end to end: an applied set through the
// plug-in stores a field, the hardware keeps its value until the board
// reboots, and after the boot a new host process reads the stored value
// from the hardware. Settings that act at once and are stored too survive
// the reset of the volatile state.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/board.h"
#include "tests/support/plugin_process.h"

namespace {

using nlohmann::json;

constexpr ItemId kPSelect = 0x030600F0, kPRatio = 0x03060013;
constexpr ItemId kGraphics = 0x03010060, kDram = 0x0302001B, kSpeedStep = 0x0B070060, kSysFan = 0x04070070;
constexpr ItemId kSysSwitch = 0x040D007D, kSysPwmDc = 0x04070078, kLedS0 = 0x13060040, kEnterSetup = 0x10070002;
constexpr ItemId kFastBoot = 0x10080003, kCacheRatio = 0x030600FD, kWatchdog = 0x11060007;

sim::Board& B() { return sim::board(); }
uint64_t Msr(uint32_t index) { return B().cpu().readMsr(index).value(); }

struct NextBootCase {
    const char* what;
    std::function<void(const PluginProcess&)> set;     // through the plug-in, applied
    std::function<bool()> live;                        // the hardware holds the stored setting
    bool liveAtOnce;                                   // the set also acts at once
    std::function<uint32_t(const PluginProcess&)> get;  // what the next host process reads
    uint32_t expected;
};

class NextBoot : public ::testing::TestWithParam<NextBootCase> {};

TEST_P(NextBoot, AnAppliedSetIsInForceAfterTheReboot) {
    const NextBootCase& c = GetParam();
    {
        PluginProcess plugin;
        c.set(plugin);
        EXPECT_EQ(c.live(), c.liveAtOnce) << c.what << ": before the reboot";
    }
    const sim::BootRecord& r = B().reboot();
    EXPECT_TRUE(r.refused.empty()) << c.what << ": " << (r.refused.empty() ? "" : r.refused.front());
    EXPECT_TRUE(c.live()) << c.what << ": after the reboot";
    PluginProcess next{PluginProcess::SameBoard{}};
    EXPECT_EQ(c.get(next), c.expected) << c.what << ": read by the next host process";
}

uint32_t Get(const PluginProcess& p, ItemId id) { return p.get(id).value; }

INSTANTIATE_TEST_SUITE_P(
    Items, NextBoot,
    ::testing::Values(
        // Group 0's ratio 64 (index 34 above the minimum 30), saved and committed.
        NextBootCase{"Performance Core Ratio",
                     [](const PluginProcess& p) {
                         p.set(kPSelect, 0, 0);
                         p.set(kPRatio, 34, OPERATION_APPLY);
                         p.set(kPSelect, 0xFF, 0);
                         p.set(kPRatio, 0, OPERATION_APPLY);
                     },
                     [] { return (Msr(0x1AD) & 0xFF) == 64; }, false,
                     [](const PluginProcess& p) {
                         p.set(kPSelect, 0, 0);
                         return Get(p, kPRatio);
                     },
                     34},
        NextBootCase{"CPU Graphics Frequency 40, stored and set at once",
                     [](const PluginProcess& p) { p.set(kGraphics, 39, OPERATION_APPLY); },
                     [] { return B().cpu().ocMailbox().domain(1).maxOcRatio == 40; }, true,
                     [](const PluginProcess& p) { return Get(p, kGraphics); }, 39},
        NextBootCase{"DRAM Voltage index 50", [](const PluginProcess& p) { p.set(kDram, 50, OPERATION_APPLY); },
                     [] { return B().railController().reg(0x03) == 10; }, false,
                     [](const PluginProcess& p) { return Get(p, kDram); }, 50},
        NextBootCase{"Intel(R) SpeedStep(tm) off", [](const PluginProcess& p) { p.set(kSpeedStep, 0, OPERATION_APPLY); },
                     [] { return !(Msr(0x1A0) & 1ull << 16); }, false,
                     [](const PluginProcess& p) { return Get(p, kSpeedStep); }, 0},
        NextBootCase{"SYS Fan in DC mode: the switch's sense reads DC",
                     [](const PluginProcess& p) { p.set(kSysFan, 1, OPERATION_APPLY); },
                     [] { return !B().fanHeaders().drivesPwm(sim::SioReading::Chassis1Fan); }, false,
                     [](const PluginProcess& p) { return Get(p, kSysSwitch) * 10 + Get(p, kSysPwmDc); }, 0 * 10 + 1},
        NextBootCase{"RGB LED S0 off", [](const PluginProcess& p) { p.set(kLedS0, 0, 0); },
                     [] { return B().superio().configRegister(0x12, 0xF0) == 0x00; }, false,
                     [](const PluginProcess& p) { return Get(p, kLedS0); }, 0}));

TEST(NextBoot, EnterBiosSettingStopsTheNextBootInSetupOnce) {
    {
        PluginProcess plugin;
        ASSERT_EQ(plugin.set(kEnterSetup, 0, 0).status, STATUS_OK);
    }
    EXPECT_TRUE(B().reboot().stoppedInSetup);
    EXPECT_FALSE(B().reboot().stoppedInSetup);
}

TEST(NextBoot, FastBootShortensTheNextPost) {
    {
        PluginProcess plugin;
        EXPECT_FALSE(B().reboot().fastBoot);
        ASSERT_EQ(plugin.set(kFastBoot, 1, OPERATION_APPLY).status, STATUS_OK);
    }
    const sim::BootRecord& r = B().reboot();
    EXPECT_TRUE(r.fastBoot);
    EXPECT_LT(r.endMs - r.startMs, 2000u);
}

// A cache ratio set at once is volatile: a watchdog timeout resets the
// board, and it is back to the processor's own.
TEST(NextBoot, AWatchdogTimeoutThroughThePlugInResetsTheVolatileSettings) {
    {
        PluginProcess plugin;
        ASSERT_EQ(plugin.set(kCacheRatio, 32, 0).status, STATUS_OK);  // ratio 40
        ASSERT_EQ(Msr(0x620) & 0x7F, 40u);
        ASSERT_EQ(plugin.set(kWatchdog, 0x103, 0).status, STATUS_OK);  // 3 s
        sim::board().clock().advance(2900);
        EXPECT_FALSE(B().lastBoot());
    }
    sim::board().clock().advance(600);
    ASSERT_TRUE(B().lastBoot());
    EXPECT_EQ(B().lastBoot()->cause, sim::ResetCause::Watchdog);
    EXPECT_EQ(Msr(0x620), 0x0832u);
    PluginProcess next{PluginProcess::SameBoard{}};
    EXPECT_EQ(next.get(kCacheRatio).value, 0x32u - 8);
}

}  // namespace
