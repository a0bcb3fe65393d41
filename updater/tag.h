// The "$BOOTEFI$" identity tag of a 24 MiB image and its comparison with the
// board this library is built for. Header-only and free of any runtime
// library, so the library (running flash, new image) and the front end
// (version shown, tags kept for a recovery) find and judge a tag alike.
#pragma once
#include <stdint.h>

#include "updater/fenwick.h"
#include "updater/flash_layout.h"

namespace fenwick {

namespace tag_detail {
inline bool equal(const uint8_t* a, const uint8_t* b, uint32_t n) { return n == 0 || __builtin_memcmp(a, b, n) == 0; }
}  // namespace tag_detail

// Flash offset of the tag inside FV_BB: the last tag file GUID found
// scanning down from the top of the volume in steps of 8 (one only at
// offset 0 does not count), then the first "$BOOTEFI$" from there. False
// when there is none, or when the 157 bytes would run past FV_BB.
inline bool FindTagOffset(const uint8_t* flash, uint32_t& offset) {
    int idx = FindRegion("FV_BB");
    if (idx < 0) return false;
    const uint8_t* region = flash + kRegionTable[idx].offset;
    const uint32_t size = kRegionTable[idx].size;
    uint32_t guidAt = 0;
    for (uint32_t at = (size & ~7u) - 16;; at -= 8) {
        // The first byte decides most positions without a 16-byte compare.
        if (region[at] == kTagFileGuid[0] && tag_detail::equal(region + at, kTagFileGuid, 16)) {
            guidAt = at;
            break;
        }
        if (at == 0) break;
    }
    if (guidAt == 0) return false;
    const uint32_t sigLength = sizeof kTagSignature - 1;
    for (uint32_t at = guidAt; at < size - sigLength; ++at) {
        if (region[at] != uint8_t(kTagSignature[0]) ||
            !tag_detail::equal(region + at, reinterpret_cast<const uint8_t*>(kTagSignature), sigLength))
            continue;
        if (at + kTagSize > size) return false;  // would run past the end of FV_BB (the flash)
        offset = kRegionTable[idx].offset + at;
        return true;
    }
    return false;
}

// Equality up to and including the terminating NUL, within `room` bytes.
inline bool TagStringEquals(const uint8_t* field, uint32_t room, const char* expected) {
    for (uint32_t i = 0; i < room; ++i) {
        if (field[i] != uint8_t(expected[i])) return false;
        if (expected[i] == 0) return true;
    }
    return false;
}

// Project, model and customer of a tag against the board's: 0, or the
// status of the first that differs.
inline uint32_t TagIdentityStatus(const uint8_t* tag) {
    if (!tag_detail::equal(tag + kTagProjectOffset, reinterpret_cast<const uint8_t*>(kBoardProject), 5))
        return uint32_t(Status::ProjectMismatch);
    if (!TagStringEquals(tag + kTagModelOffset, kTagCustomerOffset - kTagModelOffset, kBoardModel))
        return uint32_t(Status::ModelMismatch);
    if (!TagStringEquals(tag + kTagCustomerOffset, kTagProjectOffset - kTagCustomerOffset, kBoardCustomer))
        return uint32_t(Status::CustomerMismatch);
    return 0;
}

}  // namespace fenwick
