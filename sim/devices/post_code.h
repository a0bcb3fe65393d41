// The POST code port 0x80: the byte the firmware writes as it passes each
// step of its power-on self test, latched for the board's two-digit display.
// A read returns the last code; the display keeps it across a reset.
#pragma once
#include <cstdint>

#include "sim/bus/ports.h"

namespace sim {

class PostCodePort : public BytePortDevice {
public:
    static constexpr IoPort kPort = 0x80;

    uint8_t code() const { return code_; }

protected:
    uint8_t inByte(IoPort) override { return code_; }
    void outByte(IoPort, uint8_t value) override { code_ = value; }

private:
    uint8_t code_ = 0xFF;
};

}  // namespace sim
