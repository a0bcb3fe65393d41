/*
 * Implements the group's items, two of which act through other items reached by slot. The turbo
 * profile set splits one number into two stored bytes, and the power-save set walks kPowerSwitches
 * and sends each switch its on or off value. The matching power-save get looks at two of those
 * switches and ignores the other fourteen.
 */
#include "plugin/items/system/power_management.h"

#include <array>

#include "plugin/framework/debug_format.h"
#include "plugin/framework/graphics_present_flag.h"
#include "plugin/framework/item_slots.h"

namespace {

// The slots of the switch items, in table order.
constexpr std::array<size_t, kPowerSwitchCount> kPowerSwitchSlots = []() consteval {
    std::array<size_t, kPowerSwitchCount> slots{};
    for (size_t i = 0; i < kPowerSwitchCount; ++i) slots[i] = SlotOf(kPowerSwitches[i].id);
    return slots;
}();
// The power-save set indexes ItemSlots with these slots and makes no range check at run time, so a
// bad id has to stop the build.
static_assert([] {
    for (size_t slot : kPowerSwitchSlots)
        if (slot >= kCatalogueSize) return false;
    return true;
}(), "every switch is in the catalogue");

constexpr uint32_t kProfileMask = 0xF;
constexpr uint32_t kPowerSavePackageLimit = 6;
constexpr uint32_t kPowerSaveCStates = 1;

}  // namespace

void C_MEMORY_BYTE_ITEM::GetItem(ItemStatus* s) {
    s->value = byte_;
    s->status = STATUS_OK;
}

void C_MEMORY_BYTE_ITEM::SetItem(ItemStatus* s) {
    byte_ = static_cast<uint8_t>(s->value);
    s->status = STATUS_OK;
}

C_TURBO_PROFILE::C_TURBO_PROFILE(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    DebugLog("C_TURBO_PROFILE::C_TURBO_PROFILE\n");
    if (GraphicsPresentFlag == 1) info_.flags |= ITEM_FLAG_INTERNAL;
}

void C_TURBO_PROFILE::GetItem(ItemStatus* s) {
    DebugLog("C_TURBO_PROFILE::GetItem\n");
    s->value = 1;
    s->status = STATUS_OK;
}

void C_TURBO_PROFILE::SetItem(ItemStatus* s) {
    DebugLog("C_TURBO_PROFILE::SetItem\n");
    if (s->operation & OPERATION_APPLY) {
        // The host's request itself goes to both stores, so it ends holding
        // the flag value.
        s->value &= kProfileMask;
        if (C_ITEM* profile = Slot<0x0B24FF00>()) profile->SetItem(s);
        // The flag is 1 when there is no profile: a request of 0x12 was masked to profile 2 and
        // gives flag 0, while 0x10 was masked to profile 0 and gives flag 1.
        s->value = s->value == 0 ? 1 : 0;
        if (C_ITEM* noProfile = Slot<0x0B24FF16>()) noProfile->SetItem(s);
    }
    DebugLog("apply TURBO_PROFILE_SETTINGS Done\n");
    s->status = STATUS_OK;
}

void C_POWER_SAVE_C_STATE::GetItem(ItemStatus* s) {
    // Zeroed, so a switch that is missing counts as 0, matches neither power-save value and makes
    // the answer 0.
    ItemStatus cStates{}, packageLimit{};
    if (C_ITEM* item = Slot<0x0B070061>()) item->GetItem(&cStates);
    if (C_ITEM* item = Slot<0x0B070062>()) item->GetItem(&packageLimit);
    DebugLog("C_POWER_SAVE_C_STATE get =0x%X\n", packageLimit.value);
    s->value = packageLimit.value == kPowerSavePackageLimit && cStates.value == kPowerSaveCStates ? 1 : 0;
    s->status = STATUS_OK;
}

void C_POWER_SAVE_C_STATE::SetItem(ItemStatus* s) {
    DebugLog("C_POWER_SAVE_C_STATE set =%d\n", s->value);
    const bool powerSave = s->value != 0;
    ItemStatus request{};
    request.operation = OPERATION_APPLY;
    for (size_t i = 0; i < kPowerSwitchCount; ++i) {
        request.value = powerSave ? kPowerSwitches[i].powerSaveOn : kPowerSwitches[i].powerSaveOff;
        if (C_ITEM* item = ItemSlots[kPowerSwitchSlots[i]]) item->SetItem(&request);
    }
    s->status = STATUS_OK;
}
