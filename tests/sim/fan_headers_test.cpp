// The fan headers as the board wires them: the Super I/O's switch lines and
// low-speed control outputs set each header's drive mode, the mode shows on
// the header's PCH sense pad, and the fan's speed follows the mode and the
// duty.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using nlohmann::json;
using sim::SioReading;

sim::SuperIo& Sio() { return sim::board().superio(); }

// The Super I/O GPIO groups the headers' lines sit in: logical device,
// enable bit in its register 0x30, direction register (data follows).
struct Group {
    uint8_t device, enable, direction;
};
Group GroupOf(uint8_t pin) {
    switch (pin / 10) {
        case 2: return {0x09, 0x01, 0xE0};
        case 3: return {0x09, 0x02, 0xE4};
        case 4: return {0x09, 0x04, 0xF0};
        default: return {0x09, 0x08, 0xF4};  // group 5
    }
}

// A pin as an output of its (enabled) group at the level given, or released.
void DrivePin(uint8_t pin, bool level) {
    const Group g = GroupOf(pin);
    const uint8_t bit = uint8_t(1u << (pin % 10));
    Sio().setConfigRegister(g.device, 0x30, Sio().configRegister(g.device, 0x30) | g.enable);
    Sio().setConfigRegister(g.device, g.direction, Sio().configRegister(g.device, g.direction) & ~bit);
    const uint8_t data = Sio().configRegister(g.device, uint8_t(g.direction + 1));
    Sio().setConfigRegister(g.device, uint8_t(g.direction + 1), level ? data | bit : data & ~bit);
}
void ReleasePin(uint8_t pin) {
    const Group g = GroupOf(pin);
    Sio().setConfigRegister(g.device, g.direction, Sio().configRegister(g.device, g.direction) | (1u << (pin % 10)));
}
void SetLowSpeedBits(uint8_t bits) { Sio().setConfigRegister(0x0D, 0xE1, bits); }

// The sense pad's input level as the driver reads it (DW0 bit 1).
bool SensePadHigh(uint32_t pad) {
    simtest::Mapping m(sim::PchGpio::dw0Address(pad), 4);
    return m.p && (simtest::le32(m.p) & sim::PchGpio::kRxState);
}

TEST(FanHeaders, DriveModeFollowsTheSwitchLinesAndTheLowSpeedControl) {
    struct Case {
        const char* what;
        SioReading fan;
        uint32_t sensePad;
        std::function<void()> setUp;
        bool pwm;
    };
    const Case cases[] = {
        {"released lines are pulled up", SioReading::Chassis1Fan, 0x080B000D, [] {}, true},
        {"supply high, linear released", SioReading::Chassis1Fan, 0x080B000D, [] { DrivePin(50, true); }, true},
        {"supply low", SioReading::Chassis1Fan, 0x080B000D, [] { DrivePin(50, false); }, false},
        {"both low (the DC setting)", SioReading::Chassis2Fan, 0x08070011,
         [] { DrivePin(26, false), DrivePin(27, false); }, false},
        {"supply high but linear low", SioReading::Chassis3Fan, 0x080B0009,
         [] { DrivePin(44, true), DrivePin(45, false); }, false},
        {"supply high, linear released again", SioReading::Chassis3Fan, 0x080B0009,
         [] { DrivePin(44, true), DrivePin(45, false), ReleasePin(45); }, true},
        {"the chip's low-speed control has the header", SioReading::Chassis1Fan, 0x080B000D,
         [] { DrivePin(50, true), SetLowSpeedBits(0x01); }, false},
        {"another header's low-speed bit", SioReading::Chassis1Fan, 0x080B000D, [] { SetLowSpeedBits(0x18); }, true},
        {"AUX pair on its alternate function: the GPIO latch reaches no line", SioReading::Chassis2Fan, 0x08070011,
         [] { DrivePin(26, false), DrivePin(27, false), Sio().setConfigRegister(0, 0x2C, 0x08); }, true},
        {"pump supply line low", SioReading::PumpFan, 0x08050015, [] { DrivePin(34, false); }, false},
    };
    for (const Case& c : cases) {
        sim::resetBoard();
        c.setUp();
        EXPECT_EQ(sim::board().fanHeaders().drivesPwm(c.fan), c.pwm) << c.what;
        EXPECT_EQ(SensePadHigh(c.sensePad), c.pwm) << c.what;
    }
    sim::resetBoard();
    SetLowSpeedBits(0xFF);
    EXPECT_TRUE(sim::board().fanHeaders().drivesPwm(SioReading::CpuFan)) << "the CPU header has no switch";
}

TEST(FanHeaders, FanSpeedFollowsTheDriveModeAndTheDuty) {
    struct Case {
        const char* what;
        bool fourWire;
        bool dc;  // the header switched to DC by its low-speed control bit
        uint32_t duty;
        double rpm;  // of a 1500 RPM fan
    };
    const Case cases[] = {
        {"four-wire fan, PWM", true, false, 40, 600},
        {"four-wire fan, PWM at a low duty", true, false, 20, 300},
        {"three-wire fan, PWM: 12 V on its power pin", false, false, 40, 1500},
        {"three-wire fan, DC", false, true, 40, 600},
        {"four-wire fan, DC", true, true, 60, 900},
        {"DC below the stall voltage", true, true, 20, 0},
    };
    for (const Case& c : cases) {
        sim::resetBoard({{"superio", {{"fans", {{"chassisFan1", {{"pwmInput", c.fourWire}}}}}}}});
        if (c.dc) SetLowSpeedBits(0x01);
        Sio().setFanDuty(SioReading::Chassis1Fan, c.duty);
        sim::board().clock().advance(60000);
        EXPECT_NEAR(Sio().fanRpm(SioReading::Chassis1Fan), c.rpm, 0.01) << c.what;
        EXPECT_EQ(Sio().raw(SioReading::Chassis1Fan), uint16_t(c.rpm)) << c.what;
    }
}

TEST(FanHeaders, ASpeedChangeOfTheModeMovesTheFanWithItsSpinLag) {
    sim::resetBoard({{"superio", {{"fans", {{"chassisFan1", {{"pwmInput", false}}}}}}}});
    Sio().setFanDuty(SioReading::Chassis1Fan, 50);
    sim::board().clock().advance(60000);
    ASSERT_NEAR(Sio().fanRpm(SioReading::Chassis1Fan), 1500, 0.01);
    SetLowSpeedBits(0x01);  // DC: the three-wire fan slows to half speed
    sim::board().clock().advance(3000);  // one time constant
    EXPECT_NEAR(Sio().fanRpm(SioReading::Chassis1Fan), 750 + 750 * std::exp(-1.0), 5);
}

}  // namespace
