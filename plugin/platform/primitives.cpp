/*
 * Turns physical addresses, port numbers and PCI coordinates into single hardware accesses through
 * the KALO calls. A PCI read is first turned into a physical address by PciAddress, then goes
 * through the MMIO readers, which map one page, touch the register and unmap it again. Failure to
 * map travels back up as kMapFailed, while the port and MSR wrappers report no status. The
 * graphics probes at the end sit on top of the PCI reads.
 */
#include "plugin/platform/primitives.h"

#include "interfaces/kernel32.h"
#include "plugin/framework/debug_format.h"

uint8_t IGD_OR_OGD = 0;

namespace {

constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kPageMask = kPageSize - 1;

// Maps the 4 KiB page holding `physical`, runs `access` on the register's
// address inside the window, unmaps. Nothing is cached between accesses.
template <class Access>
uint32_t WithWindow(uint32_t physical, Access access) {
    KaloHandle handle = 0;
    // Address 0xC00FC020 maps page 0xC00FC000 and is accessed at offset 0x20. When mapping fails
    // the access never runs, which is why a reader's output keeps its earlier value.
    uint8_t* window = MapPhys(physical & ~kPageMask, kPageSize, &handle);
    if (window == nullptr) return kMapFailed;
    access(window + (physical & kPageMask));
    UnmapPhys(handle, window);
    return 0;
}

template <class T>
uint32_t MmioRead(uint32_t physical, T* out) {
    // T sets the width of the bus access, and volatile keeps the compiler from dropping or merging
    // the load.
    return WithWindow(physical, [out](uint8_t* reg) { *out = *reinterpret_cast<volatile T*>(reg); });
}

template <class T>
uint32_t MmioWrite(uint32_t physical, T value) {
    return WithWindow(physical, [value](uint8_t* reg) { *reinterpret_cast<volatile T*>(reg) = value; });
}

}  // namespace

uint8_t PortRead8(uint16_t port) {
    uint32_t v = 0;
    GetPortVal(port, &v, 1);
    return static_cast<uint8_t>(v & 0xFF);
}

uint32_t PortRead32(uint16_t port) {
    uint32_t v = 0;
    GetPortVal(port, &v, 4);
    return v;
}

void PortWrite8(uint16_t port, uint32_t value) { SetPortVal(port, value & 0xFF, 1); }

uint8_t* MapPhys(uint32_t physical, uint32_t size, KaloHandle* handle) { return MapPhysToLin(physical, size, handle); }
void UnmapPhys(KaloHandle handle, uint8_t* linear) { UnmapPhysicalMemory(handle, linear); }

void MsrRead(uint32_t index, uint64_t* value) { KALO_ReadMSR(index, value); }
void MsrWrite(uint32_t index, uint64_t* value) { KALO_WriteMSR(index, value); }

uint32_t MmioRead8(uint32_t physical, uint8_t* out) { return MmioRead(physical, out); }
uint32_t MmioRead16(uint32_t physical, uint16_t* out) { return MmioRead(physical, out); }
uint32_t MmioRead32(uint32_t physical, uint32_t* out) { return MmioRead(physical, out); }
uint32_t MmioWrite8(uint32_t physical, uint8_t value) { return MmioWrite(physical, value); }
uint32_t MmioWrite16(uint32_t physical, uint16_t value) { return MmioWrite(physical, value); }
uint32_t MmioWrite32(uint32_t physical, uint32_t value) { return MmioWrite(physical, value); }

uint32_t PciAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    // Bus 0, device 31, function 4, register 0x20 gives 0xC0000000 + 0xF8000 + 0x4000 + 0x20 =
    // 0xC00FC020. Keep device below 32, function below 8 and register below 0x1000: the masks are
    // wider than those fields, so larger values run into the neighbouring one.
    return kEcamBase | (bus & 0xFF) << 20 | (device & 0xFF) << 15 | (function & 0xFF) << 12 | (reg & 0xFFFF);
}

uint32_t PciRead16(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint16_t* out) {
    return MmioRead16(PciAddress(bus, device, function, reg), out) ? kMapFailed : 0;
}

uint32_t PciRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t* out) {
    return MmioRead32(PciAddress(bus, device, function, reg), out) ? kMapFailed : 0;
}

CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidResult r{};
#if defined(_WIN32)
    __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
#else
    // Linux builds run on the virtual board, whose processor answers CPUID.
    uint32_t regs[4] = {};
    VboardCpuid(leaf, subleaf, regs);
    r = CpuidResult{regs[0], regs[1], regs[2], regs[3]};
#endif
    return r;
}

void DelayMs(uint32_t ms) {
    uint32_t until = GetTickCount() + ms;
    // The <= spins through the target tick itself: started at tick 1000, a 1 ms delay ends at 1002
    // or later.
    while (GetTickCount() <= until) {
    }
}

// Both conditions must hold: 0x50 reading 0 and 0x54 reading 0x10 give 1, while one failed read is
// enough to give 0.
void IsIgdEnabled(uint8_t* flag) {
    // A read that fails leaves its register at a value that reads as
    // "graphics off" (VGA disabled, device 2 not enabled).
    uint32_t reg50 = 0x2;
    uint32_t reg54 = 0;
    PciRead32(0, 0, 0, 0x50, &reg50);
    DebugLog("Reg50 = 0x%x.\n", reg50);
    PciRead32(0, 0, 0, 0x54, &reg54);
    DebugLog("Reg54 = 0x%x.\n", reg54);
    // Host bridge: 0x50 bit 1 disables the graphics' VGA function; 0x54 bit 4
    // enables device 2, the integrated graphics.
    *flag = (reg50 & 0x2) == 0 && (reg54 & 0x10) != 0 ? 1 : 0;
}

void ReadIgdVendorId(uint16_t* vendor) {
    // The status is dropped, so the caller must initialise *vendor: a failed mapping leaves it as
    // it was, and it is logged next.
    PciRead16(0, 2, 0, 0, vendor);
    DebugLog("IGD Present = 0x%x.\n", *vendor);
}
