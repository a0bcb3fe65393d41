/*
 * Serves PCI configuration space by splitting each window offset into a function address and a
 * register, then passing bytes to that function's array. Driver writes go through a per-byte mask;
 * the set methods bypass it, so values can be placed in registers the driver cannot change. A new
 * function has only part of its command register writable until setWritable opens more.
 */
#include "sim/devices/pci.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint16_t kVendorId = 0x00, kDeviceId = 0x02, kCommand = 0x04, kClassRevision = 0x08;
constexpr uint16_t kCommandWritable = 0x0547;  // I/O, memory, bus master, parity, SERR, INTx disable

// Offset 0xFB004 gives bus 0, device 31, function 3; the low 12 bits, the register, are left to
// the caller.
PciAddress addressOf(uint64_t offset) {
    return PciAddress{uint8_t(offset >> 20), uint8_t((offset >> 15) & 0x1F), uint8_t((offset >> 12) & 7)};
}
}  // namespace

PciFunction::PciFunction(uint16_t vendor, uint16_t device, uint32_t classRevision) {
    set16(kVendorId, vendor);
    set16(kDeviceId, device);
    set32(kClassRevision, classRevision);
    setWritable(kCommand, 2, kCommandWritable);
}

uint16_t PciFunction::read16(uint16_t reg) const { return uint16_t(read8(reg) | read8(uint16_t(reg + 1)) << 8); }

uint32_t PciFunction::read32(uint16_t reg) const {
    return uint32_t(read16(reg)) | uint32_t(read16(uint16_t(reg + 2))) << 16;
}

void PciFunction::set16(uint16_t reg, uint16_t v) {
    set8(reg, uint8_t(v));
    set8(uint16_t(reg + 1), uint8_t(v >> 8));
}

void PciFunction::set32(uint16_t reg, uint32_t v) {
    set16(reg, uint16_t(v));
    set16(uint16_t(reg + 2), uint16_t(v >> 16));
}

// Mask bytes go in lowest first and replace the mask already there: 0x0547 at 0x04 stores 0x47 at
// 0x04 and 0x05 at 0x05.
void PciFunction::setWritable(uint16_t reg, unsigned bytes, uint32_t mask) {
    for (unsigned i = 0; i < bytes; ++i) writable_[(reg + i) & 0xFFF] = uint8_t(mask >> (8 * i));
}

void PciFunction::driverWrite8(uint16_t reg, uint8_t v) {
    reg &= 0xFFF;
    config_[reg] = uint8_t((config_[reg] & ~writable_[reg]) | (v & writable_[reg]));
}

PciFunction& Pci::add(PciAddress address, std::unique_ptr<PciFunction> function) {
    auto& slot = functions_[address];
    // An occupied address destroys its old function here, so references and pointers to it
    // obtained earlier from add or find dangle.
    slot = std::move(function);
    return *slot;
}

PciFunction* Pci::find(PciAddress address) {
    auto it = functions_.find(address);
    return it == functions_.end() ? nullptr : it->second.get();
}

void Pci::remove(PciAddress address) { functions_.erase(address); }

void Pci::fill(uint64_t offset, std::span<uint8_t> out) {
    // One function's 4 KiB page at a time.
    size_t i = 0;
    while (i < out.size()) {
        uint64_t at = offset + i;
        // Stop at the page end, since the next byte belongs to another function: 4 bytes from
        // 0xFFE split into 2 and 2.
        size_t n = std::min<size_t>(out.size() - i, 0x1000 - size_t(at & 0xFFF));
        PciFunction* f = find(addressOf(at));
        for (size_t k = 0; k < n; ++k) out[i + k] = f ? f->read8(uint16_t((at + k) & 0xFFF)) : 0xFF;
        i += n;
    }
}

void Pci::take(uint64_t offset, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint64_t at = offset + i;
        if (PciFunction* f = find(addressOf(at))) f->driverWrite8(uint16_t(at & 0xFFF), bytes[i]);
    }
}

}  // namespace sim
