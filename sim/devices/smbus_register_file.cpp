/*
 * Turns a profile section into register contents and plays a 256-byte register device from them,
 * one complete bus cycle per call. Byte, word and block writes all go through store(), which
 * counts them, guards read-only registers and calls changed(); reads take regs_ directly. Send and
 * receive byte share pointer_, which the other cycles neither use nor move.
 */
#include "sim/devices/smbus_register_file.h"

#include "sim/profile.h"

namespace sim {

RegisterFileConfig registerFileConfig(const nlohmann::json& section, const std::string& field,
                                      const std::string& source) {
    auto fail = [&](const std::string& at, const std::string& why) {
        throw ProfileError(source + ": field '" + field + "." + at + "': " + why);
    };
    RegisterFileConfig c;
    c.present = section.at("present").get<bool>();
    uint64_t n = profileNumber(section.at("blockReadLength"));
    if (n > 0xFF) fail("blockReadLength", "must lie in 0-255");
    c.blockReadLength = size_t(n);
    const nlohmann::json& registers = section.at("registers");
    for (auto it = registers.begin(); it != registers.end(); ++it) {
        // JSON keys are strings, so the key is wrapped as a JSON value and profileNumber() can
        // take it like the byte beside it.
        uint64_t r = profileNumber(nlohmann::json(it.key()));
        uint64_t v = profileNumber(it.value());
        if (r > 0xFF) fail("registers." + it.key(), "not a register number (0x00-0xFF)");
        if (v > 0xFF) fail("registers." + it.key(), "expected a byte (0-255)");
        c.registers.emplace_back(uint8_t(r), uint8_t(v));
    }
    return c;
}

SmbusRegisterFile::SmbusRegisterFile(const RegisterFileConfig& config)
    : present_(config.present), blockReadLength_(config.blockReadLength) {
    for (auto [r, v] : config.registers) regs_[r] = v;
    // This copy is what reset() restores; later setReg() calls change only the live registers.
    resetRegs_ = regs_;
}

void SmbusRegisterFile::reset() {
    for (size_t r = 0; r < regs_.size(); ++r)
        if (!readOnly_.test(r)) regs_[r] = resetRegs_[r];
    pointer_ = 0;
}

void SmbusRegisterFile::store(uint8_t r, uint8_t v) {
    // A write to a read-only register counts here too, but changes nothing and does not call
    // changed().
    ++writes_;
    if (readOnly_.test(r)) return;
    regs_[r] = v;
    changed(r);
}

bool SmbusRegisterFile::sendByte(uint8_t byte) {
    pointer_ = byte;
    return true;
}

bool SmbusRegisterFile::receiveByte(uint8_t& out) {
    out = regs_[pointer_];
    return true;
}

bool SmbusRegisterFile::writeByte(uint8_t command, uint8_t value) {
    store(command, value);
    return true;
}

bool SmbusRegisterFile::readByte(uint8_t command, uint8_t& out) {
    out = regs_[command];
    return true;
}

bool SmbusRegisterFile::writeWord(uint8_t command, uint16_t value) {
    store(command, uint8_t(value));
    // The high byte's register wraps: 0x1234 written at 0xFF puts 0x34 in 0xFF and 0x12 in 0x00.
    store(uint8_t(command + 1), uint8_t(value >> 8));
    return true;
}

bool SmbusRegisterFile::readWord(uint8_t command, uint16_t& out) {
    out = uint16_t(regs_[command] | regs_[uint8_t(command + 1)] << 8);
    return true;
}

bool SmbusRegisterFile::writeBlock(uint8_t command, std::span<const uint8_t> bytes) {
    uint8_t r = command;
    for (uint8_t b : bytes) store(r++, b);
    return true;
}

bool SmbusRegisterFile::readBlock(uint8_t command, std::vector<uint8_t>& out) {
    out.clear();
    uint8_t r = command;
    for (size_t i = 0; i < blockReadLength_; ++i) out.push_back(regs_[r++]);
    return true;
}

}  // namespace sim
