/*
 * Works out each header's drive mode from the Super I/O's current pins and low-speed register on
 * every call, keeping no state of its own.
 */
#include "sim/devices/fan_headers.h"

namespace sim {

const std::array<FanHeaders::Header, kSioFanCount> FanHeaders::kHeaders = {{
    {"CPU fan", SioReading::CpuFan, kNoPin, kNoPin, 0x00, 0},
    {"chassis fan 1", SioReading::Chassis1Fan, 50, 52, 0x01, 0x000B000D},
    {"chassis fan 2", SioReading::Chassis2Fan, 26, 27, 0x08, 0x00070011},
    {"chassis fan 3", SioReading::Chassis3Fan, 44, 45, 0x10, 0x000B0009},
    {"pump", SioReading::PumpFan, 34, kNoPin, 0x00, 0x00050015},
}};

namespace {
// Drops bits 31:24 and 15:8, so pad numbers that differ only there compare equal.
constexpr uint32_t Normalised(uint32_t pad) { return pad & 0x00FF00FF; }
}  // namespace

// Pin 52 is group 5, bit 2.
bool FanHeaders::pinHigh(uint8_t pin) const { return (sio_.gpioPins(pin / 10) >> (pin % 10)) & 1; }

bool FanHeaders::drivesPwm(SioReading fan) const {
    for (const Header& h : kHeaders) {
        if (h.fan != fan) continue;
        // Tested before the pins because it overrides them.
        if (h.lowSpeedBit && (sio_.configRegister(kLowSpeedDevice, kLowSpeedRegister) & h.lowSpeedBit)) return false;
        const bool supply = h.supplyPin == kNoPin || pinHigh(h.supplyPin);
        const bool linear = h.linearPin != kNoPin && !pinHigh(h.linearPin);
        return supply && !linear;
    }
    // A fan without a table entry counts as PWM driven.
    return true;
}

std::optional<bool> FanHeaders::senseLevel(uint32_t pad) const {
    for (const Header& h : kHeaders)
        if (h.sensePad != 0 && Normalised(h.sensePad) == Normalised(pad)) return drivesPwm(h.fan);
    return std::nullopt;
}

}  // namespace sim
