// The fan controller's temperature sources: the header banks' selectors
// decide which temperature drives each fan's curve, the external inputs in
// bank 0x0C take what the host writes, and several sources take the hottest.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "interfaces/kalo.h"

namespace {

using nlohmann::json;
using sim::SioReading;

sim::SuperIo& Sio() { return sim::board().superio(); }

// No ripple; a fixed package load.
void SteadyBoard() {
    sim::resetBoard({{"superio", {{"thermal", {{"rippleTenthsC", 0}}}}}, {"power", {{"loadWatts", 100}}}});
    Sio().raw(SioReading::CpuTemp);  // settled
}

// Duty of the default curve: 30 % at 40 C, 100 % at 85 C.
double CurveDuty(double c) { return c <= 40 ? 30 : c >= 85 ? 100 : 30 + 70 * (c - 40) / 45; }

TEST(SuperIoFanSources, AtResetEveryHeaderFollowsTheCpuTemperature) {
    SteadyBoard();
    for (uint8_t bank : {1, 2, 8, 9, 10}) {
        EXPECT_EQ(Sio().hwmRegister(bank, 0x00), 0x1C) << int(bank);
        EXPECT_EQ(Sio().hwmRegister(bank, 0x1D), 0x1F);
        EXPECT_EQ(Sio().hwmRegister(bank, 0x1E), 0x1F);
        EXPECT_EQ(Sio().hwmRegister(bank, 0x1F), 0x00);
    }
    const double cpu = Sio().temperatureC(SioReading::CpuTemp);
    for (SioReading fan : {SioReading::CpuFan, SioReading::Chassis1Fan, SioReading::Chassis2Fan})
        EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(fan), cpu);
    EXPECT_NEAR(Sio().fanDutyPercent(SioReading::Chassis1Fan), CurveDuty(cpu), 1e-9);
}

TEST(SuperIoFanSources, SelectorsChooseTheTemperatureThatDrivesTheFan) {
    SteadyBoard();
    const double cpu = Sio().temperatureC(SioReading::CpuTemp);
    const double board = Sio().temperatureC(SioReading::BoardTemp);
    ASSERT_GT(cpu, board + 10);
    struct Case {
        SioReading fan;
        uint8_t bank;
        uint8_t primary;
        uint8_t external;  // bank 0x0C byte of the header's input
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {SioReading::Chassis1Fan, 1, 0x01, 0, board},         // motherboard
        {SioReading::Chassis1Fan, 1, 0xE1, 0, board},         // bits 7:5 do not matter
        {SioReading::Chassis2Fan, 8, 0x0B, 72, 72},           // the external input of bank 8
        {SioReading::Chassis1Fan, 1, 0x0B, uint8_t(-5), -5},  // signed
        {SioReading::CpuFan, 2, 0x0B, 90, inf},               // the CPU header has no external input
        {SioReading::Chassis3Fan, 9, 0x1F, 0, inf},           // no source: full duty
    };
    const uint8_t externalReg[11] = {0, 0x2F, 0, 0, 0, 0, 0, 0, 0x35, 0x37, 0x39};
    for (const Case& c : cases) {
        SteadyBoard();
        Sio().setHwmRegister(c.bank, 0x00, c.primary);
        if (externalReg[c.bank]) Sio().setHwmRegister(0x0C, externalReg[c.bank], c.external);
        EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(c.fan), c.expected) << int(c.bank) << " " << int(c.primary);
        EXPECT_NEAR(Sio().fanDutyPercent(c.fan), CurveDuty(c.expected), 1e-9);
    }
}

TEST(SuperIoFanSources, SeveralSourcesTakeTheHottestAndTheFanSpeedFollows) {
    SteadyBoard();
    const double board = Sio().temperatureC(SioReading::BoardTemp);
    Sio().setHwmRegister(8, 0x00, 0x01);  // motherboard
    sim::board().clock().advance(60000);
    const double slow = Sio().fanRpm(SioReading::Chassis2Fan);
    EXPECT_NEAR(slow, 1500 * CurveDuty(board) / 100, 1e-3);

    Sio().setHwmRegister(0x0C, 0x35, 80);
    Sio().setHwmRegister(8, 0x1D, 0x0B);  // external, but only counted in multi mode
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis2Fan), board);
    Sio().setHwmRegister(8, 0x1F, 0x01);
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis2Fan), 80);
    sim::board().clock().advance(60000);  // twenty spin lags
    EXPECT_NEAR(Sio().fanRpm(SioReading::Chassis2Fan), 1500 * CurveDuty(80) / 100, 1e-3);
    // The other headers are unaffected.
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis1Fan), Sio().temperatureC(SioReading::CpuTemp));
}

// The driver's side: configuration and monitor ports.
void Out(uint16_t port, uint8_t value) { EXPECT_EQ(SetPortVal(port, value, 1), 1); }
void ConfigWrite(uint8_t reg, uint8_t value) {
    Out(0x2E, 0x87);
    Out(0x2E, 0x87);
    Out(0x2E, reg);
    Out(0x2F, value);
    Out(0x2E, 0xAA);
}
void HwmWrite(uint8_t bank, uint8_t reg, uint8_t value) {
    Out(0x295, 0x4E);
    Out(0x296, uint8_t(0x80 | bank));
    Out(0x295, reg);
    Out(0x296, value);
}

// Bit 4 of global register 0x28 gates source changes: written while it is
// clear, a selector is held in the register and takes effect when the bit
// is set; while it is set, a write takes effect at once.
TEST(SuperIoFanSources, ChangesTakeEffectOnlyWhileRegister0x28Bit4IsSet) {
    SteadyBoard();
    const double cpu = Sio().temperatureC(SioReading::CpuTemp);
    const double board = Sio().temperatureC(SioReading::BoardTemp);
    ASSERT_EQ(Sio().configRegister(0, 0x28), 0x00);
    HwmWrite(1, 0x00, 0x01);  // chassis fan 1: the motherboard
    EXPECT_EQ(Sio().hwmRegister(1, 0x00), 0x01) << "the register takes the write";
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis1Fan), cpu) << "held";
    HwmWrite(8, 0x1D, 0x01);  // chassis fan 2: a second source and the multi-source mode
    HwmWrite(8, 0x1F, 0x01);
    HwmWrite(8, 0x00, 0x1F);
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis2Fan), cpu) << "held";

    ConfigWrite(0x28, 0x10);  // every held change at once
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis1Fan), board);
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis2Fan), board);
    HwmWrite(1, 0x00, 0x1C);  // while the bit is set: at once
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis1Fan), cpu);

    ConfigWrite(0x28, 0x00);
    HwmWrite(1, 0x00, 0x01);
    HwmWrite(8, 0x1F, 0x00);
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis1Fan), cpu);
    ConfigWrite(0x28, 0xEF);  // every other bit of the register: still held
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis1Fan), cpu);
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis2Fan), board);
    ConfigWrite(0x28, 0x10);
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis1Fan), board);
    EXPECT_TRUE(std::isinf(Sio().fanSourceTemperatureC(SioReading::Chassis2Fan))) << "0x1F: no source";
    // The external temperature inputs are readings, not selections: never held.
    ConfigWrite(0x28, 0x00);
    HwmWrite(8, 0x00, 0x0B);
    ConfigWrite(0x28, 0x10);
    HwmWrite(0x0C, 0x35, 66);
    EXPECT_DOUBLE_EQ(Sio().fanSourceTemperatureC(SioReading::Chassis2Fan), 66);
}

}  // namespace
