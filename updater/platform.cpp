// Port, SMI and physical-memory helpers over KALO.
#include "updater/module.h"

namespace fenwick {

void PostCode(uint8_t code) { SetPortVal(kPostPort, code, 1); }

// The index must be written first: it selects the cell that the data port then writes.
void WriteCmos(uint8_t index, uint8_t value) {
    SetPortVal(kCmosIndexPort, index, 1);
    SetPortVal(kCmosDataPort, value, 1);
}

void TriggerSmi(uint8_t function, KaloSmiRegs& regs) {
#if defined(__x86_64__) || defined(_WIN64)
    SetPortValReg(kSmiPort, function, 1, &regs);
#else
    SetPortValReg(kSmiPort, function, 1, regs);
#endif
}

// Leaves b untouched on failure, so a zeroed buffer keeps physical at 0. An address such as
// 0x100000000 is refused, as its low 32 bits would read 0.
bool AllocateBuffer(PhysBuffer& b, uint32_t size) {
    KaloHandle handle = 0;
    KaloPhysAddr address = AllocatePhysMemory(size, &handle);
    // The SMI records carry 32-bit addresses: a block above 4 GiB is unusable.
    if (address == 0 || (sizeof(KaloPhysAddr) > 4 && (uint64_t(address) >> 32) != 0)) {
        if (address != 0) FreePhysMemory(handle);
        return false;
    }
    b.physical = uint32_t(address);
    b.allocHandle = handle;
    b.allocated = true;
    return true;
}

// Needs b.physical set, by AllocateBuffer or from a firmware descriptor.
bool MapBuffer(PhysBuffer& b, uint32_t size) {
    b.linear = MapPhysToLin(b.physical, size, &b.mapHandle);
    return b.linear != nullptr;
}

// Unmaps before freeing, and frees only what AllocateBuffer obtained. The reset at the end makes a
// second call do nothing.
void ReleaseBuffer(PhysBuffer& b) {
    if (b.linear) UnmapPhysicalMemory(b.mapHandle, b.linear);
    if (b.allocated) FreePhysMemory(b.allocHandle);
    b = PhysBuffer{0, nullptr, 0, 0, false};
}

// With n == 0 the pointers are not touched and the ranges count as equal.
bool BytesEqual(const uint8_t* a, const uint8_t* b, uint32_t n) {
    return n == 0 || __builtin_memcmp(a, b, n) == 0;
}
void CopyBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
    if (n) __builtin_memcpy(dst, src, n);
}
void FillBytes(uint8_t* dst, uint8_t value, uint32_t n) {
    if (n) __builtin_memset(dst, value, n);
}

}  // namespace fenwick
