// VCORE under load: the CPU regulator's output droops with the package
// current by its load-line and its running phases, and the hardware
// monitor's VCORE input reads that output through the board's divider.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using nlohmann::json;
using sim::SioReading;

// The VCORE input's count for a rail voltage: 100 ohms over 909, 8 mV a count.
uint8_t VcoreCount(int32_t mv) { return uint8_t(std::lround(mv * 909.0 / 1009.0 / 8.0)); }

struct LoadCase {
    const char* what;
    json registers;  // the regulator's registers over the profile's
    uint32_t loadWatts;
    int32_t millivolts;
};

class VcoreUnderLoad : public ::testing::TestWithParam<LoadCase> {};

// 1200 mV without load; at 60 W the package draws 50 A, at 120 W 100 A.
TEST_P(VcoreUnderLoad, TheMonitorReadsTheRegulatorsLoadedOutput) {
    const LoadCase& c = GetParam();
    sim::resetBoard({{"smbus", {{"vr", {{"registers", c.registers}}}}}, {"power", {{"loadWatts", c.loadWatts}}}});
    EXPECT_EQ(sim::board().rails().millivolts("vcore"), 1200) << c.what << ": the output without load";
    EXPECT_EQ(sim::board().vr().coreMillivoltsUnderLoad(sim::board().packagePower().drawMilliwatts()), c.millivolts)
        << c.what;
    EXPECT_EQ(simtest::portIn(0x0A00, 1), VcoreCount(c.millivolts)) << c.what << ": the monitor's VCORE input";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VcoreUnderLoad,
    ::testing::Values(
        LoadCase{"no load, no droop", json::object(), 0, 1200},
        // 0x88: 0.68 milliohm; two phases of 0.8 milliohm: 0.4.
        LoadCase{"level 4, 50 A on two phases", json::object(), 60, 1200 - 54},
        LoadCase{"level 7: a flat load-line", {{"0x0D", 0}, {"0x0E", 0}}, 60, 1200 - 20},
        LoadCase{"level 2: 1.02 milliohm", {{"0x0D", "0xCC"}, {"0x0E", "0xCC"}}, 60, 1200 - 71},
        LoadCase{"the DC load-line is 0x0E", {{"0x0D", 0}}, 60, 1200 - 54},
        LoadCase{"all eight phases", {{"0x1D", "0x60"}}, 60, 1200 - 39},
        LoadCase{"100 A starts a third phase", json::object(), 120, 1105},
        LoadCase{"a phase-add threshold of 25 A runs four", {{"0x03", "0x19"}}, 120, 1200 - 88},
        LoadCase{"the load held under PL1 (125 W): 104 A", json::object(), 300, 1101}));

TEST(VcoreUnderLoad, FollowsThePackagePowerAsItChanges) {
    sim::resetBoard({{"power", {{"loadWatts", 0}}}});
    EXPECT_EQ(simtest::portIn(0x0A00, 1), VcoreCount(1200));
    sim::board().packagePower().setLoadWatts(60);
    EXPECT_EQ(simtest::portIn(0x0A00, 1), VcoreCount(1146));
    // The regulator's setting moves the loaded output with it: a VID override of
    // 0x8C (945 mV) draws 63.5 A for the same 60 W.
    sim::board().vr().setReg(0x14, 0x8C);
    sim::board().vr().setReg(0x1D, 0x50);
    const double amps = 60000.0 / 945;
    const int32_t mv = int32_t(std::lround(945 - amps * (0.68 + 0.8 / 2)));
    EXPECT_EQ(sim::board().vr().coreMillivoltsUnderLoad(60000), mv);
    EXPECT_EQ(simtest::portIn(0x0A00, 1), VcoreCount(mv));
}

TEST(VcoreUnderLoad, WithoutTheRegulatorsControllerTheRailModelStands) {
    // 850 mV idle to 1350 mV at 200 W.
    sim::resetBoard({{"smbus", {{"vr", {{"present", false}}}}}, {"power", {{"loadWatts", 100}}}});
    EXPECT_EQ(simtest::portIn(0x0A00, 1), VcoreCount(1100));
}

}  // namespace
