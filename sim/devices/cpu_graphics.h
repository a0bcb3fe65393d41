// The integrated graphics' ratio registers in the processor's MCHBAR
// window (MCHBAR at 0xFEDC0000), modelled as the 4 KiB register page that
// holds them:
//   0xFEDC5994  graphics ratio request, one byte, read/write (0xFF: none)
//   0xFEDC5998  default graphics ratio, one byte, read-only
// The other bytes of the page are reserved: they read 0 and ignore writes.
// Present only when the processor has integrated graphics.
#pragma once
#include <cstdint>
#include <span>

#include "sim/bus/memory.h"
#include "sim/types.h"

namespace sim {

class GraphicsRatio : public MmioDevice {
public:
    static constexpr PhysAddr kBase = 0xFEDC5000;
    static constexpr uint64_t kSize = 0x1000;
    static constexpr uint64_t kRequestOffset = 0x994;  // 0xFEDC5994
    static constexpr uint64_t kDefaultOffset = 0x998;  // 0xFEDC5998

    GraphicsRatio(uint8_t request, uint8_t defaultRatio)
        : resetRequest_(request), request_(request), default_(defaultRatio) {}

    // MmioDevice.
    void fill(uint64_t offset, std::span<uint8_t> out) override;
    void take(uint64_t offset, std::span<const uint8_t> bytes) override;

    // Environment face.
    uint8_t request() const { return request_; }
    uint8_t defaultRatio() const { return default_; }
    void reset() { request_ = resetRequest_; }

private:
    uint8_t resetRequest_;
    uint8_t request_;
    uint8_t default_;
};

}  // namespace sim
