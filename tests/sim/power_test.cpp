// The package's RAPL registers and energy counter as the driver sees them
// through the board's MSR space, with the board's clock driving the counter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/board.h"

namespace {

using nlohmann::json;

constexpr uint32_t kPowerUnit = 0x606;
constexpr uint32_t kPowerLimit = 0x610;
constexpr uint32_t kEnergy = 0x611;
constexpr uint32_t kPowerInfo = 0x614;
constexpr uint64_t kLock = 1ull << 63;

uint64_t Msr(uint32_t index) {
    uint64_t v = 0xBAD;
    EXPECT_TRUE(sim::board().msrs().read(index, v)) << std::hex << index;
    return v;
}

uint32_t Energy() { return uint32_t(Msr(kEnergy)); }

void Board(json power) { sim::resetBoard({{"power", std::move(power)}}); }

// Limits register with PL1/PL2 in units and both enables set.
uint64_t Limits(uint64_t pl1Units, uint64_t pl2Units) {
    return pl1Units | 1ull << 15 | pl2Units << 32 | 1ull << 47;
}

TEST(PackagePower, ResetValuesFollowTheProfile) {
    sim::resetBoard();
    EXPECT_EQ(Msr(kPowerUnit), 0x000A0E03u);  // 1/8 W, 1/16384 J, 1/1024 s
    uint64_t info = Msr(kPowerInfo);
    EXPECT_EQ(info & 0x7FFF, 125u * 8);
    EXPECT_EQ((info >> 16) & 0x7FFF, 32u * 8);
    EXPECT_EQ((info >> 32) & 0x7FFF, 253u * 8);
    uint64_t limit = Msr(kPowerLimit);
    EXPECT_EQ(limit & 0x7FFF, 125u * 8);
    EXPECT_EQ((limit >> 32) & 0x7FFF, 253u * 8);
    EXPECT_EQ(limit & (1ull << 15 | 1ull << 16 | 1ull << 47 | 1ull << 48),
              1ull << 15 | 1ull << 16 | 1ull << 47 | 1ull << 48);  // enabled and clamping
    EXPECT_EQ((limit >> 17) & 0x7F, 0x6Fu);
    EXPECT_EQ((limit >> 49) & 0x7F, 0x21u);
    EXPECT_EQ(limit & kLock, 0u);

    Board({{"powerUnit", 4}, {"energyUnit", 16}, {"maximumWatts", 0}, {"minimumWatts", 0}, {"pl2Watts", 200}});
    EXPECT_EQ(Msr(kPowerUnit) & 0x1F0F, 0x1004u);
    EXPECT_EQ(Msr(kPowerInfo) >> 16 & 0x7FFF, 0u);
    EXPECT_EQ(Msr(kPowerInfo) >> 32 & 0x7FFF, 0u);
    EXPECT_EQ(Msr(kPowerLimit) >> 32 & 0x7FFF, 200u * 16);
}

TEST(PackagePower, EnergyCounterAdvancesWithTheClockAtTheDrawnPower) {
    Board({{"loadWatts", 50}, {"energyCounter", 1000}});
    EXPECT_EQ(Energy(), 1000u);
    sim::board().clock().advance(1000);
    EXPECT_EQ(Energy(), 1000u + 16384 * 50);  // 50 J in 1/16384 J
    // Fractions of a unit carry over: 1 W is 16.384 units per ms.
    Board({{"loadWatts", 1}});
    for (int i = 0; i < 1000; ++i) sim::board().clock().advance(1);
    EXPECT_EQ(Energy(), 16384u);
    // No time, no energy.
    EXPECT_EQ(Energy(), 16384u);
}

TEST(PackagePower, DrawIsHeldUnderTheEnabledLimits) {
    Board({{"loadWatts", 200}, {"pl1Watts", 125}, {"pl2Watts", 150}});
    sim::Board& b = sim::board();
    EXPECT_EQ(b.packagePower().drawMilliwatts(), 125000u);
    uint32_t start = Energy();
    b.clock().advance(2000);
    EXPECT_EQ(Energy() - start, 2u * 125 * 16384);

    // A lower PL1 takes effect from the write on; the energy before it was
    // drawn at the old limit.
    ASSERT_TRUE(b.msrs().write(kPowerLimit, Limits(50 * 8, 150 * 8)));
    start = Energy();
    b.clock().advance(1000);
    EXPECT_EQ(Energy() - start, 50u * 16384);

    // Neither limit enabled: the whole load.
    ASSERT_TRUE(b.msrs().write(kPowerLimit, 50 * 8 | uint64_t(150 * 8) << 32));
    EXPECT_EQ(b.packagePower().drawMilliwatts(), 200000u);
    // Only PL2 enabled.
    ASSERT_TRUE(b.msrs().write(kPowerLimit, 50 * 8 | uint64_t(150 * 8) << 32 | 1ull << 47));
    EXPECT_EQ(b.packagePower().drawMilliwatts(), 150000u);

    // The load is the environment's: a lighter one is drawn as it is.
    b.packagePower().setLoadWatts(20);
    start = Energy();
    b.clock().advance(500);
    EXPECT_EQ(Energy() - start, 10u * 16384);
}

TEST(PackagePower, EnergyCounterWrapsAt32Bits) {
    Board({{"loadWatts", 50}, {"energyCounter", "0xFFFFFF00"}});
    sim::board().clock().advance(1000);
    EXPECT_EQ(Energy(), uint32_t(0xFFFFFF00u + 16384u * 50));
    EXPECT_EQ(Msr(kEnergy) >> 32, 0u);  // the upper half is reserved
    // Across many wraps the counter stays the energy modulo 2^32.
    Board({{"loadWatts", 100}, {"energyUnit", 16}});
    const uint64_t ms = 10ull * 24 * 3600 * 1000;  // ten days
    sim::board().clock().advance(ms);
    EXPECT_EQ(Energy(), uint32_t(100ull * 65536 * ms / 1000));
}

TEST(PackagePower, LockedLimitsIgnoreWrites) {
    Board({{"limitsLocked", true}});
    sim::Board& b = sim::board();
    uint64_t before = Msr(kPowerLimit);
    EXPECT_NE(before & kLock, 0u);
    EXPECT_TRUE(b.msrs().write(kPowerLimit, Limits(80, 80)));  // no fault, no effect
    EXPECT_EQ(Msr(kPowerLimit), before);

    // Setting the lock bit by a write locks the register until reset.
    sim::resetBoard();
    ASSERT_TRUE(sim::board().msrs().write(kPowerLimit, Limits(400, 800) | kLock));
    EXPECT_FALSE(sim::board().msrs().write(kPowerLimit, Limits(1, 1) | 1ull << 24));  // reserved bit: #GP
    EXPECT_TRUE(sim::board().msrs().write(kPowerLimit, Limits(1, 1)));
    EXPECT_EQ(Msr(kPowerLimit), Limits(400, 800) | kLock);
}

TEST(PackagePower, ReadOnlyRegistersAndReservedBitsFault) {
    sim::resetBoard();
    sim::MsrSpace& msrs = sim::board().msrs();
    for (uint32_t index : {kPowerUnit, kEnergy, kPowerInfo}) {
        uint64_t before = Msr(index);
        EXPECT_FALSE(msrs.write(index, 0x12345)) << std::hex << index;
        EXPECT_EQ(Msr(index), before) << std::hex << index;
    }
    uint64_t before = Msr(kPowerLimit);
    EXPECT_FALSE(msrs.write(kPowerLimit, before | 1ull << 56));
    EXPECT_EQ(Msr(kPowerLimit), before);
}

TEST(PackagePower, ProfileValuesMustFitTheirFields) {
    struct Case {
        json power;
        const char* field;
    };
    for (const Case& c : {Case{{{"pl1Watts", 4096}}, "power.pl1Watts"},           // 4096 * 8 > 0x7FFF
                          Case{{{"powerUnit", 8}}, "power.maximumWatts"},        // 253 * 256 > 0x7FFF
                          Case{{{"energyUnit", 32}}, "power.energyUnit"},
                          Case{{{"pl2TimeWindow", 128}}, "power.pl2TimeWindow"},
                          Case{{{"loadWatts", 5000}}, "power.loadWatts"},
                          Case{{{"energyCounter", "0x100000000"}}, "power.energyCounter"},
                          Case{{{"idleWatts", 5}}, "power.idleWatts"}}) {
        try {
            sim::resetBoard({{"power", c.power}});
            ADD_FAILURE() << "accepted " << c.power.dump();
        } catch (const sim::ProfileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
}

}  // namespace
