// Identity of the running firmware and of the new image: the "$BOOTEFI$"
// tag after the tag file GUID in FV_BB, and the layout of the running flash.
#include "updater/module.h"
#include "updater/tag.h"

namespace fenwick {

uint32_t FindTag(const uint8_t* flash, uint8_t (&tag)[kTagSize]) {
    uint32_t at = 0;
    if (!FindTagOffset(flash, at)) return uint32_t(Status::TagNotFound);
    CopyBytes(tag, flash + at, kTagSize);
    return 0;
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

uint32_t CheckBoardIdentity(const uint8_t (&running)[kTagSize]) {
    const uint32_t flags = g_module.flags;
    const bool skip = flags & UPDATE_FLAG_SKIP_IDENTITY;
    if (!skip) {
        if (uint32_t status = TagIdentityStatus(running)) return status;
        if ((flags & UPDATE_FLAG_SELECTED) && !(flags & UPDATE_FLAG_SKIP_LAYOUT) && !CheckFlashLayout())
            return uint32_t(Status::LayoutMismatch);
    }
    SetMessage("Image outdated. ");
    if (!skip && running[kTagRefusalOffset] != 0) return uint32_t(Status::ImageOutdated);
    return 0;
}

// The new image must carry this board's identity too: once written it is
// the running tag every later update is checked against. Its refusal byte
// is the new firmware's own choice and is not checked here. The codes are
// those of the running firmware's checks; the texts say it is the new
// image that was refused.
struct NewImageRefusal {
    Status status;
    const char* text;
};
inline constexpr NewImageRefusal kNewImageRefusals[] = {
    {Status::TagNotFound, "The new image has no identity tag."},
    {Status::ProjectMismatch, "The new image is for another project."},
    {Status::ModelMismatch, "The new image is for another board model."},
    {Status::CustomerMismatch, "The new image is for another customer."},
};

uint32_t CheckNewImageIdentity(const uint8_t* image) {
    uint8_t incoming[kTagSize];
    uint32_t status = FindTag(image, incoming);
    if (status == 0 && !(g_module.flags & UPDATE_FLAG_SKIP_IDENTITY)) status = TagIdentityStatus(incoming);
    for (const NewImageRefusal& r : kNewImageRefusals)
        if (uint32_t(r.status) == status) SetMessage(r.text);
    return status;
}

}  // namespace fenwick
