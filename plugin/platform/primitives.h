// Hardware primitives over KALO: ports, MSRs, physical mappings, MMIO in
// 4 KiB windows, PCI Express configuration through the ECAM window, CPUID,
// a millisecond busy-wait and the integrated-graphics probes.
#pragma once
#include <stdint.h>

#include "interfaces/kalo.h"

// 1 when the processor's integrated graphics is in use (set by group 0x03
// constructors, read by group 0x0E ones).
extern uint8_t IGD_OR_OGD;

constexpr uint32_t kMapFailed = 0x80000002;     // a physical mapping could not be made
constexpr uint32_t kEcamBase = 0xC0000000;      // PCI Express configuration window
constexpr uint16_t kIntelVendorId = 0x8086;

uint8_t PortRead8(uint16_t port);
uint32_t PortRead32(uint16_t port);
void PortWrite8(uint16_t port, uint32_t value);

uint8_t* MapPhys(uint32_t physical, uint32_t size, KaloHandle* handle);
void UnmapPhys(KaloHandle handle, uint8_t* linear);

void MsrRead(uint32_t index, uint64_t* value);
void MsrWrite(uint32_t index, uint64_t* value);

// 0, or kMapFailed with the output untouched. An access must lie inside one
// 4 KiB page.
uint32_t MmioRead8(uint32_t physical, uint8_t* out);
uint32_t MmioRead16(uint32_t physical, uint16_t* out);
uint32_t MmioRead32(uint32_t physical, uint32_t* out);
uint32_t MmioWrite8(uint32_t physical, uint8_t value);
uint32_t MmioWrite16(uint32_t physical, uint16_t value);
uint32_t MmioWrite32(uint32_t physical, uint32_t value);

uint32_t PciAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
uint32_t PciRead16(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint16_t* out);
uint32_t PciRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t* out);

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};
CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf);

// Spins until the tick count has passed now + ms; never sleeps.
void DelayMs(uint32_t ms);

void IsIgdEnabled(uint8_t* flag);
void ReadIgdVendorId(uint16_t* vendor);
