// The Super I/O watchdog as a driver sees it through the configuration
// ports: loading the counter, counting down on the board's clock in seconds
// or minutes, the timed-out bit and the reset it asserts.
#include <gtest/gtest.h>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using simtest::portIn;

void Out(uint16_t port, uint8_t value) { EXPECT_EQ(SetPortVal(port, value, 1), 1); }

// One configuration sequence per access, as a driver makes them.
uint8_t ConfigRead(uint8_t device, uint8_t reg) {
    Out(0x2E, 0x87);
    Out(0x2E, 0x87);
    Out(0x2E, 0x07);
    Out(0x2F, device);
    Out(0x2E, reg);
    uint8_t v = uint8_t(portIn(0x2F, 1));
    Out(0x2E, 0xAA);
    return v;
}
void ConfigWrite(uint8_t device, uint8_t reg, uint8_t value) {
    Out(0x2E, 0x87);
    Out(0x2E, 0x87);
    Out(0x2E, 0x07);
    Out(0x2F, device);
    Out(0x2E, reg);
    Out(0x2F, value);
    Out(0x2E, 0xAA);
}

sim::Clock& Clock() { return sim::board().clock(); }
sim::SioWatchdog& Watchdog() { return sim::board().superio().watchdog(); }

// Enables the timer (device 8 register 0x30 bit 4) with the control bits
// given and loads the counter.
void Start(uint8_t count, uint8_t control = 0x08) {
    ConfigWrite(0x0D, 0xF0, control);
    ConfigWrite(0x08, 0x30, 0x10);
    ConfigWrite(0x08, 0xF9, count);
}

TEST(SuperIoWatchdog, CountsDownOncePerSecondAndResetsTheBoardAtZero) {
    sim::resetBoard();
    Start(5);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 5);
    Clock().advance(999);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 5);
    Clock().advance(1);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 4);
    EXPECT_EQ(sim::board().superio().configRegister(0x08, 0xF9), 4);  // the environment's view agrees
    Clock().advance(3500);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 1);
    EXPECT_EQ(ConfigRead(0x08, 0xFA), 0x00);
    EXPECT_EQ(Watchdog().resets(), 0u);
    Clock().advance(10000);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 0);
    EXPECT_EQ(ConfigRead(0x08, 0xFA), 0x10);
    EXPECT_EQ(Watchdog().resets(), 1u);  // once, not once a second afterwards
    ConfigWrite(0x08, 0xFA, 0x10);       // write 1 to clear
    EXPECT_EQ(ConfigRead(0x08, 0xFA), 0x00);
}

TEST(SuperIoWatchdog, ReloadingTheCounterStartsAFreshSecond) {
    sim::resetBoard();
    Start(3);
    Clock().advance(2900);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 1);
    ConfigWrite(0x08, 0xF9, 3);  // the driver keeps the board alive
    Clock().advance(2900);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 1);
    EXPECT_EQ(Watchdog().resets(), 0u);
}

TEST(SuperIoWatchdog, MinutesWhenBit4OfTheControlRegisterIsSet) {
    sim::resetBoard();
    Start(2, 0x18);
    Clock().advance(59999);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 2);
    Clock().advance(1);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 1);
}

TEST(SuperIoWatchdog, StopsWhileDisabledAndWithoutTheResetOutputOnlyFlagsTheTimeout) {
    sim::resetBoard();
    Start(3, 0x00);
    Clock().advance(1000);
    ConfigWrite(0x08, 0x30, 0x00);  // disabled: the count holds
    Clock().advance(60000);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 2);
    ConfigWrite(0x08, 0x30, 0x10);
    Clock().advance(2000);
    EXPECT_EQ(ConfigRead(0x08, 0xF9), 0);
    EXPECT_TRUE(Watchdog().timedOut());
    EXPECT_EQ(Watchdog().resets(), 0u);  // bit 3 of 0xF0 clear: no reset asserted
}

TEST(SuperIoWatchdog, ACounterOfZeroNeverTimesOut) {
    sim::resetBoard();
    Start(0);
    Clock().advance(100000);
    EXPECT_FALSE(Watchdog().timedOut());
    // Other registers of device 8 stay plain storage.
    ConfigWrite(0x08, 0xF8, 0x5A);
    EXPECT_EQ(ConfigRead(0x08, 0xF8), 0x5A);
}

}  // namespace
