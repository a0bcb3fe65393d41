// PCI Express configuration space behind the ECAM window: 4 KiB per function,
// address = base | bus << 20 | device << 15 | function << 12 | register.
// A function that is not present reads all ones and ignores writes, as the
// root complex answers an unsupported request.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "sim/bus/memory.h"
#include "sim/types.h"

namespace sim {

struct PciAddress {
    uint8_t bus = 0, device = 0, function = 0;
    auto operator<=>(const PciAddress&) const = default;
};

// One function's 4 KiB configuration space with a per-byte write mask
// (1 bits are writable; everything else keeps its reset value).
class PciFunction {
public:
    PciFunction(uint16_t vendor, uint16_t device, uint32_t classRevision);

    uint8_t read8(uint16_t reg) const { return config_[reg & 0xFFF]; }
    uint16_t read16(uint16_t reg) const;
    uint32_t read32(uint16_t reg) const;
    // Environment face: set a register's value (reset values, straps).
    void set8(uint16_t reg, uint8_t v) { config_[reg & 0xFFF] = v; }
    void set16(uint16_t reg, uint16_t v);
    void set32(uint16_t reg, uint32_t v);
    void setWritable(uint16_t reg, unsigned bytes, uint32_t mask);
    // Driver face: a byte written through the ECAM window.
    void driverWrite8(uint16_t reg, uint8_t v);

private:
    std::array<uint8_t, 4096> config_{};
    std::array<uint8_t, 4096> writable_{};
};

class Pci : public MmioDevice {
public:
    static constexpr PhysAddr kEcamBase = 0xC0000000;
    static constexpr uint64_t kEcamSize = 0x10000000;  // buses 0-255

    static constexpr PhysAddr ecamAddress(PciAddress a, uint16_t reg) {
        return kEcamBase | PhysAddr(a.bus) << 20 | PhysAddr(a.device & 0x1F) << 15 |
               PhysAddr(a.function & 7) << 12 | (reg & 0xFFF);
    }

    PciFunction& add(PciAddress address, std::unique_ptr<PciFunction> function);
    PciFunction* find(PciAddress address);
    void remove(PciAddress address);

    // MmioDevice: offsets within the ECAM window.
    void fill(uint64_t offset, std::span<uint8_t> out) override;
    void take(uint64_t offset, std::span<const uint8_t> bytes) override;

private:
    std::map<PciAddress, std::unique_ptr<PciFunction>> functions_;
};

}  // namespace sim
