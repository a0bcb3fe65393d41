// The Super I/O chip as a driver sees it through the port bus: the keyed
// configuration mode, logical devices, GPIO pins, the banked hardware
// monitor and its flat window, and readings that move with the board's
// clock or stay where a test pins them.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using nlohmann::json;
using sim::SioReading;
using simtest::portIn;

void Out(uint16_t port, uint8_t value) { EXPECT_EQ(SetPortVal(port, value, 1), 1); }
uint8_t In(uint16_t port) { return uint8_t(portIn(port, 1)); }

void Enter() {
    Out(0x2E, 0x87);
    Out(0x2E, 0x87);
}
void Exit() { Out(0x2E, 0xAA); }
uint8_t ConfigRead(uint8_t device, uint8_t reg) {
    Out(0x2E, 0x07);
    Out(0x2F, device);
    Out(0x2E, reg);
    return In(0x2F);
}
void ConfigWrite(uint8_t device, uint8_t reg, uint8_t value) {
    Out(0x2E, 0x07);
    Out(0x2F, device);
    Out(0x2E, reg);
    Out(0x2F, value);
}
uint8_t HwmIn(uint8_t reg) {
    Out(0x295, reg);
    return In(0x296);
}
void HwmOut(uint8_t reg, uint8_t value) {
    Out(0x295, reg);
    Out(0x296, value);
}

sim::SuperIo& Sio() { return sim::board().superio(); }

// No ripple, so model values are exact.
json Steady(json superio = json::object()) {
    json s = {{"thermal", {{"rippleTenthsC", 0}}}};
    s.merge_patch(superio);
    return {{"superio", s}};
}

// --- configuration space ---------------------------------------------------

TEST(SuperIoConfig, OnlyTheDoubleKeyOpensConfigurationMode) {
    sim::resetBoard();
    // Outside the mode the data port reads all ones and drops writes.
    EXPECT_EQ(In(0x2F), 0xFF);
    EXPECT_EQ(In(0x2E), 0xFF);
    Out(0x2E, 0x20);
    EXPECT_EQ(In(0x2F), 0xFF);
    Out(0x2E, 0x28);
    Out(0x2F, 0x5A);
    EXPECT_EQ(Sio().configRegister(0, 0x28), 0x00);

    // A broken key does not open it.
    for (uint8_t between : {uint8_t(0x55), uint8_t(0xAA), uint8_t(0x07)}) {
        Out(0x2E, 0x87);
        Out(0x2E, between);
        Out(0x2E, 0x87);
        EXPECT_FALSE(Sio().inConfigMode()) << int(between);
        Out(0x2E, 0x00);  // start over
    }

    Enter();
    ASSERT_TRUE(Sio().inConfigMode());
    Out(0x2E, 0x20);
    EXPECT_EQ(In(0x2E), 0x20);  // the index reads back
    EXPECT_EQ(In(0x2F), 0xD4);
    Out(0x2E, 0x21);
    EXPECT_EQ(In(0x2F), 0x2B);
    Out(0x2F, 0x00);  // chip ID is read-only
    EXPECT_EQ(In(0x2F), 0x2B);
    Exit();
    EXPECT_FALSE(Sio().inConfigMode());
    EXPECT_EQ(In(0x2F), 0xFF);
}

TEST(SuperIoConfig, GlobalRegistersAreSharedAndDeviceRegistersAreNot) {
    sim::resetBoard({{"superio", {{"chipId", "0x1234"}}}});
    Enter();
    EXPECT_EQ(ConfigRead(0x0B, 0x20), 0x12);
    ConfigWrite(0x07, 0x28, 0x10);
    ConfigWrite(0x09, 0xF4, 0x5A);
    ConfigWrite(0x08, 0xF9, 0xA5);
    ConfigWrite(0x0D, 0x30, 0x01);
    EXPECT_EQ(ConfigRead(0x0D, 0x28), 0x10);  // global: seen from every device
    EXPECT_EQ(ConfigRead(0x09, 0xF9), 0x00);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 0xA5);
    EXPECT_EQ(ConfigRead(0x0D, 0x30), 0x01);
    EXPECT_EQ(ConfigRead(0x08, 0x30), 0x00);
    EXPECT_EQ(ConfigRead(0x0D, 0x07), 0x0D);  // the select register reads back
    // A device number the chip does not have: all ones, writes dropped.
    ConfigWrite(0x40, 0xF0, 0x00);
    EXPECT_EQ(ConfigRead(0x40, 0xF0), 0xFF);
    Exit();
}

// --- GPIO ----------------------------------------------------------------------

struct GpioGroupCase {
    unsigned group;
    uint8_t device, enable, direction;
};

class SuperIoGpio : public ::testing::TestWithParam<GpioGroupCase> {};

TEST_P(SuperIoGpio, DataRegisterReadsLatchForOutputsAndBoardLevelForInputs) {
    const GpioGroupCase& c = GetParam();
    sim::resetBoard();
    Sio().setGpioInputs(c.group, 0b1010'0101);
    Enter();
    EXPECT_EQ(ConfigRead(c.device, c.direction), 0xFF);  // all inputs at reset
    EXPECT_EQ(ConfigRead(c.device, uint8_t(c.direction + 1)), 0b1010'0101);

    ConfigWrite(c.device, uint8_t(c.direction + 1), 0b0011'1100);  // latch
    EXPECT_EQ(ConfigRead(c.device, uint8_t(c.direction + 1)), 0b1010'0101);  // still inputs
    ConfigWrite(c.device, c.direction, 0b0000'1111);                  // pins 4-7 outputs
    EXPECT_EQ(ConfigRead(c.device, uint8_t(c.direction + 1)), 0b0011'0101);
    // Not driven on the pins until the group is enabled.
    EXPECT_EQ(Sio().gpioPins(c.group), 0b1010'0101);
    ConfigWrite(c.device, 0x30, c.enable);
    EXPECT_TRUE(Sio().gpioGroupEnabled(c.group));
    EXPECT_EQ(Sio().gpioPins(c.group), 0b0011'0101);
    Exit();
}

INSTANTIATE_TEST_SUITE_P(Groups, SuperIoGpio,
                         ::testing::Values(GpioGroupCase{0, 0x08, 0x02, 0xE0}, GpioGroupCase{1, 0x08, 0x80, 0xF0},
                                           GpioGroupCase{2, 0x09, 0x01, 0xE0}, GpioGroupCase{3, 0x09, 0x02, 0xE4},
                                           GpioGroupCase{4, 0x09, 0x04, 0xF0}, GpioGroupCase{5, 0x09, 0x08, 0xF4},
                                           GpioGroupCase{6, 0x07, 0x01, 0xF4}, GpioGroupCase{7, 0x07, 0x02, 0xE0},
                                           GpioGroupCase{8, 0x07, 0x04, 0xE4}, GpioGroupCase{9, 0x07, 0x08, 0xE8}));

// Pins 26 and 27 carry the fan controller's pair while global register
// 0x2C bit 3 is set: the GPIO latch then reaches neither pin, and the data
// register still reads the latch.
TEST(SuperIoGpio, Register0x2CBit3TakesPins26And27FromTheGpioLatch) {
    sim::resetBoard();
    Sio().setGpioInputs(2, 0xFF);
    Enter();
    ConfigWrite(0x09, 0x30, 0x01);        // group 2 enabled
    ConfigWrite(0x09, 0xE0, 0x00);        // all outputs
    ConfigWrite(0x09, 0xE1, 0b0000'0000);  // all low
    EXPECT_EQ(Sio().gpioPins(2), 0x00);
    ConfigWrite(0x09, 0x2C, 0x08);
    EXPECT_EQ(Sio().gpioPins(2), 0b1100'0000) << "26 and 27 show the board's level";
    EXPECT_EQ(ConfigRead(0x09, 0xE1), 0x00);
    ConfigWrite(0x09, 0x2C, 0xF7);  // every other bit: the latch reaches them again
    EXPECT_EQ(Sio().gpioPins(2), 0x00);
    Exit();
    EXPECT_EQ(Sio().gpioPins(3), 0xFF) << "a group beside it is not affected";
}

TEST(SuperIoGpioProfile, InputLevelsComeFromTheProfile) {
    sim::resetBoard({{"superio", {{"gpioInputs", {{"5", "0x04"}, {"9", 0}}}}}});
    EXPECT_EQ(Sio().gpioInputs(5), 0x04);
    EXPECT_EQ(Sio().gpioInputs(9), 0x00);
    EXPECT_EQ(Sio().gpioInputs(0), 0xFF);
    Enter();
    EXPECT_EQ(ConfigRead(0x09, 0xF5), 0x04);
    Exit();
}

// --- hardware monitor ------------------------------------------------------------

TEST(SuperIoMonitor, BankSelectKeepsItsHighBitsAndSelectsSixteenBanks) {
    sim::resetBoard();
    EXPECT_EQ(HwmIn(0x4E), 0x80);
    for (uint8_t bank = 0; bank < 16; ++bank) {
        HwmOut(0x4E, uint8_t(0x80 | bank));
        HwmOut(0x20, uint8_t(0xA0 + bank));
    }
    for (uint8_t bank = 0; bank < 16; ++bank) EXPECT_EQ(Sio().hwmRegister(bank, 0x20), 0xA0 + bank);
    HwmOut(0x4E, 0x5C);  // bits 7:4 are stored as written
    EXPECT_EQ(HwmIn(0x4E), 0x5C);
    EXPECT_EQ(HwmIn(0x20), 0xAC);
    EXPECT_EQ(Sio().bankSelect(), 0x5C);
}

TEST(SuperIoMonitor, ReadingsAreReadOnlyInBothViewsAndTheWindowIsFlat) {
    sim::resetBoard(Steady({{"pinned", {{"cpu", {{"pin", true}, {"raw", 45}}},
                                        {"cpuFan", {{"pin", true}, {"raw", "0x05DC"}}},
                                        {"12v", {{"pin", true}, {"raw", "0x7D"}}}}}}));
    EXPECT_EQ(In(0x0A71), 45);
    EXPECT_EQ(In(0x0A3C), 0x05);
    EXPECT_EQ(In(0x0A3D), 0xDC);
    EXPECT_EQ(In(0x0A04), 0x7D);
    EXPECT_EQ(In(0x0A7F), 0xFF);  // no reading there
    Out(0x0A71, 0);
    EXPECT_EQ(In(0x0A71), 45);

    HwmOut(0x4E, 0x80);
    EXPECT_EQ(HwmIn(0x71), 45);
    EXPECT_EQ(HwmIn(0x3C), 0x05);
    HwmOut(0x71, 0x00);
    EXPECT_EQ(HwmIn(0x71), 45);
    HwmOut(0x04, 0x11);  // bank 0 register 4 is plain storage
    EXPECT_EQ(HwmIn(0x04), 0x11);
    HwmOut(0x4E, 0x83);
    EXPECT_EQ(HwmIn(0x04), 0x7D);
}

TEST(SuperIoMonitor, FanHighByteLatchesItsLowByte) {
    sim::resetBoard();
    Sio().pin(SioReading::CpuFan, 0x01FF);
    EXPECT_EQ(In(0x0A3C), 0x01);
    Sio().pin(SioReading::CpuFan, 0x0200);  // the count moves on between the halves
    EXPECT_EQ(In(0x0A3D), 0xFF);
    EXPECT_EQ(In(0x0A3D), 0x00);  // latch used up: the live low byte
}

// --- readings ---------------------------------------------------------------------

TEST(SuperIoReadings, StartSettledAtWhatThePackageDraws) {
    // Nothing on the third chassis header (every header has a fan by default).
    json profile = Steady({{"thermal", {{"ambientC", 25}}}, {"fans", {{"chassisFan3", {{"maxRpm", 0}}}}}});
    profile["power"] = {{"loadWatts", 100}};
    sim::resetBoard(profile);
    const double watts = sim::board().packagePower().drawMilliwatts() / 1000.0;
    ASSERT_GT(watts, 0.0);
    EXPECT_NEAR(Sio().temperatureC(SioReading::CpuTemp), 25 + 0.450 * watts, 1e-9);
    EXPECT_NEAR(Sio().temperatureC(SioReading::PackageTemp), 25 + 0.480 * watts, 1e-9);
    EXPECT_NEAR(Sio().temperatureC(SioReading::BoardTemp), 25 + 0.100 * watts, 1e-9);
    EXPECT_EQ(In(0x0A71), uint8_t(std::lround(25 + 0.450 * watts)));
    // CPU fan on the curve 40-85 C, 30-100 %; the pump at its fixed 100 %.
    const double duty = 30 + 70 * (25 + 0.450 * watts - 40) / 45;
    EXPECT_NEAR(Sio().fanRpm(SioReading::CpuFan), 2400 * duty / 100, 1e-6);
    EXPECT_EQ(Sio().raw(SioReading::PumpFan), 3000);
    EXPECT_EQ(Sio().raw(SioReading::Chassis3Fan), 0);  // nothing on that header
}

TEST(SuperIoReadings, TemperaturesFollowPackagePowerWithTheirLag) {
    sim::resetBoard(Steady());
    sim::Board& b = sim::board();
    const double before = Sio().temperatureC(SioReading::CpuTemp);
    const double fanBefore = Sio().fanRpm(SioReading::CpuFan);
    b.packagePower().setLoadWatts(b.packagePower().loadWatts() + 60);
    const double target = before + 0.450 * 60;
    b.clock().advance(20000);  // one time constant
    const double after = Sio().temperatureC(SioReading::CpuTemp);
    EXPECT_NEAR(after, before + (target - before) * (1 - std::exp(-1.0)), 0.01);
    EXPECT_GT(Sio().fanRpm(SioReading::CpuFan), fanBefore);  // the curve follows the CPU
    b.clock().advance(400000);  // settled
    EXPECT_NEAR(Sio().temperatureC(SioReading::CpuTemp), target, 1e-6);
}

TEST(SuperIoReadings, TheModelDoesNotDependOnHowOftenItIsRead) {
    auto run = [](uint64_t readEveryMs) {
        sim::resetBoard(Steady());
        Sio().raw(SioReading::CpuTemp);  // settled at the default load
        sim::board().packagePower().setLoadWatts(150);
        for (uint64_t t = 0; t < 30000; t += readEveryMs) {
            sim::board().clock().advance(readEveryMs);
            Sio().raw(SioReading::CpuTemp);
        }
        return Sio().temperatureC(SioReading::CpuTemp);
    };
    EXPECT_DOUBLE_EQ(run(100), run(3000));
}

TEST(SuperIoReadings, RippleMovesTheTemperaturesByAtMostItsAmplitude) {
    sim::resetBoard();  // default ripple: 0.5 C over 10 s
    double low = 1e9, high = -1e9;
    for (int i = 0; i < 100; ++i) {
        sim::board().clock().advance(100);
        double c = Sio().temperatureC(SioReading::BoardTemp);
        low = std::min(low, c);
        high = std::max(high, c);
    }
    EXPECT_NEAR(high - low, 1.0, 0.01);
}

TEST(SuperIoReadings, FixedDutyAndRailsAsWired) {
    sim::resetBoard(Steady({{"fans", {{"chassisFan1", {{"followCurve", false}, {"dutyPercent", 50}}}}},
                            {"rails", {{"12v", 12000}, {"5v", 4200}, {"3v3", 3312}, {"dram", 1200}}}}));
    EXPECT_EQ(Sio().raw(SioReading::Chassis1Fan), 750);
    Sio().setFanDuty(SioReading::Chassis1Fan, 100);
    sim::board().clock().advance(60000);
    EXPECT_EQ(Sio().raw(SioReading::Chassis1Fan), 1500);
    // Pin counts: +12V through 11000/1000 and +5V through 12000/3000 at
    // 8 mV, 3VCC and DRAM at 16 mV without a divider.
    EXPECT_EQ(In(0x0A04), 0x7D);
    EXPECT_EQ(In(0x0A01), 0x69);
    EXPECT_EQ(In(0x0A03), 0xCF);
    EXPECT_EQ(In(0x0A0A), 0x4B);
    Sio().setRailMillivolts(SioReading::Vcore, 1332);  // VCORE through 100/909
    EXPECT_EQ(In(0x0A00), 0x96);
}

TEST(SuperIoReadings, PinnedReadingsHoldUntilReleased) {
    sim::resetBoard(Steady({{"pinned", {{"motherboard", {{"pin", true}, {"raw", "0xC1"}}}}}}));
    EXPECT_EQ(In(0x0A10), 0xC1);
    sim::board().clock().advance(100000);
    EXPECT_EQ(In(0x0A10), 0xC1);
    Sio().unpin(SioReading::BoardTemp);
    EXPECT_EQ(In(0x0A10), uint8_t(std::lround(Sio().temperatureC(SioReading::BoardTemp))));
}

TEST(SuperIoProfile, ValuesThatDoNotFitAreRefusedWithTheirField) {
    struct Bad {
        json patch;
        const char* field;
    };
    const Bad cases[] = {
        {{{"pinned", {{"cpu", {{"pin", true}, {"raw", 256}}}}}}, "superio.pinned.cpu.raw"},
        {{{"pinned", {{"pump", {{"pin", true}, {"raw", 65536}}}}}}, "superio.pinned.pump.raw"},
        {{{"gpioInputs", {{"3", "0x100"}}}}, "superio.gpioInputs.3"},
        {{{"fanCurve", {{"lowC", 60}, {"highC", 50}}}}, "superio.fanCurve.highC"},
        {{{"fans", {{"cpuFan", {{"dutyPercent", 101}}}}}}, "superio.fans.cpuFan.dutyPercent"},
        {{{"thermal", {{"humidity", 3}}}}, "superio.thermal.humidity"},
    };
    for (const Bad& c : cases) {
        try {
            sim::resetBoard({{"superio", c.patch}});
            ADD_FAILURE() << c.field << " accepted";
        } catch (const sim::ProfileError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.field + "'"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
