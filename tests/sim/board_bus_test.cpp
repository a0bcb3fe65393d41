// The buses of the virtual board as a driver sees them through KALO.
#include <gtest/gtest.h>

#include "interfaces/kalo.h"
#include "sim/board.h"

namespace {

class BoardBus : public ::testing::Test {
protected:
    void SetUp() override { sim::resetBoard(); }
};

TEST_F(BoardBus, EcamReadsHostBridgeAndAllOnesForAbsentFunctions) {
    KaloHandle h = 0;
    uint8_t* p = MapPhysToLin(0xC0000000, 0x1000, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0] | p[1] << 8, 0x8086);
    EXPECT_EQ(UnmapPhysicalMemory(h, p), 1);
    p = MapPhysToLin(0xC0000000 | 5 << 15, 0x1000, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0] & p[1] & p[2] & p[3], 0xFF);
    EXPECT_EQ(UnmapPhysicalMemory(h, p), 1);
}

}  // namespace
