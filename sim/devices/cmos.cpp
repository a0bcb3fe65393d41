#include "sim/devices/cmos.h"

#include <string>

#include "sim/state.h"

namespace sim {

Cmos::Cmos(StateDir& state) : state_(state) {
    if (auto saved = state_.read(kStateFile)) {
        if (saved->size() != kSize) throw StateError(state_.describe(kStateFile) + ": CMOS state is not 128 bytes");
        for (size_t i = 0; i < kSize; ++i) bytes_[i] = uint8_t((*saved)[i]);
    }
}

void Cmos::save() {
    state_.write(kStateFile, std::string(reinterpret_cast<const char*>(bytes_.data()), kSize));
}

void Cmos::set(uint8_t index, uint8_t value) {
    if (!powered_) return;
    bytes_[index % kSize] = value;
    save();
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
    if (powered_ && bytes_[index_] != value) set(index_, value);
}

}  // namespace sim
