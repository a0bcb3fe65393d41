// The package power items: "PPT Ctrl" at load and on set, "PPT Limit[W]",
// "PPT PS Flag", and the measurement of "PPT Value[W]" from the board's
// energy counter on the board's clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/plugin/power_test_support.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace powertest;

constexpr ItemId kCtrl = 0x0B060080, kLimit = 0x0B060081, kValue = 0x0B060082, kPsFlag = 0x0B060083;
constexpr uint32_t kPowerSavingMode = 0x13;  // AP data byte

// The default board: generation 1, 8 P-cores and 16 E-cores on an unlocked
// processor give an optimize wattage of 70; cTDP limits 125/253 W.
// 8 + 8 cores give 80.
json EightPlusEight() { return ApBytes({{"0x12", 8}}); }

uint64_t Limits() { return PeekMsr(kMsrPowerLimit); }

TEST(PptLoad, ModeStaysOffAndLimitsUntouchedByDefault) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.info(kCtrl).flags & ITEM_FLAG_DISABLED, 0u);
    EXPECT_EQ(plugin.get(kCtrl).value, 0u);
    EXPECT_EQ(ApData(kPowerSavingMode), 0u);
    EXPECT_TRUE(MsrWrites(kMsrPowerLimit).empty());
    std::vector<std::string> lines = plugin.debugLines();
    auto at = std::find(lines.begin(), lines.end(), "to initialize item 0B060080\r\n");
    ASSERT_GE(lines.end() - at, 9);
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 9),
              (std::vector<std::string>{"CtdpPowerLimit1:125\r\n", "CtdpPowerLimit2:253\r\n", "CpuGeneration:1\r\n",
                                        "NumberOfSupportedCores:8\r\n", "NumberOfSupportedAtomCores:16\r\n",
                                        "GetCtdpOptimizeValue:70\r\n", "PowerSavingMode:0\r\n",
                                        "register item 0B060080\r\n"}));
}

TEST(PptLoad, StoredModeOnPinsBothLimitsToTheOptimizeWattage) {
    PluginProcess plugin(Merged({ApBytes({{"0x13", 1}}), EightPlusEight()}));
    EXPECT_EQ(plugin.get(kCtrl).value, 1u);
    EXPECT_EQ(ApData(kPowerSavingMode), 1u);
    EXPECT_EQ(Pl1Field(Limits()), 80u * 8);
    EXPECT_EQ(Pl2Field(Limits()), 80u * 8);
    EXPECT_EQ(plugin.get(kPsFlag).value, 1u);
}

TEST(PptLoad, ModeIsForcedOffWithoutOptimizeValueOrWithASettingWord) {
    struct Case {
        const char* what;
        json changes;
        bool disabled;
    };
    const Case cases[] = {
        {"generation 3: no optimize value", ApBytes({{"0x10", 3}}), true},
        {"no table entry for 4 + 4 cores", ApBytes({{"0x11", 4}, {"0x12", 4}}), true},
        {"PL1 setting word", OcmrBytes({{"0x3F1", [] { return json::array({0x10, 0}); }()}}), false},
        {"PL2 setting word", OcmrBytes({{"0x3F6", 1}}), false},  // high byte of the word at 0x3F5
    };
    for (const Case& c : cases) {
        PluginProcess plugin(Merged({ApBytes({{"0x13", 1}}), c.changes}));
        EXPECT_EQ(ApData(kPowerSavingMode), 0u) << c.what;
        EXPECT_EQ(plugin.get(kCtrl).value, 0u) << c.what;
        EXPECT_EQ(plugin.info(kCtrl).flags & ITEM_FLAG_DISABLED, c.disabled ? ITEM_FLAG_DISABLED : 0u) << c.what;
        EXPECT_TRUE(MsrWrites(kMsrPowerLimit).empty()) << c.what;  // limits as the firmware left them
    }
}

TEST(PptCtrl, SetOnePinsTheLimitsZeroRestoresTheDefaultsTwoOnlyStores) {
    PluginProcess plugin(EightPlusEight());
    EXPECT_EQ(plugin.set(kCtrl, 1, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(ApData(kPowerSavingMode), 1u);
    EXPECT_EQ(Pl1Field(Limits()), 80u * 8);
    EXPECT_EQ(Pl2Field(Limits()), 80u * 8);
    EXPECT_EQ(plugin.get(kCtrl).value, 1u);

    EXPECT_EQ(plugin.set(kCtrl, 0, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(ApData(kPowerSavingMode), 0u);
    EXPECT_EQ(Pl1Field(Limits()), 125u * 8);
    EXPECT_EQ(Pl2Field(Limits()), 253u * 8);

    const uint64_t before = Limits();
    const size_t writes = MsrWrites(kMsrPowerLimit).size();
    EXPECT_EQ(plugin.set(kCtrl, 0x102, OPERATION_APPLY).status, STATUS_OK);  // low byte: 2
    EXPECT_EQ(ApData(kPowerSavingMode), 2u);
    EXPECT_EQ(plugin.get(kCtrl).value, 2u);
    EXPECT_EQ(Limits(), before);
    EXPECT_EQ(MsrWrites(kMsrPowerLimit).size(), writes);
}

TEST(PptCtrl, OptimizeWattageIsClampedToThePackageRange) {
    // A package whose minimum is above the optimize wattage.
    PluginProcess plugin(Merged({EightPlusEight(), Power({{"minimumWatts", 90}})}));
    plugin.set(kCtrl, 1, OPERATION_APPLY);
    EXPECT_EQ(Pl1Field(Limits()), 90u * 8);
    EXPECT_EQ(Pl2Field(Limits()), 90u * 8);
}

TEST(PptLimit, SetWritesBothLimitsGetReportsPl2) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.set(kLimit, 95, 0).status, STATUS_OK);
    EXPECT_EQ(Pl1Field(Limits()), 95u * 8);
    EXPECT_EQ(Pl2Field(Limits()), 95u * 8);
    EXPECT_EQ(Limits() & (1ull << 15 | 1ull << 47), 1ull << 15 | 1ull << 47);

    // Only PL2 is reported.
    ASSERT_TRUE(sim::board().msrs().write(kMsrPowerLimit, (Limits() & ~0x7FFFull) | 40 * 8));
    ItemStatus got = plugin.get(kLimit);
    EXPECT_EQ(got.status, STATUS_OK);
    EXPECT_EQ(got.value, 95u);
    EXPECT_EQ(plugin.debugLines().back(), "Get item PL2[W]:95\r\n");

    plugin.set(kLimit, 0, 0);  // the cTDP defaults
    EXPECT_EQ(Pl1Field(Limits()), 125u * 8);
    EXPECT_EQ(Pl2Field(Limits()), 253u * 8);
    EXPECT_EQ(plugin.get(kLimit).value, 253u);
}

TEST(PptLimit, LockedRegisterKeepsTheLimitsAsTheyWere) {
    PluginProcess plugin(Merged({EightPlusEight(), Power({{"limitsLocked", true}})}));
    const uint64_t before = Limits();
    EXPECT_EQ(plugin.set(kLimit, 95, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(plugin.set(kCtrl, 1, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(Limits(), before);
    EXPECT_EQ(plugin.get(kLimit).value, 253u);
    EXPECT_EQ(plugin.get(kPsFlag).value, 1u);  // still the defaults
}

TEST(PptPsFlag, MatchesThePowerSavingOrTheDefaultLimits) {
    struct Case {
        const char* what;
        json settings;        // OCMR setting words
        uint32_t pl1, pl2;    // W in force
        uint32_t flag;
    };
    const Case cases[] = {
        {"defaults, no setting words", json::object(), 125, 253, 1},
        {"optimize limits", json::object(), 80, 80, 1},
        {"optimize limits despite setting words", OcmrBytes({{"0x3F1", 5}, {"0x3F5", 5}}), 80, 80, 1},
        {"defaults but the user set PL1", OcmrBytes({{"0x3F1", 5}}), 125, 253, 0},
        {"defaults but the user set PL2", OcmrBytes({{"0x3F5", 5}}), 125, 253, 0},
        {"PL1 default, PL2 neither", json::object(), 125, 200, 0},
        {"PL1 optimize, PL2 default", json::object(), 80, 253, 1},
    };
    for (const Case& c : cases) {
        PluginProcess plugin(Merged({EightPlusEight(), c.settings}));
        ASSERT_TRUE(sim::board().msrs().write(kMsrPowerLimit, c.pl1 * 8 | 1ull << 15 | uint64_t(c.pl2 * 8) << 32 | 1ull << 47));
        size_t before = plugin.debugLines().size();
        ItemStatus got = plugin.get(kPsFlag);
        EXPECT_EQ(got.status, STATUS_OK) << c.what;
        EXPECT_EQ(got.value, c.flag) << c.what;
        std::vector<std::string> lines = Lines(plugin.debugLines(), before);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "PP1[W]:" + std::to_string(c.pl1) + "\r\n"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "PP2[W]:" + std::to_string(c.pl2) + "\r\n"), lines.end());
    }
}

// --- the measurement ---

uint64_t Now() { return sim::board().clock().now_ms(); }

// The number of the last debug line that starts with prefix (printed as a
// signed 32-bit decimal).
uint32_t LineValue(const std::vector<std::string>& lines, const std::string& prefix) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind(prefix, 0) == 0) return uint32_t(std::stol(it->substr(prefix.size())));
    ADD_FAILURE() << "no line " << prefix;
    return 0;
}

TEST(PptValue, FirstGetWaitsOneSecondOfBoardTime) {
    PluginProcess plugin(Power({{"loadWatts", 50}}));  // energy unit 1/16384 J
    const uint64_t start = Now();
    size_t before = plugin.debugLines().size();
    ItemStatus got = plugin.get(kValue);
    EXPECT_EQ(got.status, STATUS_OK);
    EXPECT_EQ(got.value, 500u);  // 16384 * 50 units in 1000 ms: 50.0 W
    EXPECT_EQ(Now() - start, 1000u + 1);  // Sleep(1000) and one tick-count read
    std::vector<std::string> lines = Lines(plugin.debugLines(), before);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("MsrValue1:", 0), 0u);
    EXPECT_EQ(lines[1].rfind("MsrValue2:", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"EnergyInterval:819200\r\n", "PowerUnit:16384\r\n", "EnergyInterval2:8192000\r\n",
                                        "EnergyInterval3:500\r\n", "Get item PPT Value[W]:500\r\n"}));
}

TEST(PptValue, LaterGetsMeasureTheIntervalSinceThePreviousOneWithoutWaiting) {
    PluginProcess plugin(Power({{"loadWatts", 50}}));
    plugin.get(kValue);
    sim::Board& board = sim::board();
    // Each get reads the counter, then the tick count (which moves the clock
    // on by 1 ms): 1999 ms more make an interval of 2000 ms. A new load
    // shows fully in the second interval after it (the first one still has
    // a millisecond of the old load).
    for (uint32_t watts : {30u, 100u, 300u, 0u}) {
        board.packagePower().setLoadWatts(watts);
        for (int i = 0; i < 2; ++i) {
            board.clock().advance(1999);
            const uint64_t start = Now();
            uint32_t value = plugin.get(kValue).value;
            EXPECT_EQ(Now() - start, 1u);  // the tick-count read, no wait
            if (i == 1) {
                EXPECT_EQ(value, std::min(watts, 125u) * 10) << watts;  // held under PL1 = 125 W
            }
        }
    }
}

TEST(PptValue, WrappedCounterStillGivesThePowerOfTheInterval) {
    // Wraps inside the first measurement...
    {
        PluginProcess plugin(Power({{"loadWatts", 50}, {"energyCounter", "0xFFFF0000"}}));
        EXPECT_EQ(plugin.get(kValue).value, 500u);
        std::vector<std::string> lines = plugin.debugLines();
        EXPECT_GT(LineValue(lines, "MsrValue1:"), LineValue(lines, "MsrValue2:"));  // it did wrap
    }
    // ... and between two gets.
    PluginProcess plugin(Power({{"loadWatts", 100}, {"energyCounter", "0x80000000"}}));
    plugin.get(kValue);
    uint32_t counter = uint32_t(PeekMsr(kMsrEnergy));
    // 1638400 units per second: run on past the wrap, for a whole number of
    // half seconds (the interval includes the 1 ms of the last tick read).
    sim::board().clock().advance((uint64_t(0xFFFFFFFFu - counter) / 1638400 + 1) * 1000 + 499);
    ItemStatus got = plugin.get(kValue);
    EXPECT_LT(uint32_t(PeekMsr(kMsrEnergy)), counter);  // it did wrap
    EXPECT_EQ(got.value, 1000u);
}

TEST(PptValue, TwoGetsInTheSameTickReturnThePreviousValue) {
    PluginProcess plugin(Power({{"loadWatts", 50}}));
    EXPECT_EQ(plugin.get(kValue).value, 500u);
    const uint32_t previousReading = LineValue(plugin.debugLines(), "MsrValue2:");
    // The 32-bit tick count comes round to the same value 2^32 ms later.
    sim::board().packagePower().setLoadWatts(90);
    sim::board().clock().advance((1ull << 32) - 1);
    size_t before = plugin.debugLines().size();
    EXPECT_EQ(plugin.get(kValue).value, 500u);
    std::vector<std::string> lines = Lines(plugin.debugLines(), before);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "DelayTime:0\r\n");  // no energy interval is taken

    // Nothing was updated: the next get still measures from the first reading.
    sim::board().clock().advance(100);
    before = plugin.debugLines().size();
    plugin.get(kValue);
    lines = Lines(plugin.debugLines(), before);
    EXPECT_EQ(LineValue(lines, "PrevData:"), previousReading);
}

TEST(PptValue, UnusableEnergyUnitReportsZero) {
    for (uint32_t e : {0u, 16u}) {
        PluginProcess plugin(Power({{"loadWatts", 50}, {"energyUnit", e}}));
        size_t before = plugin.debugLines().size();
        ItemStatus got = plugin.get(kValue);
        EXPECT_EQ(got.status, STATUS_OK);
        EXPECT_EQ(got.value, 0u) << "e " << e;
        for (const std::string& l : Lines(plugin.debugLines(), before)) EXPECT_NE(l.rfind("PowerUnit:", 0), 0u);
    }
}

TEST(PptValue, CounterAtZeroDoesNotRepeatTheOneSecondWait) {
    // An idle package whose counter reads 0: the second get must still not
    // wait, however the readings look.
    PluginProcess plugin(Power({{"loadWatts", 0}, {"energyCounter", 0}}));
    EXPECT_EQ(plugin.get(kValue).value, 0u);
    const uint64_t start = Now();
    EXPECT_EQ(plugin.get(kValue).value, 0u);
    EXPECT_EQ(Now() - start, 1u);
}

TEST(PptValue, SetsDoNothing) {
    PluginProcess plugin(Power({{"loadWatts", 50}}));
    const uint64_t limits = Limits();
    const size_t smis = sim::board().trace().events().size();
    EXPECT_EQ(plugin.set(kValue, 123, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(plugin.set(kPsFlag, 1, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(Limits(), limits);
    EXPECT_EQ(sim::board().trace().events().size(), smis);
}

}  // namespace
