// The firmware's own map of its 24 MiB SPI flash: the layout the image was
// built with (where each region was placed and whether it is a firmware
// volume), and the regions as found in an image, each volume's extent read
// from its own header. The records the firmware keeps inside its volumes
// (the identity tag in FV_BB, the BSA_ record of FV_US_MAIN, the SICF store
// of FV_BACKUP) are located from here too.
//
// This is the board's side of the flash format; the update library keeps
// its own region table, and a test compares the two through the image.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::flash_map {

inline constexpr uint32_t kFlashSize = 0x01800000;
inline constexpr uint32_t kSectorSize = 0x1000;

struct BuildRegion {
    const char* name;
    uint32_t offset, size;
    bool volume;     // a firmware volume with an EFI_FIRMWARE_VOLUME_HEADER
    bool updatable;  // a signed update may rewrite it
};

// In flash order, tiling the part. The flash descriptor and ME firmware,
// the event log and the graphics table belong to the board, not to a
// firmware release.
inline constexpr BuildRegion kBuildLayout[] = {
    {"ME", 0x0000000, 0x800000, false, false},
    {"NVRAM", 0x0800000, 0x030000, true, true},
    {"NVRAM_BACKUP", 0x0830000, 0x030000, true, true},
    {"FV_BACKUP", 0x0860000, 0x010000, true, true},
    {"FV_EVENT_LOG", 0x0870000, 0x010000, false, false},
    {"IGD", 0x0880000, 0x010000, false, false},
    {"FV_DATA", 0x0890000, 0x200000, true, true},
    {"FV_US_MAIN", 0x0A90000, 0x040000, true, true},
    {"FV_MAIN", 0x0AD0000, 0x9F0000, true, true},
    {"FV_US_MR_ROM", 0x14C0000, 0x010000, true, true},
    {"FV_BB_AFTER_MEMORY_WRAPPER", 0x14D0000, 0x0C0000, true, true},
    {"FV_FSP_S", 0x1590000, 0x080000, true, true},
    {"FV_FSP_M", 0x1610000, 0x0E0000, true, true},
    {"FV_FSP_T", 0x16F0000, 0x010000, true, true},
    {"FV_BB", 0x1700000, 0x100000, true, true},
};

const BuildRegion* buildRegion(std::string_view name);

// EFI_FIRMWARE_VOLUME_HEADER fields.
inline constexpr uint32_t kFvLengthOffset = 32;  // u64
inline constexpr uint32_t kFvSignatureOffset = 40;
inline constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
inline constexpr uint32_t kFvHeaderLengthOffset = 48;     // u16
inline constexpr uint32_t kFvExtHeaderOffsetOffset = 52;  // u16

struct Region {
    std::string name;
    uint32_t offset = 0, size = 0;
    bool volume = false, updatable = false;
    bool headerValid = false;  // volumes: "_FVH" and a length that fits its place
};

// The regions of an image in flash order. A volume whose header is valid
// extends as far as its FvLength says; one whose header is not (an erased
// signature during an update) keeps the size it was built with.
std::vector<Region> regionsOf(std::span<const uint8_t> image);
std::optional<Region> findRegion(std::span<const uint8_t> image, std::string_view name);

// --- records inside the volumes ---

// FV_BB: the firmware file {4CC14F19-C626-4AB6-9DEA-CA6C01FD10CD}, placed
// near the top of the boot block, whose data is the "$BOOTEFI$" tag.
inline constexpr uint8_t kTagFileGuid[16] = {0x19, 0x4F, 0xC1, 0x4C, 0x26, 0xC6, 0xB6, 0x4A,
                                             0x9D, 0xEA, 0xCA, 0x6C, 0x01, 0xFD, 0x10, 0xCD};
inline constexpr uint32_t kTagFileOffsetInBb = 0xFF000;
inline constexpr uint32_t kTagFileHeaderSize = 32;  // FFS header, then the tag
inline constexpr char kTagSignature[] = "$BOOTEFI$";
inline constexpr uint32_t kTagSize = 157;
// Tag fields: refusal byte, version word (BCD digits major.minor), the
// NUL-terminated model and customer strings, the 5-byte project id, the
// version and date texts.
inline constexpr uint32_t kTagRefusalOffset = 11;
inline constexpr uint32_t kTagVersionOffset = 12;
inline constexpr uint32_t kTagModelOffset = 14, kTagModelRoom = 60;
inline constexpr uint32_t kTagCustomerOffset = 74, kTagCustomerRoom = 32;
inline constexpr uint32_t kTagProjectOffset = 106, kTagProjectSize = 5;
inline constexpr uint32_t kTagVersionTextOffset = 112, kTagVersionTextSize = 5;
inline constexpr uint32_t kTagDateOffset = 120, kTagDateSize = 10;

// Flash offset of the tag in an image, 0 when FV_BB holds none there.
uint32_t tagOffset(std::span<const uint8_t> image);

// FV_US_MAIN: "BSA_", u32 payload length, the board's payload.
inline constexpr uint32_t kBsaOffsetInUsMain = 0x1000;
inline constexpr uint32_t kBsaPayloadSize = 64;
struct Extent {
    uint32_t offset = 0, size = 0;  // flash offsets
};
// The payload of the first BSA_ record in FV_US_MAIN that fits the volume.
std::optional<Extent> bsaPayload(std::span<const uint8_t> image);

// FV_BACKUP: the 16 KiB SICF store (8-byte header, then tagged records).
inline constexpr uint32_t kSicfStoreOffsetInBackup = 0x4000;
inline constexpr uint32_t kSicfStoreSize = 0x4000;
Extent sicfStore();

}  // namespace sim::flash_map
