#include "plugin/items/overclocking/internal_voltage.h"

#include "plugin/framework/debug_format.h"
#include "plugin/framework/item_slots.h"
#include "plugin/items/overclocking/core_ratio.h"
#include "plugin/items/overclocking/vf_settings.h"
#include "plugin/platform/oc_mailbox.h"
#include "plugin/platform/primitives.h"

namespace {

constexpr uint32_t kRecordWords = 7;
constexpr uint32_t kSubValueFlags = ITEM_FLAG_08000000;
constexpr SubValueRange kModeRange = {0, 0, 1, 2};
constexpr int32_t kSignedOffsetLimitMv = 999;  // what the 11-bit offset field holds

void FillRecord(uint32_t* record, uint32_t subIndex, const SubValueRange& range) {
    record[0] = subIndex;
    record[1] = 0;  // current value, filled by each get
    record[2] = kSubValueFlags;
    record[3] = range.defaultValue;
    record[4] = range.minimum;
    record[5] = range.step;
    record[6] = range.count;
}

// The host's pair list, walked inside bufferSize only.
class PairList {
public:
    explicit PairList(const ItemStatus* s)
        : words_(s->buffer), count_(s->buffer != nullptr ? s->bufferSize / 4 : 0), missing_(s->buffer == nullptr && s->bufferSize != 0) {}

    // The next pair; false at the terminator or at the end of the buffer.
    bool Next(uint32_t* subIndex, uint32_t* value) {
        if (at_ >= count_ || words_[at_] == ITEM_LIST_END) return false;
        if (at_ + 1 >= count_) {
            truncated_ = true;  // a sub-index whose value lies past bufferSize
            return false;
        }
        *subIndex = words_[at_];
        *value = words_[at_ + 1];
        at_ += 2;
        return true;
    }
    bool Broken() const { return truncated_ || missing_; }

private:
    const uint32_t* words_;
    uint32_t count_;
    uint32_t at_ = 0;
    bool truncated_ = false;
    bool missing_;  // a size without a buffer
};

// Whether a sub-value's index lies in the range the item publishes. The
// system agent's offset travels signed (its get reports negative offsets as
// they are), limited to what the offset field holds.
bool InRange(const InternalVoltageDomain& d, uint32_t subIndex, uint32_t value) {
    switch (subIndex) {
        case C_GROUP3_CPU_INTERNAL_VOLTAGE::kSubOffset:
            if (d.signedOffset)
                return int32_t(value) >= -kSignedOffsetLimitMv && int32_t(value) <= kSignedOffsetLimitMv;
            return value < d.offset.count;
        case C_GROUP3_CPU_INTERNAL_VOLTAGE::kSubTarget: return value < d.target.count;
        case C_GROUP3_CPU_INTERNAL_VOLTAGE::kSubMode: return value < kModeRange.count;
        default: return true;  // ignored by the set
    }
}

// An index clamped into 0 .. count - 1 of its range.
uint32_t NearestIndex(int32_t index, const SubValueRange& range) {
    if (index < 0) return 0;
    return uint32_t(index) < range.count ? uint32_t(index) : range.count - 1;
}

}  // namespace

C_GROUP3_CPU_INTERNAL_VOLTAGE::C_GROUP3_CPU_INTERNAL_VOLTAGE(const ItemInfo& descriptor)
    : C_ITEM(descriptor), block_{} {
    if (info_.id == 0x030D0026) {
        // The L2 voltage exists only on processors with E-core groups.
        ItemStatus groups{};
        C_ITEM* eCoreGroups = Slot<0x0300FF21>();
        if (eCoreGroups != nullptr) eCoreGroups->GetItem(&groups);
        if (eCoreGroups == nullptr || groups.value == 0) info_.flags |= ITEM_FLAG_INTERNAL;
    }
    if (const InternalVoltageDomain* d = Domain()) {
        FillRecord(&block_[0], kSubOffset, d->offset);
        FillRecord(&block_[kRecordWords], kSubTarget, d->target);
    }
    FillRecord(&block_[2 * kRecordWords], kSubMode, kModeRange);
    block_[kBlockWords - 1] = ITEM_LIST_END;
}

const InternalVoltageDomain* C_GROUP3_CPU_INTERNAL_VOLTAGE::Domain() const {
    for (const InternalVoltageDomain& d : kInternalVoltageDomains)
        if (d.id == info_.id) return &d;
    return nullptr;
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::GetItem(ItemStatus* s) {
    const InternalVoltageDomain* d = Domain();
    if (d == nullptr) {
        s->status = STATUS_FAILED;
        return;
    }
    GetInternalVoltage(s, *d);
    DebugLog(d->getCase);
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::SetItem(ItemStatus* s) {
    const InternalVoltageDomain* d = Domain();
    if (d == nullptr) {
        s->status = STATUS_FAILED;
        return;
    }
    SetInternalVoltage(s, *d);
    DebugLog(d->setCase);
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage(ItemStatus* s, const InternalVoltageDomain& d) {
    DebugLog("C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage\n");
    VfItem vf;
    if (!ReadDomainSettings(d.domain, &vf, nullptr)) {
        s->status = STATUS_FAILED;
        return;
    }
    const OcVfSettings& v = vf.VfSettings;
    // The indices report what the processor holds, also outside the
    // published ranges (a target above the top index): the host tells such a
    // setting apart and a set of it is refused. Only an offset of -1000 mV,
    // whose index would be -1 (the list's end marker), reports index 0. The
    // system agent's offset travels signed.
    const int32_t offsetIndex = int32_t(v.VoltageOffset) + (d.signedOffset ? 0 : int32_t(kOffsetBias));
    block_[1] = d.signedOffset ? uint32_t(offsetIndex) : NearestIndex(offsetIndex, d.offset);
    block_[kRecordWords + 1] = v.VoltageTarget > d.targetBase ? uint32_t(v.VoltageTarget - d.targetBase) : 0;
    block_[2 * kRecordWords + 1] = v.VoltageTargetMode;

    if (s->buffer == nullptr || s->bufferSize < kBlockBytes) {
        s->status = STATUS_BUFFER_TOO_SMALL;
    } else {
        for (uint32_t i = 0; i < kBlockWords; ++i) s->buffer[i] = block_[i];
        s->bufferSize = kBlockBytes;
        s->status = STATUS_OK;
    }
    LogVfSettings("Current", vf);
}

void C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage(ItemStatus* s, const InternalVoltageDomain& d) {
    DebugLog("C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage\n");

    // The whole list is checked before anything reaches the processor: a
    // pair cut off by bufferSize, or a value outside the published range
    // (which no clamp would stop on its way to the mailbox), changes nothing.
    {
        PairList check(s);
        uint32_t subIndex = 0;
        uint32_t value = 0;
        while (check.Next(&subIndex, &value)) {
            if (!InRange(d, subIndex, value)) {
                DebugLog("C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage sub-value %d = 0x%X out of range\n",
                         subIndex, value);
                s->status = STATUS_OUT_OF_RANGE;
                return;
            }
        }
        if (check.Broken()) {
            DebugLog("C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage list runs past bufferSize 0x%X\n",
                     s->bufferSize);
            s->status = STATUS_BUFFER_TOO_SMALL;
            return;
        }
    }

    // Every voltage set clears FIVR configuration bit 3 and writes bit 2 back
    // as read. When the read fails, bit 2 is unknown and nothing is written.
    FivrConfig fivr{};
    uint32_t code = 0;
    uint32_t status = GetFivrConfig(&fivr, &code);
    if (!OcSucceeded(status, code)) {
        DebugLog("GetFivrConfig error!!! error code:0x%x \n", OcErrorCode(status, code));
    } else {
        fivr.ConfigBit3 = 0;
        status = SetFivrConfig(fivr, &code);
        if (!OcSucceeded(status, code)) DebugLog("SetFivrConfig error!!! error code:0x%x \n", OcErrorCode(status, code));
    }

    VfItem vf;
    if (!ReadDomainSettings(d.domain, &vf, nullptr)) {
        s->status = STATUS_FAILED;
        return;
    }

    PairList pairs(s);
    uint32_t subIndex = 0;
    uint32_t value = 0;
    while (pairs.Next(&subIndex, &value)) {
        DebugLog(d.signedOffset ? "*ptr  : 0x%X, *(ptr + 1) : 0x%X\n" : "*ptr  : 0x%X, *(ptr + 1)  : 0x%X\n", subIndex,
                 value);
        OcVfSettings& v = vf.VfSettings;
        if (subIndex == kSubOffset)
            v.VoltageOffset = d.signedOffset ? int16_t(value & 0xFFFF) : int16_t(int32_t(value) - int32_t(kOffsetBias));
        else if (subIndex == kSubTarget)
            v.VoltageTarget = value != 0 ? uint16_t(value + d.targetBase) : 0;
        else if (subIndex == kSubMode)
            v.VoltageTargetMode = uint8_t(value);
    }
    LogVfSettings("", vf);

    // A processor that is not fully unlocked takes a voltage target only in
    // target mode 1.
    if (!ProcessorFullyUnlocked() && vf.VfSettings.VoltageTargetMode == 0) vf.VfSettings.VoltageTarget = 0;

    s->status = WriteDomainSettings(vf, nullptr) ? STATUS_OK : STATUS_FAILED;
}
