// The watchdog timer and its place in the Super I/O's configuration space.
#include "sim/devices/superio_watchdog.h"

#include "sim/clock.h"
#include "sim/devices/superio.h"

namespace sim {

// Consumes whole units and carries the remainder: with 3 loaded at 0 in seconds, a call at 2500
// leaves the counter at 1 and the unit start at 2000, so the next decrement is due at 3000. How
// often it is called therefore does not shift a running count, as long as nowMs never goes back,
// since the subtraction is unsigned.
void SioWatchdog::advance(uint64_t nowMs, const Settings& settings) {
    if (!settings.enabled || counter_ == 0) {
        unitStartMs_ = nowMs;  // a stopped timer starts a fresh unit when it runs again
        return;
    }
    const uint64_t unit = settings.minutes ? kMinuteMs : kSecondMs;
    while (counter_ != 0 && nowMs - unitStartMs_ >= unit) {
        unitStartMs_ += unit;
        if (--counter_ == 0) {
            timedOut_ = true;
            if (settings.resetOutput) ++resets_;
        }
    }
    if (counter_ == 0) unitStartMs_ = nowMs;
}

void SioWatchdog::load(uint8_t count, uint64_t nowMs) {
    counter_ = count;
    unitStartMs_ = nowMs;
}

void SioWatchdog::writeStatus(uint8_t value) {
    if (value & kTimedOutBit) timedOut_ = false;
}

SioWatchdog::Settings SuperIo::watchdogSettings() const {
    return {(devices_[SioWatchdog::kDevice][kActivation] & SioWatchdog::kEnableBit) != 0,
            (devices_[SioWatchdog::kControlDevice][SioWatchdog::kControl] & SioWatchdog::kMinutesBit) != 0,
            (devices_[SioWatchdog::kControlDevice][SioWatchdog::kControl] & SioWatchdog::kResetOutputBit) != 0};
}

void SuperIo::advanceWatchdog() {
    // The count of resets only grows in advance, so a difference after the call means this very
    // call timed out with the reset output on.
    const uint32_t asserted = watchdog_.resets();
    watchdog_.advance(clock_.now_ms(), watchdogSettings());
    // Last: the board resets the chip with everything else.
    if (watchdog_.resets() != asserted && resetLine) resetLine();
}

// Keeps at most one clock event pending, at the instant resetAt gives. A timeout without the reset
// output needs no event, since register reads and writes catch the count up themselves.
void SuperIo::scheduleWatchdog() {
    if (watchdogTimer_) clock_.cancel(*watchdogTimer_);
    watchdogTimer_.reset();
    std::optional<uint64_t> at = watchdog_.resetAt(watchdogSettings());
    if (!at) return;
    watchdogTimer_ = clock_.schedule(*at, [this] {
        // The event has fired, so its handle goes first; otherwise a later scheduleWatchdog would
        // cancel a spent event.
        watchdogTimer_.reset();
        advanceWatchdog();
    });
}

SioWatchdog& SuperIo::watchdog() {
    advanceWatchdog();
    return watchdog_;
}

std::optional<uint8_t> SuperIo::watchdogRead(uint8_t device, uint8_t reg) {
    if (device != SioWatchdog::kDevice || (reg != SioWatchdog::kCounter && reg != SioWatchdog::kStatus))
        return std::nullopt;
    advanceWatchdog();
    return reg == SioWatchdog::kCounter ? watchdog_.counter() : watchdog_.status();
}

std::optional<uint8_t> SuperIo::watchdogPeek(uint8_t device, uint8_t reg) const {
    if (device != SioWatchdog::kDevice || (reg != SioWatchdog::kCounter && reg != SioWatchdog::kStatus))
        return std::nullopt;
    // Advances a copy, so peeking neither changes the chip nor pulls the reset line.
    SioWatchdog now = watchdog_.at(clock_.now_ms(), watchdogSettings());
    return reg == SioWatchdog::kCounter ? now.counter() : now.status();
}

bool SuperIo::watchdogWrite(uint8_t device, uint8_t reg, uint8_t value, bool poke) {
    const bool counter = device == SioWatchdog::kDevice && reg == SioWatchdog::kCounter;
    const bool status = device == SioWatchdog::kDevice && reg == SioWatchdog::kStatus;
    const bool settings = (device == SioWatchdog::kDevice && reg == kActivation) ||
                          (device == SioWatchdog::kControlDevice && reg == SioWatchdog::kControl);
    if (!counter && !status && !settings) return false;
    // Time up to this write counts under the settings it replaces.
    advanceWatchdog();
    if (counter) watchdog_.load(value, clock_.now_ms());
    if (status && poke) watchdog_.setTimedOut((value & SioWatchdog::kTimedOutBit) != 0);
    else if (status) watchdog_.writeStatus(value);
    if (settings) devices_[device][reg] = value;  // stored as any register
    // The deadline depends on the counter, enable, unit and reset output, so a write to any of
    // them needs a new event.
    scheduleWatchdog();
    return true;
}

}  // namespace sim
