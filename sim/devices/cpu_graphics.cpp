/*
 * Serves the register page byte by byte, so an access of any width or alignment that covers the
 * request or default byte reaches it correctly.
 */
#include "sim/devices/cpu_graphics.h"

namespace sim {

void GraphicsRatio::fill(uint64_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) {
        const uint64_t at = offset + i;
        out[i] = at == kRequestOffset ? request_ : at == kDefaultOffset ? default_ : 0;
    }
}

// Only the request byte is stored; the default ratio and reserved bytes in the same write are
// dropped.
void GraphicsRatio::take(uint64_t offset, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (offset + i == kRequestOffset) request_ = bytes[i];
}

}  // namespace sim
