// The board's external clock generator: the base clock (BCLK) it feeds the
// processor, programmable from 40 to 538 MHz in 10 kHz steps; 100 MHz out
// of reset. The firmware programs it while it boots.
#pragma once
#include <cstdint>

namespace sim {

class ClockGenerator {
public:
    static constexpr uint32_t kResetKhz = 100000;
    static constexpr uint32_t kMinKhz = 40000, kMaxKhz = 538000, kStepKhz = 10;

    uint32_t bclkKhz() const { return bclkKhz_; }
    // False (and nothing changes) for a frequency the generator cannot make.
    bool setBclkKhz(uint32_t khz) {
        if (khz < kMinKhz || khz > kMaxKhz || khz % kStepKhz != 0) return false;
        bclkKhz_ = khz;
        return true;
    }
    void reset() { bclkKhz_ = kResetKhz; }

private:
    uint32_t bclkKhz_ = kResetKhz;
};

}  // namespace sim
