#include "sim/devices/cmos.h"

#include <algorithm>
#include <string>

#include "sim/state.h"

namespace sim {

Cmos::Cmos(StateDir& state) : state_(state) {
    if (auto saved = state_.read(kStateFile)) {
        bytes_ = parse(*saved, state_.describe(kStateFile));
        saved_ = true;
    }
}

std::array<uint8_t, Cmos::kSize> Cmos::parse(const std::string& saved, const std::string& source) {
    if (saved.size() != kSize) throw StateError(source + ": CMOS state is not 128 bytes");
    std::array<uint8_t, kSize> bytes;
    for (size_t i = 0; i < kSize; ++i) bytes[i] = uint8_t(saved[i]);
    return bytes;
}

void Cmos::save() {
    const bool cleared = std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
    if (cleared && !saved_)
        state_.remove(kStateFile);  // what an absent file means
    else
        state_.write(kStateFile, std::string(reinterpret_cast<const char*>(bytes_.data()), kSize));
}

void Cmos::set(uint8_t index, uint8_t value) {
    if (!powered_) return;
    const uint8_t old = bytes_[index % kSize];
    bytes_[index % kSize] = value;
    try {
        save();
    } catch (const StateError&) {
        bytes_[index % kSize] = old;
        throw;
    }
}

uint8_t Cmos::inByte(IoPort port) {
    if (port == kIndexPort) return 0xFF;  // the index register is write-only
    return bytes_[index_];
}

void Cmos::outByte(IoPort port, uint8_t value) {
    if (port == kIndexPort) {
        index_ = value & 0x7F;
        return;
    }
    if (!powered_ || bytes_[index_] == value) return;
    // The port write has no status: the byte keeps its old value, as the
    // file does, and the line on stderr says why.
    try {
        set(index_, value);
    } catch (const StateError& e) {
        reportUnstoredChange(e);
    }
}

}  // namespace sim
