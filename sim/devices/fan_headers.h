// The board's five fan headers as they are wired. Each switchable header has
// a drive stage with two control lines from Super I/O GPIO pins (pins named
// as the chip names them: 50 = group 5, bit 0):
//   supply  high: the header's power pin sits at 12 V and the fan's speed
//           follows the PWM line (PWM mode)
//   linear  low: the linear stage sets the power pin to duty x 12 V (DC mode)
// The header runs in PWM mode while its supply line is high and its linear
// line is not pulled low, in DC mode otherwise. The chip's low-speed control
// output for the header (a bit of logical device 0x0D register 0xE1) takes
// the header into DC mode whatever the lines say. The drive mode goes to a
// PCH sense pad: high = PWM. Released pins are pulled up (the board's input
// level), so a header whose lines nobody drives runs in PWM mode.
//
// The CPU header has no switch and always drives PWM; the pump header has a
// supply line only.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "sim/devices/superio.h"

namespace sim {

class FanHeaders {
public:
    static constexpr uint8_t kNoPin = 0xFF;
    static constexpr uint8_t kLowSpeedDevice = 0x0D, kLowSpeedRegister = 0xE1;

    struct Header {
        const char* name;
        SioReading fan;
        uint8_t supplyPin;     // kNoPin: the power pin is wired to 12 V
        uint8_t linearPin;     // kNoPin: no linear stage
        uint8_t lowSpeedBit;   // in device 0x0D register 0xE1; 0: none
        uint32_t sensePad;     // PCH pad (group in bits 23:16, pad in 7:0); 0: none
    };
    static const std::array<Header, kSioFanCount> kHeaders;

    explicit FanHeaders(const SuperIo& sio) : sio_(sio) {}

    // True while the header drives its fan in PWM mode.
    bool drivesPwm(SioReading fan) const;
    // The level the header puts on a PCH pad, if the pad is one of the
    // sense pads.
    std::optional<bool> senseLevel(uint32_t pad) const;

private:
    bool pinHigh(uint8_t pin) const;
    const SuperIo& sio_;
};

}  // namespace sim
