/*
 * Builds a whole flash image from a spec, the same bytes for the same spec. build() starts from
 * erased flash, fills each region of the layout from a seed made of version and region index, then
 * lays the board's records and the identity tag over the filler. That order matters, because those
 * records sit inside regions the first pass fills. Apart from the SICF record, the board records
 * depend on boardSeed and not on the version. setIdentity() rewrites just the tag of a finished
 * image.
 */
#include "sim/firmware/image.h"

#include <algorithm>
#include <cstring>

#include "sim/bytes.h"

namespace sim::image {
namespace {

using namespace flash_map;

// xorshift: cheap, deterministic filler.
struct Filler {
    // Must not be 0: xorshift maps 0 to 0, and the filler would be all zeros.
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s);
    }
};

void put32(uint8_t* p, uint32_t v) { storeLe32(p, v); }
void put16(uint8_t* p, uint16_t v) { storeLe16(p, v); }

// EFI_FIRMWARE_VOLUME_HEADER with one block-map entry and an extended
// header (FvName GUID + size) right after it.
constexpr uint16_t kFvHeaderLength = 72;
constexpr uint16_t kFvExtHeaderOffset = 72;
constexpr uint32_t kFvExtHeaderSize = 20;
constexpr uint8_t kFfs2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                   0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

void writeVolumeHeader(uint8_t* fv, uint32_t size, uint32_t nameSeed) {
    std::memset(fv, 0, 16);
    std::memcpy(fv + 16, kFfs2Guid, 16);
    storeLe64(fv + kFvLengthOffset, size);
    put32(fv + kFvSignatureOffset, kFvSignature);
    put32(fv + 44, 0x0004FEFF);  // attributes: erase polarity 1, read/write enabled
    put16(fv + kFvHeaderLengthOffset, kFvHeaderLength);
    // The checksum field counts as 0 while the sum is taken. A sum of 0x1234 then stores 0xEDCC,
    // and the two add up to 0 in 16 bits.
    put16(fv + 50, 0);
    put16(fv + kFvExtHeaderOffsetOffset, kFvExtHeaderOffset);
    fv[54] = 0;
    fv[55] = 2;  // revision
    put32(fv + 56, size / kSectorSize);
    put32(fv + 60, kSectorSize);
    put32(fv + 64, 0);
    put32(fv + 68, 0);
    // Checksum: the 16-bit words of the header sum to 0.
    uint16_t sum = 0;
    for (unsigned i = 0; i < kFvHeaderLength; i += 2) sum = uint16_t(sum + (fv[i] | fv[i + 1] << 8));
    put16(fv + 50, uint16_t(0x10000 - sum));
    // Extended header: FvName, then ExtHeaderSize.
    Filler f{0x9E3779B97F4A7C15ull ^ nameSeed};
    for (int i = 0; i < 16; ++i) fv[kFvExtHeaderOffset + i] = uint8_t(f.next());
    put32(fv + kFvExtHeaderOffset + 16, kFvExtHeaderSize);
}

// Pseudo-random payload over the first `fill` bytes after the headers,
// erased (0xFF) free space after it, as a real volume has.
void fillVolume(uint8_t* fv, uint32_t size, uint64_t seed, uint32_t fillPercent) {
    Filler f{seed * 0x2545F4914F6CDD1Dull + 1};
    // The payload starts at 72 + 20 + 24 = 116. A 64 KiB volume at 25 percent is filled up to byte
    // 16384, and the bytes beyond are left as they were.
    uint32_t start = kFvHeaderLength + kFvExtHeaderSize + 24;
    uint32_t end = uint32_t(uint64_t(size) * fillPercent / 100);
    for (uint32_t i = start; i + 4 <= end; i += 4) put32(fv + i, f.next());
}

uint64_t regionSeed(const ImageSpec& want, size_t region) {
    const char* name = kBuildLayout[region].name;
    // A region missing from a non-empty changedRegions is seeded with 0x0810, so its filler equals
    // that of the base version. The version goes into the upper 32 bits of the seed.
    bool follows = want.changedRegions.empty() || want.changedRegions.count(name);
    return (uint64_t(follows ? want.version : 0x0810) << 32) ^ (region * 0x100000001B3ull);
}

void writeTag(uint8_t* tag, const Identity& id, uint16_t version) {
    std::memset(tag, 0, kTagSize);
    std::memcpy(tag, kTagSignature, 9);
    tag[9] = 0x01;  // tag layout revision
    tag[10] = 0x00;
    tag[kTagRefusalOffset] = id.refusal;
    put16(tag + kTagVersionOffset, version);
    auto text = [&](uint32_t at, uint32_t room, const std::string& s) {
        std::memcpy(tag + at, s.data(), std::min<size_t>(s.size(), room));
    };
    // The strings keep room for their terminator.
    text(kTagModelOffset, kTagModelRoom - 1, id.model);
    text(kTagCustomerOffset, kTagCustomerRoom - 1, id.customer);
    text(kTagProjectOffset, kTagProjectSize, id.project);
    char ver[8];
    // Each hex digit becomes one character, so 0x0810 reads 08.10. A digit above 9 would give a
    // character past '9', hence the BCD-like version.
    ver[0] = char('0' + (version >> 12 & 0xF));
    ver[1] = char('0' + (version >> 8 & 0xF));
    ver[2] = '.';
    ver[3] = char('0' + (version >> 4 & 0xF));
    ver[4] = char('0' + (version & 0xF));
    text(kTagVersionTextOffset, kTagVersionTextSize, std::string(ver, 5));
    text(kTagDateOffset, kTagDateSize, "02/22/2023");
}

void writeSicfStore(uint8_t* store, const ImageSpec& want) {
    std::memset(store, 0xFF, kSicfStoreSize);
    std::memcpy(store, "$SIC", 4);
    put32(store + 4, 0x00010000);  // store revision
    uint32_t at = 8;  // after the store header
    Filler f{want.boardSeed * 0x9E3779B97F4A7C15ull + 7};
    // A record is a 4-byte tag, the unpadded length and the data, zero-padded to a multiple of 4:
    // MACA states 6 and takes 8 + 8 = 16 bytes. The salt alters bytes without drawing more from
    // the shared filler, so it leaves later records alone.
    auto record = [&](const char tag[5], uint32_t length, uint32_t salt) {
        std::memcpy(store + at, tag, 4);
        put32(store + at + 4, length);
        for (uint32_t i = 0; i < length; ++i) store[at + 8 + i] = uint8_t(f.next() ^ salt);
        for (uint32_t i = length; i < ((length + 3) & ~3u); ++i) store[at + 8 + i] = 0;
        at += 8 + ((length + 3) & ~3u);
    };
    record("BRDC", 12, 0);   // board configuration
    record("MACA", 6, 0);    // MAC address (padded to 8)
    // Without this record SERN moves up to offset 44 and gets other bytes, since 40 draws from the
    // filler are skipped.
    if (want.sicfRecord) record("SICF", 40, want.version);  // follows the firmware version
    record("SERN", 18, 0);   // serial number
}

}  // namespace

std::vector<uint8_t> build(const ImageSpec& want) {
    std::vector<uint8_t> img(kFlashSize, 0xFF);
    for (size_t r = 0; r < std::size(kBuildLayout); ++r) {
        const auto& region = kBuildLayout[r];
        uint8_t* p = img.data() + region.offset;
        std::string name = region.name;
        uint64_t seed = regionSeed(want, r);
        if (name == "ME") {
            // Intel flash descriptor at the bottom of the part.
            Filler f{seed + 3};
            for (uint32_t i = 0; i < 0x1000; i += 4) put32(p + i, f.next());
            std::memset(p, 0xFF, 16);
            put32(p + 0x10, 0x0FF0A55A);
            // Filling begins at byte 116, so the 0xFF bytes and the word at 0x10 set above
            // survive.
            fillVolume(p, region.size, seed, 60);
        } else if (name == "FV_EVENT_LOG") {
            Filler f{seed};
            for (uint32_t i = 0; i < 0x400; i += 4) put32(p + i, f.next());
        } else if (name == "IGD") {
            std::memcpy(p, "$VBT KORAL      ", 16);
            Filler f{seed};
            for (uint32_t i = 16; i < 0x2000; i += 4) put32(p + i, f.next());
        } else {
            // The cast keeps the low 32 bits of the seed, which hold only the region's part, so a
            // volume keeps its FvName across versions.
            writeVolumeHeader(p, region.size, uint32_t(seed));
            uint32_t fillPercent = (name == "NVRAM" || name == "NVRAM_BACKUP") ? 25 : 70;
            if (name == "FV_BACKUP") fillPercent = 20;
            fillVolume(p, region.size, seed, fillPercent);
        }
    }
    // FV_US_MAIN: the BSA_ record with the board's own payload.
    {
        // Has to follow the loop, which would otherwise cover the record with filler.
        uint8_t* bsa = img.data() + buildRegion("FV_US_MAIN")->offset + kBsaOffsetInUsMain;
        std::memcpy(bsa, "BSA_", 4);
        put32(bsa + 4, kBsaPayloadSize);
        Filler f{want.boardSeed * 31 + 5};
        for (uint32_t i = 0; i < kBsaPayloadSize; ++i) bsa[8 + i] = uint8_t(f.next());
    }
    writeSicfStore(img.data() + sicfStore().offset, want);
    // FV_BB: the tag file (FFS header with its GUID) near the top of the boot block.
    uint8_t* bb = img.data() + buildRegion("FV_BB")->offset;
    // Done with or without a tag, so an image built without one has erased space here instead of
    // filler.
    std::memset(bb + kTagFileOffsetInBb, 0xFF, 0x400);
    if (want.identity.withTag) {
        uint8_t* file = bb + kTagFileOffsetInBb;
        std::memcpy(file, kTagFileGuid, 16);
        file[16] = 0xAA;  // header checksums
        file[17] = 0x55;
        file[18] = 0x02;  // EFI_FV_FILETYPE_FREEFORM
        file[19] = 0x00;
        uint32_t fileSize = kTagFileHeaderSize + kTagSize;
        file[20] = uint8_t(fileSize);
        file[21] = uint8_t(fileSize >> 8);
        file[22] = 0;
        file[23] = 0xF8;  // state
        writeTag(file + kTagFileHeaderSize, want.identity, want.version);
    }
    return img;
}

bool setIdentity(std::vector<uint8_t>& image, const Identity& id) {
    uint32_t at = tagOffset(image);
    if (at == 0) return false;
    // Read first, because writeTag() zeroes the whole tag before filling it in. The identity's
    // withTag plays no part here: an existing tag is rewritten, and none is added.
    uint16_t version = uint16_t(image[at + 12] | image[at + 13] << 8);
    writeTag(image.data() + at, id, version);
    return true;
}

}  // namespace sim::image
