// Package power limits in watts over the board's RAPL registers: the read
// arithmetic and its messages, the clamped write, an unusable power unit, a
// locked register, and the cTDP optimize tables.
#include <gtest/gtest.h>

#include "plugin/platform/power_limits.h"
#include "tests/plugin/power_test_support.h"

namespace {

using namespace powertest;

constexpr uint64_t kPl1Enable = 1ull << 15, kPl2Enable = 1ull << 47;

void SetLimitRegister(uint64_t value) {
    ASSERT_TRUE(sim::board().msrs().write(kMsrPowerLimit, value));
    sim::board().trace().clear();
    sim::clearDebugLines();
}

TEST(PackagePowerLimits, ReadGivesWholeWattsOfBothLimits) {
    sim::resetBoard();  // power unit 1/8 W
    SetLimitRegister(0x3E8 | kPl1Enable | uint64_t(0x4E2) << 32 | kPl2Enable);
    uint32_t pl1 = 7, pl2 = 7;
    ReadPackagePowerLimits(pl1, pl2);
    EXPECT_EQ(pl1, 125u);
    EXPECT_EQ(pl2, 156u);  // 1250 / 8, truncated
    EXPECT_EQ(sim::debugLines(), (std::vector<std::string>{"PowerUnit1:3\r\n", "PowerUnit2:8\r\n",
                                                           "PowerLimitInteger1:1000\r\n", "PowerLimitInteger2:125\r\n",
                                                           "PowerLimitInteger3:1250\r\n", "PowerLimitInteger4:156\r\n"}));
}

TEST(PackagePowerLimits, UnusablePowerUnitReadsZeroWithoutTouchingTheLimits) {
    struct Case {
        uint32_t u, watts;  // the limits in force; power fields fit 15 bits at 1/2^u W
    };
    for (Case c : {Case{0, 100}, Case{8, 100}, Case{15, 0}}) {
        const uint32_t u = c.u;
        sim::resetBoard(Power({{"powerUnit", u}, {"thermalSpecWatts", 0}, {"minimumWatts", 0}, {"maximumWatts", 0},
                               {"pl1Watts", c.watts}, {"pl2Watts", c.watts}}));
        sim::board().trace().clear();
        uint32_t pl1 = 7, pl2 = 7;
        ReadPackagePowerLimits(pl1, pl2);
        EXPECT_EQ(pl1, 0u) << "u " << u;
        EXPECT_EQ(pl2, 0u) << "u " << u;
        for (const sim::TraceEvent& e : sim::board().trace().events())
            EXPECT_NE(e.address, kMsrPowerLimit) << "u " << u;
    }
}

struct WriteCase {
    const char* what;
    uint32_t minimumWatts, maximumWatts;  // 1/8 W units in the register
    uint32_t pl1, pl2;                    // W asked for
    uint32_t pl1Field, pl2Field;          // units written
};

class PackagePowerWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PackagePowerWrite, ClampsBothLimitsAndSetsTheirEnables) {
    const WriteCase& c = GetParam();
    sim::resetBoard(Power({{"minimumWatts", c.minimumWatts}, {"maximumWatts", c.maximumWatts}}));
    // Time windows, clamp bits and an odd PL1 bit pattern the write must keep
    // only where it owns no field.
    const uint64_t windowsAndClamps = 0x6Full << 17 | 1ull << 16 | 0x21ull << 49 | 1ull << 48;
    SetLimitRegister(windowsAndClamps | 0x1234);
    WritePackagePowerLimits(c.pl1, c.pl2);
    std::vector<uint64_t> writes = MsrWrites(kMsrPowerLimit);
    ASSERT_EQ(writes.size(), 1u) << c.what;
    EXPECT_EQ(writes[0], windowsAndClamps | c.pl1Field | kPl1Enable | uint64_t(c.pl2Field) << 32 | kPl2Enable) << c.what;
    EXPECT_EQ(PeekMsr(kMsrPowerLimit), writes[0]) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackagePowerWrite,
    ::testing::Values(WriteCase{"above the maximum", 32, 250, 300, 300, 0x7D0, 0x7D0},
                      WriteCase{"below the minimum", 32, 250, 10, 10, 0x100, 0x100},
                      WriteCase{"inside the range", 32, 250, 95, 125, 95 * 8, 125 * 8},
                      WriteCase{"no maximum: the 15-bit ceiling", 0, 0, 5000, 5000, 0x7FFF, 0x7FFF},
                      WriteCase{"no maximum, no minimum: 0 W", 0, 0, 0, 0, 0, 0},
                      // 8192 W is 65536 units: past 16 bits it saturates
                      // instead of wrapping to 0 and landing on the minimum.
                      WriteCase{"past 16 bits, with a maximum", 32, 250, 8192, 9000, 0x7D0, 0x7D0},
                      WriteCase{"past 16 bits, no maximum", 32, 0, 8192, 8192, 0x7FFF, 0x7FFF}));

TEST(PackagePowerLimits, UnusablePowerUnitWritesNothing) {
    // u = 0, and u >= 8 whose units per watt do not fit 8 bits: no limits
    // computed from zero units reach the register.
    for (uint32_t u : {0u, 8u, 12u}) {
        sim::resetBoard(Power({{"powerUnit", u}, {"thermalSpecWatts", 0}, {"minimumWatts", 1}, {"maximumWatts", 0},
                               {"pl1Watts", 1}, {"pl2Watts", 2}}));
        uint64_t before = PeekMsr(kMsrPowerLimit);
        sim::board().trace().clear();
        WritePackagePowerLimits(100, 100);
        EXPECT_TRUE(MsrWrites(kMsrPowerLimit).empty()) << "u " << u;
        EXPECT_EQ(PeekMsr(kMsrPowerLimit), before) << "u " << u;
    }
}

TEST(PackagePowerLimits, LockedRegisterKeepsItsLimits) {
    sim::resetBoard(Power({{"limitsLocked", true}}));
    uint64_t before = PeekMsr(kMsrPowerLimit);
    WritePackagePowerLimits(95, 95);
    EXPECT_EQ(MsrWrites(kMsrPowerLimit).size(), 1u);  // attempted, ignored by the processor
    EXPECT_EQ(PeekMsr(kMsrPowerLimit), before);
    uint32_t pl1 = 0, pl2 = 0;
    ReadPackagePowerLimits(pl1, pl2);
    EXPECT_EQ(pl1, 125u);
    EXPECT_EQ(pl2, 253u);
}

struct OptimizeCase {
    bool unlocked;  // MSR 0x194 bits 17-19 = 7
    uint32_t generation, pCores, eCores;
    uint32_t expected;  // kUnchanged: nothing matched
};
constexpr uint32_t kUnchanged = 0xA5A5;

TEST(CtdpOptimizeValue, LooksUpTheTableOfTheUnlockState) {
    for (const OptimizeCase& c : {OptimizeCase{true, 1, 8, 16, 70}, OptimizeCase{true, 1, 8, 8, 80},
                                  OptimizeCase{true, 2, 6, 8, 70}, OptimizeCase{false, 1, 8, 8, 55},
                                  OptimizeCase{false, 2, 8, 16, 55}, OptimizeCase{false, 1, 6, 4, 55},
                                  OptimizeCase{true, 1, 6, 4, kUnchanged},  // only in the locked table
                                  OptimizeCase{false, 1, 4, 4, kUnchanged}, OptimizeCase{true, 3, 8, 8, kUnchanged},
                                  OptimizeCase{false, 0, 8, 8, kUnchanged}, OptimizeCase{true, 13, 8, 16, kUnchanged}}) {
        sim::resetBoard({{"cpu", {{"unlocked", c.unlocked}}}});
        uint32_t value = kUnchanged;
        GetCtdpOptimizeValue(c.generation, c.pCores, c.eCores, value);
        EXPECT_EQ(value, c.expected) << "unlocked " << c.unlocked << " generation " << c.generation << " P "
                                     << c.pCores << " E " << c.eCores;
    }
}

}  // namespace
