// Identity of the running firmware and of the new image: the "$BOOTEFI$"
// tag after the tag file GUID in FV_BB, and the layout of the running flash.
#include "updater/module.h"

namespace fenwick {
namespace {

// Equality up to and including the terminating NUL, within `room` bytes.
bool StringEquals(const uint8_t* field, uint32_t room, const char* expected) {
    for (uint32_t i = 0; i < room; ++i) {
        if (field[i] != uint8_t(expected[i])) return false;
        if (expected[i] == 0) return true;
    }
    return false;
}

// Project, model and customer of a tag against the board's; 0 when equal.
uint32_t CompareIdentity(const uint8_t (&tag)[kTagSize]) {
    if (!BytesEqual(tag + kTagProjectOffset, reinterpret_cast<const uint8_t*>(kBoardProject), 5))
        return uint32_t(Status::ProjectMismatch);
    if (!StringEquals(tag + kTagModelOffset, kTagCustomerOffset - kTagModelOffset, kBoardModel))
        return uint32_t(Status::ModelMismatch);
    if (!StringEquals(tag + kTagCustomerOffset, kTagProjectOffset - kTagCustomerOffset, kBoardCustomer))
        return uint32_t(Status::CustomerMismatch);
    return 0;
}

}  // namespace

uint32_t FindTag(const uint8_t* flash, uint8_t (&tag)[kTagSize]) {
    const uint32_t notFound = uint32_t(Status::TagNotFound);
    int idx = FindRegion("FV_BB");
    if (idx < 0) return notFound;
    const uint8_t* region = flash + kRegionTable[idx].offset;
    const uint32_t size = kRegionTable[idx].size;

    uint32_t guidAt = 0;
    for (uint32_t at = (size & ~7u) - 16;; at -= 8) {
        if (BytesEqual(region + at, kTagFileGuid, 16)) {
            guidAt = at;
            break;
        }
        if (at == 0) break;
    }
    if (guidAt == 0) return notFound;  // a match only at offset 0 does not count

    const uint32_t sigLength = sizeof kTagSignature - 1;
    for (uint32_t at = guidAt; at < size - sigLength; ++at) {
        if (!BytesEqual(region + at, reinterpret_cast<const uint8_t*>(kTagSignature), sigLength))
            continue;
        // A tag that would run past the end of FV_BB (the end of the flash)
        // is not read.
        if (at + kTagSize > size) return notFound;
        CopyBytes(tag, region + at, kTagSize);
        return 0;
    }
    return notFound;
}

uint32_t ReadFirmwareTag(uint8_t (&tag)[kTagSize]) { return FindTag(FlashWindow(), tag); }

bool CheckFlashLayout() {
    static constexpr const char* kVolumes[] = {"NVRAM", "FV_US_MAIN", "FV_MAIN", "FV_BB",
                                               "FV_BB_AFTER_MEMORY"};
    for (const char* name : kVolumes) {
        int idx = FindRegion(name);
        if (idx < 0) continue;
        if (loadLe32(FlashWindow() + kRegionTable[idx].offset + kFvSignatureOffset) != kFvSignature)
            return false;
    }
    return true;
}

// The new image must carry this board's identity too: once written it is
// the running tag every later update is checked against. Its refusal byte
// is the new firmware's own choice and is not checked here.
uint32_t CheckBoardIdentity(const uint8_t (&running)[kTagSize], const uint8_t (&incoming)[kTagSize]) {
    const uint32_t flags = g_module.flags;
    const bool skip = flags & UPDATE_FLAG_SKIP_IDENTITY;
    if (!skip) {
        if (uint32_t status = CompareIdentity(running)) return status;
        if (uint32_t status = CompareIdentity(incoming)) return status;
        if ((flags & UPDATE_FLAG_SELECTED) && !(flags & UPDATE_FLAG_SKIP_LAYOUT) && !CheckFlashLayout())
            return uint32_t(Status::LayoutMismatch);
    }
    SetMessage("Image outdated. ");
    if (!skip && running[kTagRefusalOffset] != 0) return uint32_t(Status::ImageOutdated);
    return 0;
}

}  // namespace fenwick
