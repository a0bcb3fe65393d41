/*
 * Publishes the ring ratio as an index counted up from the lowest ratio, 8. The constructor fixes
 * the index range once, get reads the register alone, and set checks the index against that range
 * before it writes the register and then the mailbox.
 */
#include "plugin/items/overclocking/ring_ratio.h"

#include "plugin/framework/debug_format.h"
#include "plugin/items/overclocking/core_ratio.h"
#include "plugin/items/overclocking/vf_settings.h"
#include "plugin/platform/oc_mailbox.h"
#include "plugin/platform/primitives.h"

namespace {
constexpr uint64_t kMaxRingRatio = 0x7F;        // bits 6:0
constexpr uint64_t kMinRingRatio = 0x7Full << 8;  // bits 14:8
constexpr uint32_t kRingMinimum = 8;
}  // namespace

C_RING_RATIO_ITEM::C_RING_RATIO_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    DebugLog("C_RING_RATIO_ITEM::Constructor Start...\n");
    OcCapabilities caps{};
    caps.DomainId = kOcDomainRing;
    uint32_t code = 0;
    if (!OcSucceeded(GetOcCapabilities(&caps, &code), code) || caps.RatioOcSupported == 0) {
        info_.flags |= ITEM_FLAG_INTERNAL;
        return;
    }
    info_.minimum = kRingMinimum;
    uint32_t top = caps.MaxRatioLimit;
    // A processor that is not fully unlocked is held to the maximum its register has at
    // construction, in place of the mailbox limit.
    if (!ProcessorFullyUnlocked()) {
        uint64_t ring = 0;
        MsrRead(ratio_msr::kRingRatioLimit, &ring);
        top = uint32_t(ring & kMaxRingRatio);
    }
    // The ratio field holds 7 bits; a top below the minimum leaves no range.
    if (top > kMaxRingRatio) top = kMaxRingRatio;
    // A top of 83 gives 76 indexes, 0 to 75; a count of 0 makes SetItem refuse every value.
    info_.count = top >= kRingMinimum ? top - kRingMinimum + 1 : 0;
    DebugLog("C_RING_RATIO_ITEM::Constructor End...\n");
}

// A ratio of 5 is reported as 0xFFFFFFFD, which SetItem refuses because it compares unsigned.
void C_RING_RATIO_ITEM::GetItem(ItemStatus* s) {
    uint64_t ring = 0;
    MsrRead(ratio_msr::kRingRatioLimit, &ring);
    // Signed and unclamped: a ratio below the minimum reads negative.
    s->value = uint32_t(ring & kMaxRingRatio) - info_.minimum;
    s->status = STATUS_OK;
}

void C_RING_RATIO_ITEM::SetItem(ItemStatus* s) {
    // Nothing clamps the ratio on its way to MSR 0x620 and the mailbox.
    if (s->value >= info_.count) {
        DebugLog("[C_RING_RATIO_ITEM::SetItem]value 0x%X out of range\n", s->value);
        s->status = STATUS_OUT_OF_RANGE;
        return;
    }
    const uint8_t ratio = uint8_t(s->value + info_.minimum);
    uint64_t ring = 0;
    MsrRead(ratio_msr::kRingRatioLimit, &ring);
    // Bits 7, 15 and above go back as read; ratio 45 sets both fields to 0x2D.
    ring = (ring & ~(kMaxRingRatio | kMinRingRatio)) | uint64_t(ratio) | uint64_t(ratio) << 8;
    MsrWrite(ratio_msr::kRingRatioLimit, &ring);

    // The status reflects the mailbox step alone, after the register write was issued.
    s->status = WriteDomainMaxOcRatio(kOcDomainRing, ratio, "C_RING_RATIO_ITEM::SetItem", false) ? STATUS_OK : STATUS_FAILED;
}
