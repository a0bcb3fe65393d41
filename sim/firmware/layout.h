// Where the firmware keeps its data in physical memory. The reserved region
// lies below 4 GiB, as the 32-bit pointers in ACPI tables and SMI records
// require.
#pragma once
#include <cstdint>

#include "sim/types.h"

namespace sim::layout {

struct RamRegion {
    PhysAddr base;
    uint64_t size;
    const char* name;
};

// RAM the board always has. The legacy BIOS area (E0000h-FFFFFh) is where the
// OS looks for the RSDP; the RAM above 1 MiB lets an RSDP near the top of
// the area run on past FFFFFh as on a real machine.
constexpr RamRegion kConventionalRam{0x00000000, 0xA0000, "conventional memory"};
constexpr RamRegion kBiosArea{0x000E0000, 0x20000, "legacy BIOS area"};
constexpr RamRegion kLowExtendedRam{0x00100000, 0x100000, "extended memory"};
constexpr RamRegion kFirmwareReserved{0x7FE00000, 0x200000, "firmware reserved (ACPI, SMI buffers)"};
constexpr PhysAddr kAllocationPoolBase = 0x20000000;

constexpr PhysAddr kBiosAreaBase = kBiosArea.base;

// ACPI tables inside the reserved region.
constexpr PhysAddr kRsdt = 0x7FE00000;
constexpr PhysAddr kFacp = 0x7FE00100;
constexpr PhysAddr kMadt = 0x7FE00200;
constexpr PhysAddr kMcfg = 0x7FE00300;
constexpr PhysAddr kFacs = 0x7FE01000;  // 64-byte aligned
constexpr PhysAddr kDsdt = 0x7FE02000;

// Secure-flash buffers, named by the DSDT integer ASFH (a 32-byte
// descriptor whose u32s at 8..28 point at the buffers).
constexpr PhysAddr kAsfhDescriptor = 0x7FE10000;
constexpr PhysAddr kSmiDataBuffer = 0x7FE20000;       // 128 KiB
constexpr PhysAddr kSmiParameterBlock = 0x7FE40000;
constexpr PhysAddr kSecureFlashPolicy = 0x7FE41000;
constexpr PhysAddr kCapsuleLoadRecord = 0x7FE42000;
constexpr PhysAddr kFlashMethodRecord = 0x7FE43000;
constexpr PhysAddr kCapsuleChunkBuffer = 0x7FE50000;  // 64 KiB

// Variable-service buffers, named by the DSDT integer ANVM (a 24-byte
// descriptor whose u32s at 8..20 point at the buffers).
constexpr PhysAddr kAnvmDescriptor = 0x7FE60000;
constexpr PhysAddr kVariableRegisterImage = 0x7FE61000;  // 128 bytes
constexpr PhysAddr kVariableRequest = 0x7FE61100;        // 128 bytes
constexpr PhysAddr kVariableNameBuffer = 0x7FE61200;     // 512 bytes
constexpr PhysAddr kVariableDataBuffer = 0x7FE80000;     // 128 KiB

// The 272-byte firmware mailbox, published as the DSDT integer RAMB. The
// plug-in maps 64 KiB there, so the reserved region extends past that.
constexpr PhysAddr kMailbox = 0x7FF00000;

}  // namespace sim::layout
