// The board's 24 MiB SPI flash layout and the formats inside it that the
// update library reads: firmware-volume headers, the FV_BB identity tag, the
// BSA_ record of FV_US_MAIN and the SICF store of FV_BACKUP. Compile-time
// data only; shared by the update library and its front end (the virtual
// board keeps its own map of the flash). No runtime library is used here.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace fenwick {

struct FlashRegion {
    uint32_t offset;
    uint32_t size;
    const char* name;
};

// Rows tile the flash without gaps, in flash order.
inline constexpr FlashRegion kRegionTable[] = {
    {0x0000000, 0x800000, "ME"},
    {0x0800000, 0x030000, "NVRAM"},
    {0x0830000, 0x030000, "NVRAM_BACKUP"},
    {0x0860000, 0x010000, "FV_BACKUP"},
    {0x0870000, 0x010000, "FV_EVENT_LOG"},
    {0x0880000, 0x010000, "IGD"},
    {0x0890000, 0x200000, "FV_DATA"},
    {0x0A90000, 0x040000, "FV_US_MAIN"},
    {0x0AD0000, 0x9F0000, "FV_MAIN"},
    {0x14C0000, 0x010000, "FV_US_MR_ROM"},
    {0x14D0000, 0x0C0000, "FV_BB_AFTER_MEMORY_WRAPPER"},
    {0x1590000, 0x080000, "FV_FSP_S"},
    {0x1610000, 0x0E0000, "FV_FSP_M"},
    {0x16F0000, 0x010000, "FV_FSP_T"},
    {0x1700000, 0x100000, "FV_BB"},
};
inline constexpr size_t kRegionCount = sizeof(kRegionTable) / sizeof(kRegionTable[0]);

inline constexpr uint32_t kImageSize = 0x01800000;
inline constexpr uint32_t kBlockSize = 0x1000;  // SPI NOR sector, the writer's chunk

constexpr bool namesEqual(const char* a, const char* b) {
    for (; *a || *b; ++a, ++b)
        if (*a != *b) return false;
    return true;
}

// Index of the first row with exactly this name, or -1.
constexpr int FindRegion(const char* name) {
    for (size_t i = 0; i < kRegionCount; ++i)
        if (namesEqual(kRegionTable[i].name, name)) return static_cast<int>(i);
    return -1;
}

constexpr bool regionTableTiles() {
    uint32_t next = 0;
    for (const auto& r : kRegionTable) {
        if (r.offset != next || r.size == 0 || r.size % kBlockSize != 0) return false;
        next = r.offset + r.size;
    }
    return next == kImageSize;
}
static_assert(regionTableTiles(), "regions must tile the 24 MiB flash");
static_assert(FindRegion("FV_BB") == 14 && FindRegion("FV_BB_AFTER_MEMORY") == -1);

// Firmware-volume header fields (the UEFI PI firmware-volume layout).
inline constexpr uint32_t kFvSignatureOffset = 40;       // "_FVH"
inline constexpr uint32_t kFvSignature = 0x4856465F;     // '_','F','V','H'
inline constexpr uint32_t kFvHeaderLengthOffset = 48;    // u16
inline constexpr uint32_t kFvExtHeaderOffsetOffset = 52; // u16, 0 = no extended header
inline constexpr uint32_t kFvExtHeaderSizeOffset = 16;   // u32 inside the extended header

// FV_BB carries the firmware file whose GUID is {4CC14F19-C626-4AB6-9DEA-CA6C01FD10CD};
// the "$BOOTEFI$" identity tag follows it.
inline constexpr uint8_t kTagFileGuid[16] = {0x19, 0x4F, 0xC1, 0x4C, 0x26, 0xC6, 0xB6, 0x4A,
                                             0x9D, 0xEA, 0xCA, 0x6C, 0x01, 0xFD, 0x10, 0xCD};
inline constexpr char kTagSignature[] = "$BOOTEFI$";  // 9 characters
inline constexpr uint32_t kTagSize = 157;
inline constexpr uint32_t kTagRefusalOffset = 11;
inline constexpr uint32_t kTagModelOffset = 14;
inline constexpr uint32_t kTagCustomerOffset = 74;
inline constexpr uint32_t kTagProjectOffset = 106;
// Fields the library does not examine and the front end shows: the firmware
// version (u16, two BCD digit pairs major.minor, as 0x0810 for "08.10"), its
// text and the build date.
inline constexpr uint32_t kTagVersionOffset = 12;
inline constexpr uint32_t kTagVersionTextOffset = 112;  // 5 characters, "08.10"
inline constexpr uint32_t kTagDateOffset = 120;         // 10 characters, MM/DD/YYYY

// The board this library is built for.
inline constexpr char kBoardModel[] = "KORAL-X100-EDGE-M2";
inline constexpr char kBoardCustomer[] = "ORVA";
inline constexpr char kBoardProject[] = "R2718";  // 5 bytes compared, no terminator

// FV_US_MAIN: "BSA_", u32 payload length, payload.
inline constexpr char kBsaSignature[] = "BSA_";

// SICF store inside FV_BACKUP: 8-byte header, then records of u32 tag,
// u32 payload length, payload padded to 4 bytes; tag 0xFFFFFFFF ends the list.
inline constexpr uint32_t kSicfStoreOffset = 0x864000;
inline constexpr uint32_t kSicfStoreSize = 0x4000;
inline constexpr uint32_t kSicfStoreHeaderSize = 8;
inline constexpr uint32_t kSicfTag = 0x46434953;  // "SICF"
inline constexpr uint32_t kSicfEndTag = 0xFFFFFFFF;

// Capsule file: 4 KiB header, then the flash image.
inline constexpr uint8_t kCapsuleGuid[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                                             0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};
inline constexpr uint32_t kCapsuleHeaderSize = 0x1000;
inline constexpr uint32_t kCapsuleFileSize = 0x01801000;
inline constexpr uint32_t kCapsuleHeaderSizeOffset = 16;
inline constexpr uint32_t kCapsuleFlagsOffset = 20;
inline constexpr uint32_t kCapsuleImageSizeOffset = 24;
inline constexpr uint32_t kCapsuleImageOffsetOffset = 28;  // u16
// The part of the header the library examines; the firmware keeps its
// signature in the rest of the 4 KiB.
inline constexpr uint32_t kCapsuleExaminedBytes = 30;

// Flash window: the top 24 MiB below 4 GiB.
inline constexpr uint32_t kFlashWindowBase = 0xFE800000;

// Little-endian loads and stores on byte buffers.
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t loadLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace fenwick
