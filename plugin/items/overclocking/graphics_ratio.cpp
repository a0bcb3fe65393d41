#include "plugin/items/overclocking/graphics_ratio.h"

#include "plugin/framework/debug_format.h"
#include "plugin/framework/graphics_present_flag.h"
#include "plugin/framework/item_slots.h"
#include "plugin/items/overclocking/vf_settings.h"
#include "plugin/platform/oc_mailbox.h"
#include "plugin/platform/primitives.h"

namespace {
constexpr uint8_t kNoRequest = 0xFF;  // the request byte when nothing was asked
}  // namespace

GT_RATIO_ITEM::GT_RATIO_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    DebugLog("GT_RATIO_ITEM::Constructor Start...\n");
    IsIgdEnabled(&IGD_OR_OGD);
    uint16_t vendor = 0xFFFF;
    ReadIgdVendorId(&vendor);
    if (vendor != kIntelVendorId) {
        info_.flags |= ITEM_FLAG_INTERNAL;
        return;
    }
    uint8_t defaultRatio = 0;
    if (MmioRead8(kGraphicsRatioDefault, &defaultRatio) == 0) info_.defaultValue = uint32_t(defaultRatio) - 1;
    info_.flags |= ITEM_FLAG_DISABLED;
    GraphicsPresentFlag = 1;
    DebugLog("GT_RATIO_ITEM::Constructor End...\n");
}

void GT_RATIO_ITEM::GetItem(ItemStatus* s) {
    VfItem vf;
    if (!ReadDomainSettings(kOcDomainGraphics, &vf, "GT_RATIO_ITEM::GetItem")) {
        s->status = STATUS_FAILED;
        return;
    }
    uint32_t ratio = vf.VfSettings.MaxOcRatio;
    if (ratio == 0) {
        // No overclocking ratio: the request byte, or the default when
        // nothing was requested. A byte that cannot be read is a failure,
        // not a ratio.
        uint8_t request = 0;
        uint8_t fallback = 0;
        if (MmioRead8(kGraphicsRatioRequest, &request) != 0 ||
            (request == kNoRequest && MmioRead8(kGraphicsRatioDefault, &fallback) != 0)) {
            DebugLog("[GT_RATIO_ITEM::GetItem]MmioRead8 error!!! error code:0x%x \n", kMapFailed);
            s->status = STATUS_FAILED;
            return;
        }
        ratio = request == kNoRequest ? fallback : request;
    }
    DebugLog("[GT_RATIO_ITEM::GetItem]pStatus->value = %d \n", ratio);
    s->value = ratio - 1;
    s->status = STATUS_OK;
}

void GT_RATIO_ITEM::SetItem(ItemStatus* s) {
    // Nothing clamps the ratio on its way to the processor.
    if (s->value >= info_.count) {
        DebugLog("[GT_RATIO_ITEM::SetItem]value 0x%X out of range\n", s->value);
        s->status = STATUS_OUT_OF_RANGE;
        return;
    }
    const uint32_t ratio = s->value + 1;
    if (!WriteDomainMaxOcRatio(kOcDomainGraphics, uint8_t(ratio), "GT_RATIO_ITEM::SetItem", false)) {
        s->status = STATUS_FAILED;
        return;
    }
    if (MmioWrite8(kGraphicsRatioRequest, uint8_t(ratio)) != 0) {
        DebugLog("[GT_RATIO_ITEM::SetItem]MmioWrite8 error!!! error code:0x%x \n", kMapFailed);
        s->status = STATUS_FAILED;
        return;
    }
    // The settings byte is written only when the host asked for OPERATION_APPLY.
    s->value = ratio;
    if (C_ITEM* saved = Slot<0x03FF0050>()) saved->SetItem(s);
    s->value = ratio - 1;
    DebugLog("[GT_RATIO_ITEM::SetItem]pStatus->value = %X \n", s->value);
    s->status = STATUS_OK;
}
