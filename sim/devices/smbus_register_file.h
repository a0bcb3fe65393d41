// An SMBus device that is a file of 256 byte registers addressed by the
// command code, as simple regulator controllers are: byte and word cycles
// reach register `command` (a word: command and command + 1, low byte
// first), block cycles run on from `command` (wrapping at 0xFF), and send
// byte / receive byte use a register pointer that send byte sets. A block
// read answers with the device's block length. Read-only registers keep
// their value when written; a write to a register calls changed().
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/devices/smbus_host.h"

namespace sim {

// What a register-file device is on a given board.
struct RegisterFileConfig {
    bool present = true;           // answers at its address
    size_t blockReadLength = 32;   // the count its block reads announce (0-255)
    std::vector<std::pair<uint8_t, uint8_t>> registers;  // reset values
};
// From a profile section {"present", "blockReadLength", "registers":
// {"0xNN": byte}}; throws ProfileError "SOURCE: field 'SECTION.x': why".
RegisterFileConfig registerFileConfig(const nlohmann::json& section, const std::string& field,
                                      const std::string& source);

class SmbusRegisterFile : public SmbusTarget {
public:
    explicit SmbusRegisterFile(const RegisterFileConfig& config);

    bool present() const { return present_; }
    // Environment face: register contents without the device's write rules.
    uint8_t reg(uint8_t r) const { return regs_[r]; }
    void setReg(uint8_t r, uint8_t v) { regs_[r] = v; }
    // Number of driver writes that reached a register.
    uint64_t writes() const { return writes_; }
    // A reset: the registers back to their reset values (read-only ones keep theirs).
    void reset();

    bool sendByte(uint8_t byte) override;
    bool receiveByte(uint8_t& out) override;
    bool writeByte(uint8_t command, uint8_t value) override;
    bool readByte(uint8_t command, uint8_t& out) override;
    bool writeWord(uint8_t command, uint16_t value) override;
    bool readWord(uint8_t command, uint16_t& out) override;
    bool writeBlock(uint8_t command, std::span<const uint8_t> bytes) override;
    bool readBlock(uint8_t command, std::vector<uint8_t>& out) override;

protected:
    void setReadOnly(uint8_t r) { readOnly_.set(r); }
    // A register the driver wrote (after the write).
    virtual void changed(uint8_t) {}

private:
    void store(uint8_t r, uint8_t v);

    std::array<uint8_t, 256> regs_{};
    std::array<uint8_t, 256> resetRegs_{};
    std::bitset<256> readOnly_;
    bool present_;
    size_t blockReadLength_;
    uint8_t pointer_ = 0;
    uint64_t writes_ = 0;
};

}  // namespace sim
