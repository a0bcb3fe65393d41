// The PCH GPIO communities in the sideband window, through 4 KiB mappings as
// a driver makes them: pad DW0 reset values, the read-only input level, the
// level an output drives and the rails the pads switch.
#include <gtest/gtest.h>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using sim::PchGpio;
using simtest::le32;
using simtest::Mapping;

uint32_t readDw0(uint64_t address) {
    Mapping m(address & ~0xFFFull, 0x1000);
    EXPECT_NE(m.p, nullptr);
    return m.p ? le32(m.p + (address & 0xFFF)) : 0;
}

void writeByte(uint64_t address, uint8_t value) {
    Mapping m(address & ~0xFFFull, 0x1000);
    ASSERT_NE(m.p, nullptr);
    m.p[address & 0xFFF] = value;
}

class PchGpioTest : public ::testing::Test {
protected:
    void SetUp() override { sim::resetBoard(); }
    PchGpio& gpio() { return sim::board().pchGpio(); }
};

TEST_F(PchGpioTest, PadsLieAtTheirCommunitysPortAndGroupOffset) {
    EXPECT_EQ(PchGpio::dw0Address(0x08000014), 0xE06E0840u);  // group 0, pad 20
    EXPECT_EQ(PchGpio::dw0Address(0x08110015), 0xE0690850u);  // group 17, pad 21
    EXPECT_EQ(PchGpio::dw0Address(0x080B000D), 0xE06B0960u);  // group 11, pad 13
    // A listed pad takes its profile value; any other pad the reset value.
    EXPECT_EQ(readDw0(0xE06E0840), 0x44000100u);
    EXPECT_EQ(readDw0(0xE06E0860), PchGpio::kDw0Reset);  // group 0, pad 22
}

TEST_F(PchGpioTest, AnInputReadsTheLevelTheBoardApplies) {
    gpio().setPinLevel(0x08000014, true);
    EXPECT_EQ(readDw0(0xE06E0840) & PchGpio::kRxState, PchGpio::kRxState);
    gpio().setPinLevel(0x08000014, false);
    EXPECT_EQ(readDw0(0xE06E0840) & PchGpio::kRxState, 0u);
    // Fan sense pads are high (PWM) on the default board.
    EXPECT_EQ(readDw0(PchGpio::dw0Address(0x080B000D)) & PchGpio::kRxState, PchGpio::kRxState);
    // With the input buffer disabled the level reads 0.
    gpio().setPinLevel(0x08000014, true);
    writeByte(0xE06E0841, 0x03);
    EXPECT_EQ(readDw0(0xE06E0840) & PchGpio::kRxState, 0u);
}

TEST_F(PchGpioTest, InputLevelIsReadOnly) {
    writeByte(0xE06E0840, 0x02);
    EXPECT_EQ(gpio().dw0(0x08000014) & PchGpio::kRxState, 0u);
}

TEST_F(PchGpioTest, AnOutputDrivingHighRaisesItsRail) {
    EXPECT_EQ(sim::board().rails().millivolts("cpu_1v8_small"), 1800);
    writeByte(0xE06E0841, 0x02);  // TX enabled, RX disabled
    writeByte(0xE06E0840, 0x01);  // drive high
    EXPECT_TRUE(gpio().drivesHigh(0x08000014));
    EXPECT_EQ(sim::board().rails().millivolts("cpu_1v8_small"), 1900);
    EXPECT_EQ(sim::board().rails().millivolts("pch_core"), 820);
    writeByte(0xE06E0840, 0x00);
    EXPECT_EQ(sim::board().rails().millivolts("cpu_1v8_small"), 1800);
    // Back to an input: the rail returns to its base even with TX state set.
    writeByte(0xE06E0840, 0x01);
    writeByte(0xE06E0841, 0x01);
    EXPECT_EQ(sim::board().rails().millivolts("cpu_1v8_small"), 1800);
}

TEST_F(PchGpioTest, AnEnabledInputSeesTheLevelItsOutputDrives) {
    writeByte(0xE0690851, 0x00);  // pad 0x08110015: TX and RX enabled
    writeByte(0xE0690850, 0x01);
    EXPECT_EQ(readDw0(0xE0690850) & 0x303u, 0x003u);
    EXPECT_EQ(sim::board().rails().millivolts("pch_1v8_primary"), 1900);
}

TEST_F(PchGpioTest, PortIdsWithoutACommunityReadAllOnes) {
    EXPECT_EQ(readDw0(0xE0700000), 0xFFFFFFFFu);
    writeByte(0xE0700000, 0x12);
    EXPECT_EQ(readDw0(0xE0700000), 0xFFFFFFFFu);
    // Other community registers are storage.
    writeByte(0xE06E00A0, 0x5A);
    EXPECT_EQ(readDw0(0xE06E00A0) & 0xFF, 0x5Au);
}

}  // namespace
