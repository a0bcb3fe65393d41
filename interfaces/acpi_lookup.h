// ACPI table lookup compiled into each deliverable: GetSystemFirmwareTable
// when the system offers it, else a walk from the RSDP in E0000h-FFFFFh
// through the RSDT. Each deliverable keeps its own AcpiLookup state (the
// cached RSDT address) in a constant-initialised static.
//
// Every read stays inside what was mapped: a table length below the header
// gives no entries, an RSDT is read only as far as the 256 entries mapped,
// and a table is copied only as far as both its length and the buffer go.
#pragma once
#include <stdint.h>
#include "interfaces/kalo.h"

namespace acpi {

// Signatures as 32-bit values whose bytes spell the name ("FACP" = 0x50434146).
constexpr uint32_t signature(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
inline constexpr uint32_t kFacp = signature("FACP");
inline constexpr uint32_t kDsdt = signature("DSDT");
inline constexpr uint32_t kProviderAcpi = 0x41435049;  // 'ACPI' as Windows takes it

inline constexpr uint32_t kRsdpAreaBase = 0xE0000;
inline constexpr uint32_t kRsdpAreaSize = 0x20000;
inline constexpr uint32_t kRsdpRsdtOffset = 16;
inline constexpr uint32_t kHeaderSize = 36;    // common table header
inline constexpr uint32_t kLengthOffset = 4;
inline constexpr uint32_t kMaxRsdtEntries = 256;
inline constexpr uint32_t kRsdtMapSize = kHeaderSize + 4 * kMaxRsdtEntries;  // 1060
inline constexpr uint32_t kFacpDsdtOffset = 40;
// The longest table either library maps whole. A desktop board's DSDT is a
// few hundred KiB; a length past this bound, or one that would run the table
// past the end of the 32-bit physical space the RSDT's pointers address, is
// a table that lies (or open bus reading all ones) and is not followed.
inline constexpr uint32_t kMaxTableLength = 16u << 20;  // 16 MiB

struct AcpiLookup {
    uint32_t rsdt;  // physical address from the RSDP, 0 = not found yet
};

// Offset of the first match of an ASCII pattern of n bytes, or -1.
int32_t FindAsciiPattern(const uint8_t* buffer, uint32_t length, const char* pattern, uint32_t n);

// Physical address of the table with this signature, or 0. For "FACP" a
// second pass accepts the first table whose offset-40 pointer leads to a
// table signed "DSDT".
uint32_t FindAcpiTable(AcpiLookup& state, uint32_t sig);

// Whether a table at address whose header gives length can be mapped whole:
// at least its header, at most kMaxTableLength, and ending below 4 GiB.
bool TableLengthPlausible(uint32_t address, uint32_t length);

// Copies the table into buffer (at most size bytes). True when filled.
bool GetAcpiTable(AcpiLookup& state, uint32_t sig, void* buffer, uint32_t size);

}  // namespace acpi
