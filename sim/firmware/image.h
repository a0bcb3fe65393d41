// A synthetic but plausible 24 MiB firmware image for the virtual board:
// every region of the flash layout, firmware volumes with "_FVH" headers
// (header and extended-header lengths filled in), the FV_BB file that
// carries the "$BOOTEFI$" identity tag, a BSA_ record in FV_US_MAIN and the
// SICF store of FV_BACKUP with several records. Region contents are
// pseudo-random from a seed, so two versions differ exactly in the regions
// asked for.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/firmware/flash_map.h"

namespace sim::image {

struct Identity {
    std::string model = "KORAL-X100-EDGE-M2";
    std::string customer = "ORVA";
    std::string project = "R2718";
    uint8_t refusal = 0;  // non-zero: this image refuses updates ("outdated")
    bool withTag = true;  // false: FV_BB without the tag file
};

struct ImageSpec {
    uint16_t version = 0x0810;  // major.minor as BCD-like digits "08" "10"
    Identity identity;
    // Regions whose contents follow `version`; the others keep the content
    // of the base version 0x0810 (so a newer image changes only these).
    // Empty: every region follows the version.
    std::set<std::string> changedRegions;
    uint32_t boardSeed = 0x5EED;  // BSA_ payload and SICF board records
    bool sicfRecord = true;       // the store holds a "SICF" record
};

std::vector<uint8_t> build(const ImageSpec& want);

// Offsets inside a built image that tests and the board tool read.
inline uint32_t tagOffset(const std::vector<uint8_t>& image) { return flash_map::tagOffset(image); }  // 0 when none
inline constexpr uint32_t kTagFileOffsetInBb = flash_map::kTagFileOffsetInBb;  // within FV_BB
inline constexpr uint32_t kBsaOffsetInUsMain = flash_map::kBsaOffsetInUsMain;  // within FV_US_MAIN
inline constexpr uint32_t kBsaPayloadSize = flash_map::kBsaPayloadSize;

// Overwrites the identity tag of an image in place (a board whose running
// tag is wrong); false when the image has no tag.
bool setIdentity(std::vector<uint8_t>& image, const Identity& id);

}  // namespace sim::image
