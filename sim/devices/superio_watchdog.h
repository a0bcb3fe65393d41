// The Super I/O chip's watchdog timer.
//
// Driver face (configuration registers):
//   logical device 0x08, register 0x30 bit 4   timer enable (the device's
//                                              activation register)
//   logical device 0x08, register 0xF9         counter: a write loads it and
//                                              starts a fresh count unit; a
//                                              read gives what is left
//   logical device 0x08, register 0xFA bit 4   timed out; write 1 to clear
//   logical device 0x0D, register 0xF0 bit 3   a timeout drives the reset
//                                              output
//   logical device 0x0D, register 0xF0 bit 4   count in minutes, not seconds
// While enabled with a non-zero counter the timer counts down once a unit on
// the board's clock; reaching 0 sets the timed-out bit and, with the reset
// output on, asserts the board reset once. A counter of 0 stops it. A board
// reset stops the timer; the timed-out bit lives in the standby well, so it
// survives a warm reset (the firmware tells the cause by it) but not the
// loss of power.
//
// Environment face: the counter and the resets it asserted.
#pragma once
#include <cstdint>
#include <optional>

namespace sim {

class SioWatchdog {
public:
    static constexpr uint8_t kDevice = 0x08;
    static constexpr uint8_t kEnableBit = 0x10;  // in the device's register 0x30
    static constexpr uint8_t kCounter = 0xF9;
    static constexpr uint8_t kStatus = 0xFA;
    static constexpr uint8_t kTimedOutBit = 0x10;
    static constexpr uint8_t kControlDevice = 0x0D;
    static constexpr uint8_t kControl = 0xF0;
    static constexpr uint8_t kResetOutputBit = 0x08;
    static constexpr uint8_t kMinutesBit = 0x10;
    static constexpr uint64_t kSecondMs = 1000;
    static constexpr uint64_t kMinuteMs = 60000;

    // The settings in force from the last call until nowMs.
    struct Settings {
        bool enabled;
        bool minutes;
        bool resetOutput;
    };

    // Counts down to nowMs under the settings that held since the last call.
    void advance(uint64_t nowMs, const Settings& settings);
    // A write of the counter register at nowMs.
    void load(uint8_t count, uint64_t nowMs);
    // The status register as read, and a write of it (1 clears the bit).
    uint8_t status() const { return timedOut_ ? kTimedOutBit : 0; }
    void writeStatus(uint8_t value);
    // The environment's view: sets or clears the timed-out bit as given.
    void setTimedOut(bool timedOut) { timedOut_ = timedOut; }
    // The board clock at which the count under way asserts the reset, if it does.
    std::optional<uint64_t> resetAt(const Settings& settings) const {
        if (!settings.enabled || !settings.resetOutput || counter_ == 0) return std::nullopt;
        return unitStartMs_ + counter_ * (settings.minutes ? kMinuteMs : kSecondMs);
    }
    // A board reset: the timer stopped; the timed-out bit kept unless the
    // power was removed. resets() keeps counting.
    void boardReset(bool powerRemoved) {
        counter_ = 0;
        unitStartMs_ = 0;
        if (powerRemoved) timedOut_ = false;
    }
    // What advance(nowMs, settings) would leave, without advancing.
    SioWatchdog at(uint64_t nowMs, const Settings& settings) const {
        SioWatchdog w = *this;
        w.advance(nowMs, settings);
        return w;
    }

    uint8_t counter() const { return counter_; }
    bool timedOut() const { return timedOut_; }
    // How many times a timeout asserted the board reset.
    uint32_t resets() const { return resets_; }

private:
    uint8_t counter_ = 0;
    uint64_t unitStartMs_ = 0;  // when the count unit under way began
    bool timedOut_ = false;
    uint32_t resets_ = 0;
};

}  // namespace sim
