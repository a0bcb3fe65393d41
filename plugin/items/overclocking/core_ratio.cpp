/*
 * Exposes the per-group turbo ratios as host items. A select item only remembers a group number;
 * the ratio item fetches it through the item slots on every get and set, so the select must be set
 * first. Sets for groups 0-7 stage absolute ratios in the process-wide tables below, and a set
 * with group 0xFF flushes a table to the ratio MSR or to the settings items. SwPatchFlag carries
 * state between these calls and decides where an immediate commit goes.
 */
#include "plugin/items/overclocking/core_ratio.h"

#include "plugin/framework/debug_format.h"
#include "plugin/items/overclocking/ocmr_fields.h"
#include "plugin/items/overclocking/vf_settings.h"
#include "plugin/platform/oc_mailbox.h"
#include "plugin/platform/primitives.h"

uint8_t PCoreGroupCount = 0;
// Entries outlive a commit, so each later commit writes again every ratio staged earlier, not just
// the newest one.
uint8_t PCoreRuntimeRatios[8] = {};
uint8_t PCoreSavedRatios[8] = {};
uint8_t ECoreRuntimeRatios[8] = {};
uint8_t ECoreSavedRatios[8] = {};

namespace {

constexpr uint64_t kRatioLimitsProgrammable = 1ull << 28;  // MSR 0xCE
constexpr uint64_t kTurboDisabled = 1ull << 38;            // MSR 0x1A0
constexpr uint32_t kTurboAvailable = 1u << 1;              // CPUID.06H:EAX
constexpr uint32_t kGroups = 8;
// Lies outside groups 0-7 and still fits the select item's single byte.
constexpr uint32_t kCommitGroup = 0xFF;

// The cast drops everything above the chosen byte: for 0x3A3C, byte 1 gives 0x3A. `byte` must stay
// below 8, or the shift exceeds the 64-bit width.
uint8_t RatioField(uint64_t msr, uint32_t byte) { return uint8_t(msr >> (8 * byte)); }

// The value of an item reached through its slot (0 when the slot is empty).
uint32_t ValueOf(C_ITEM* item) {
    ItemStatus s{};
    if (item != nullptr) item->GetItem(&s);
    return item != nullptr ? s.value : 0;
}

// The number of ratios from `minimum` up to and including `top`; none when
// the top lies below the minimum.
uint32_t RatioCount(uint32_t top, uint32_t minimum) { return top >= minimum ? top - minimum + 1 : 0; }

}  // namespace

bool ProcessorFullyUnlocked() {
    uint64_t flex = 0;
    MsrRead(ratio_msr::kFlexRatio, &flex);
    return ((flex >> 17) & 7) == 7;
}

// --- C_CORE_SELECT_ITEM -------------------------------------------------------

C_CORE_SELECT_ITEM::C_CORE_SELECT_ITEM(const ItemInfo& descriptor, const CoreSelectConfig* config)
    : C_ITEM(descriptor) {
    // The group count is read once, here, so the item in that slot must exist before this
    // constructor runs; with an empty slot the count is 0.
    info_.count = ValueOf(*config->groupCount);
    if (info_.id == 0x030600F0) PCoreGroupCount = uint8_t(info_.count);
}

void C_CORE_SELECT_ITEM::GetItem(ItemStatus* s) {
    s->value = selected_;
    s->status = STATUS_OK;
}

void C_CORE_SELECT_ITEM::SetItem(ItemStatus* s) {
    // No range check here: the ratio item rejects groups other than 0-7 and 0xFF when it is set.
    selected_ = uint8_t(s->value);
    s->status = STATUS_OK;
}

// --- C_TURBO_RATIO_ITEM -------------------------------------------------------

C_TURBO_RATIO_ITEM::C_TURBO_RATIO_ITEM(const ItemInfo& descriptor, const TurboRatioConfig* config)
    : C_ITEM(descriptor), config_(config) {
    SwPatchFlag = 0;
    if (config_->ratioMsr == 0) return;  // the firmware's defaults: minimum 8, count 76

    uint64_t platformInfo = 0;
    uint64_t flex = 0;
    MsrRead(ratio_msr::kPlatformInfo, &platformInfo);
    MsrRead(ratio_msr::kFlexRatio, &flex);

    const uint32_t baseMinimum = config_->minimumSource != nullptr ? ValueOf(*config_->minimumSource)
                                                                   : uint32_t((platformInfo >> 8) & 0xFF);
    uint32_t minimum = baseMinimum;
    if (!(platformInfo & kRatioLimitsProgrammable)) {
        info_.flags |= ITEM_FLAG_DISABLED;
    } else {
        uint64_t misc = 0;
        MsrRead(ratio_msr::kMiscEnable, &misc);
        const uint32_t flexRatio = uint32_t((flex >> 8) & 0xFF);
        // With programmable limits and turbo on, a nonzero flex ratio replaces the base minimum.
        // All indexes count from this value, so get and Stage must use the same info_.minimum.
        if (!(misc & kTurboDisabled) && flexRatio != 0) minimum = flexRatio;
    }
    info_.minimum = minimum;

    if (!(Cpuid(6, 0).eax & kTurboAvailable)) info_.flags |= ITEM_FLAG_DISABLED;

    OcCapabilities caps{};
    caps.DomainId = kOcDomainCores;
    uint32_t code = 0;
    if (!OcSucceeded(GetOcCapabilities(&caps, &code), code)) return;  // count stays as initialised
    if (caps.RatioOcSupported == 0) info_.flags |= ITEM_FLAG_DISABLED;

    uint32_t top = caps.MaxRatioLimit;
    // Only a fully unlocked processor may go up to the mailbox's limit; otherwise the ceiling is
    // the ratio the MSR currently holds for group 0.
    if (((flex >> 17) & 7) != 7) {
        uint64_t limits = 0;
        MsrRead(config_->ratioMsr, &limits);
        top = RatioField(limits, 0);
    }
    // With top 57 and minimum 8 the count is 50: indexes 0 to 49, where 49 + 8 = 57.
    info_.count = RatioCount(top, minimum);
}

uint32_t C_TURBO_RATIO_ITEM::SelectedGroup() const { return ValueOf(*config_->select); }

void C_TURBO_RATIO_ITEM::GetItem(ItemStatus* s) {
    const uint32_t group = SelectedGroup();
    DebugLog("C_TURBO_RATIO_ITEM::GetItem  = 0x%X, ItemStatus.value = 0x%X\n", info_.id, group);
    // For a group outside 0-7, including 0xFF, the host's value is left as it came in and the
    // status is still OK.
    if (group < kGroups) {
        uint64_t misc = 0;
        MsrRead(ratio_msr::kMiscEnable, &misc);
        if (misc & kTurboDisabled) {
            s->value = 0;
        } else {
            uint32_t ratio = 0;
            if (config_->ratioMsr != 0) {
                uint64_t limits = 0;
                MsrRead(config_->ratioMsr, &limits);
                ratio = RatioField(limits, group);
            } else {
                ratio = ValueOf(*config_->defaults[group]);
            }
            // Ratio 50 with minimum 8 becomes index 42. A ratio at or below the minimum reads as
            // 0, since the unsigned subtraction would otherwise wrap.
            s->value = ratio > info_.minimum ? ratio - info_.minimum : 0;
        }
    }
    DebugLog("C_TURBO_RATIO_ITEM::GetItem  = 0x%X\n", s->value);
    s->status = STATUS_OK;
}

void C_TURBO_RATIO_ITEM::SetItem(ItemStatus* s) {
    if (config_->ratioMsr == 0) {
        // The firmware's defaults cannot be set.
        s->status = STATUS_UNSUPPORTED;
        return;
    }
    DebugLog("C_TURBO_RATIO_ITEM::SetItem 0x%X, pStatus->value = 0x%X, pStatus->operation = 0x%X\n", info_.id,
             s->value, s->operation);
    const uint32_t group = SelectedGroup();
    DebugLog("C_TURBO_RATIO_ITEM::SetItem ItemStatus.value = 0x%X, SwPatchFlag = 0x%X\n", group, SwPatchFlag);
    s->status = STATUS_OK;

    // Immediate takes precedence: when both operation bits are set, the apply branch is not run.
    if (s->operation & OPERATION_IMMEDIATE) {
        if (group < kGroups) {
            // Clears the flag, so a following immediate commit goes to the MSR.
            Stage(s, group, config_->runtime, 0);
        } else if (group == kCommitGroup && SwPatchFlag != 0) {
            // Ratios saved since the last immediate call go to the variable
            // again; the control byte stays as it is.
            CommitToVariable(s, true, false);
            SwPatchFlag = 0;
        } else if (group == kCommitGroup) {
            CommitToMsr(s);
            SwPatchFlag = 0;
        } else {
            s->status = STATUS_FAILED;
            SwPatchFlag = 0;
        }
    } else if (s->operation & OPERATION_APPLY) {
        if (group < kGroups) {
            Stage(s, group, config_->savedTable, 1);
        } else if (group == kCommitGroup) {
            CommitToVariable(s, false, true);
            // The next immediate commit now rewrites the variable instead of the MSR, unless an
            // immediate stage comes first. That commit clears the flag, so the one after it
            // reaches the MSR.
            SwPatchFlag = 1;
        } else {
            s->status = STATUS_FAILED;
            SwPatchFlag = 1;
        }
    }
}

// Turns the host's index into an absolute ratio, 42 + 8 = 50, and stores it for a later commit.
// The flag is updated before the range check, so even a rejected value changes it.
void C_TURBO_RATIO_ITEM::Stage(ItemStatus* s, uint32_t group, uint8_t* table, uint8_t swPatchAfter) {
    SwPatchFlag = swPatchAfter;
    // A ratio outside the published range would reach the MSR unchecked.
    if (s->value >= info_.count) {
        DebugLog("C_TURBO_RATIO_ITEM::SetItem value 0x%X out of range (count 0x%X)\n", s->value, info_.count);
        s->status = STATUS_OUT_OF_RANGE;
        return;
    }
    table[group] = uint8_t(s->value + info_.minimum);
}

void C_TURBO_RATIO_ITEM::CommitToVariable(ItemStatus* s, bool forceApply, bool setControl) {
    // The host's record carries each group's write, so afterwards its value
    // is the last ratio written.
    for (uint32_t i = 0; i < kGroups; ++i) {
        if (config_->savedTable[i] == 0) continue;
        // The settings items receive the absolute ratio, not the index the host works with.
        s->value = config_->savedTable[i];
        if (forceApply) s->operation = OPERATION_APPLY;
        if (C_ITEM* field = *config_->saved[i]) field->SetItem(s);
    }
    s->status = STATUS_OK;
    if (!setControl) return;
    C_ITEM* control = *config_->saveControl;
    if (control == nullptr) return;
    // A separate record keeps the host's value intact; it is filled by a get first, then only
    // value and operation are replaced.
    ItemStatus c{};
    control->GetItem(&c);
    c.value = ocmr::kSaveControlUseSaved;
    c.operation = OPERATION_APPLY;
    control->SetItem(&c);
}

void C_TURBO_RATIO_ITEM::CommitToMsr(ItemStatus* s) {
    uint64_t limits = 0;
    MsrRead(config_->ratioMsr, &limits);
    for (uint32_t i = 0; i < kGroups; ++i) {
        if (config_->runtime[i] == 0) continue;
        // Swaps one byte and keeps the rest, so unstaged groups retain their current ratio. For
        // group 1 and ratio 0x32, bits 15:8 are cleared and 0x3200 is merged in.
        limits = (limits & ~(0xFFull << (8 * i))) | uint64_t(config_->runtime[i]) << (8 * i);
    }
    MsrWrite(config_->ratioMsr, &limits);
    if (!config_->pCores || !ProcessorFullyUnlocked()) return;

    // The core domain's maximum overclocking ratio follows the highest ratio
    // staged for the groups the processor has.
    uint8_t highest = 0;
    // Capped at 8 so that the loop stays inside the table.
    const uint32_t groups = PCoreGroupCount < kGroups ? PCoreGroupCount : kGroups;
    for (uint32_t i = 0; i < groups; ++i)
        if (config_->runtime[i] > highest) highest = config_->runtime[i];

    // The MSR is already written by now, so a failure here reports STATUS_FAILED with the new
    // group limits in place.
    if (!WriteDomainMaxOcRatio(kOcDomainCores, highest, "C_TURBO_RATIO_ITEM::SetItem", true)) s->status = STATUS_FAILED;
}
