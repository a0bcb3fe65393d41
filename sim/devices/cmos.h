// The RTC's battery-backed CMOS RAM behind the index/data ports 0x70/0x71:
// 128 bytes, index in bits 0-6 of the index port (bit 7 gates NMI and is
// not part of the address). The firmware's update markers live here (0x6E
// while the flash is being rewritten, 0x78 at flash end). Kept in the state
// directory (cmos.bin), written whole and atomically after every change. A
// board whose cmos.bin was absent keeps it absent while the RAM reads all
// 0 (a check pass sets the update marker and clears it again).
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "sim/bus/ports.h"

namespace sim {

class StateDir;

class Cmos : public BytePortDevice {
public:
    static constexpr IoPort kIndexPort = 0x70;
    static constexpr IoPort kDataPort = 0x71;
    static constexpr size_t kSize = 128;
    static constexpr const char* kStateFile = "cmos.bin";

    // Loads cmos.bin when present; a new board's CMOS reads 0. Throws
    // StateError for a file that cannot be read or is not 128 bytes.
    explicit Cmos(StateDir& state);
    // The RAM a cmos.bin holds; throws StateError naming source.
    static std::array<uint8_t, kSize> parse(const std::string& bytes, const std::string& source);

    uint8_t at(uint8_t index) const { return bytes_[index % kSize]; }
    // Board side (tests, vboard): throws StateError, keeping the old byte,
    // when cmos.bin cannot be written.
    void set(uint8_t index, uint8_t value);
    // With the power gone the RAM takes no more writes.
    void powerOff() { powered_ = false; }

protected:
    uint8_t inByte(IoPort port) override;
    void outByte(IoPort port, uint8_t value) override;

private:
    void save();

    StateDir& state_;
    bool saved_ = false;  // cmos.bin existed at power-on
    std::array<uint8_t, kSize> bytes_{};
    uint8_t index_ = 0;
    bool powered_ = true;
};

}  // namespace sim
