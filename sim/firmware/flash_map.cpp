/*
 * Looks up flash regions by name and locates the records kept inside the volumes. The build layout
 * gives each region's offset; for volumes, regionsOf may replace the built size with the length in
 * the image's own header. tagOffset and sicfStore use the result of buildRegion without a null
 * test, so FV_BB and FV_BACKUP must stay in the layout.
 */
#include "sim/firmware/flash_map.h"

#include <cstring>

#include "sim/bytes.h"

namespace sim::flash_map {
namespace {

// Each region must start where the previous one ended, in whole sectors; the last ends at
// 0x1700000 + 0x100000 = 0x1800000.
constexpr bool layoutTiles() {
    uint32_t next = 0;
    for (const auto& r : kBuildLayout) {
        if (r.offset != next || r.size == 0 || r.size % kSectorSize != 0) return false;
        next = r.offset + r.size;
    }
    return next == kFlashSize;
}
static_assert(layoutTiles(), "the build layout must tile the flash");

}  // namespace

const BuildRegion* buildRegion(std::string_view name) {
    for (const auto& r : kBuildLayout)
        if (name == r.name) return &r;
    return nullptr;
}

std::vector<Region> regionsOf(std::span<const uint8_t> image) {
    std::vector<Region> out;
    for (const auto& b : kBuildLayout) {
        Region r{b.name, b.offset, b.size, b.volume, b.updatable, false};
        // Requires 54 header bytes, enough for the length at 32 and the signature at 40.
        if (b.volume && image.size() >= uint64_t(b.offset) + kFvExtHeaderOffsetOffset + 2) {
            const uint8_t* fv = image.data() + b.offset;
            uint64_t length = loadLe64(fv + kFvLengthOffset);
            r.headerValid = loadLe32(fv + kFvSignatureOffset) == kFvSignature && length >= kSectorSize &&
                            length % kSectorSize == 0 && b.offset + length <= image.size();
            if (r.headerValid) r.size = uint32_t(length);
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<Region> findRegion(std::span<const uint8_t> image, std::string_view name) {
    for (auto& r : regionsOf(image))
        if (r.name == name) return r;
    return std::nullopt;
}

uint32_t tagOffset(std::span<const uint8_t> image) {
    const BuildRegion* bb = buildRegion("FV_BB");
    uint32_t file = bb->offset + kTagFileOffsetInBb;
    // With the present layout the file is at 0x17FF000 and the tag at 0x17FF020.
    uint32_t at = file + kTagFileHeaderSize;
    if (image.size() < uint64_t(at) + kTagSize) return 0;
    if (std::memcmp(image.data() + file, kTagFileGuid, 16) != 0) return 0;
    if (std::memcmp(image.data() + at, kTagSignature, sizeof kTagSignature - 1) != 0) return 0;
    return at;
}

std::optional<Extent> bsaPayload(std::span<const uint8_t> image) {
    auto us = findRegion(image, "FV_US_MAIN");
    if (!us || image.size() < uint64_t(us->offset) + us->size) return std::nullopt;
    const uint8_t* v = image.data() + us->offset;
    for (uint32_t i = 0; i + 8 <= us->size; ++i) {
        if (std::memcmp(v + i, "BSA_", 4) != 0) continue;
        uint32_t n = loadLe32(v + i + 4);
        // The first BSA_ found decides; the search does not go on past one that is too long. The
        // 64-bit sum keeps a huge n from wrapping.
        if (uint64_t(i) + 8 + n > us->size) return std::nullopt;
        return Extent{us->offset + i + 8, n};
    }
    return std::nullopt;
}

Extent sicfStore() { return {buildRegion("FV_BACKUP")->offset + kSicfStoreOffsetInBackup, kSicfStoreSize}; }

}  // namespace sim::flash_map
