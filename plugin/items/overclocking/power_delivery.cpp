#include "plugin/items/overclocking/power_delivery.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/acpi.h"
#include "plugin/platform/primitives.h"
#include "plugin/platform/smbus.h"

namespace {

constexpr uint8_t kVrmAddress = 0x20;

constexpr ItemId kCpuLoadLineId = 0x0E080020;
constexpr ItemId kPowerPhaseId = 0x0E080026;
constexpr ItemId kGraphicsLoadLineId = 0x0E08002A;

// Load-line bytes by option index, for the core rail (registers 0x0D and
// 0x0E, both set alike) and the graphics rail (register 0x2E).
constexpr uint8_t kLoadLineBytes[8] = {0xEE, 0xCC, 0x99, 0x88, 0x66, 0x44, 0x22, 0x00};
constexpr uint8_t kGraphicsLoadLineBytes[8] = {0xEE, 0xCC, 0x99, 0x88, 0x66, 0x44, 0x22, 0x00};
constexpr uint8_t kCoreLoadLineRegisters[] = {0x0D, 0x0E};
constexpr uint8_t kGraphicsLoadLineRegister = 0x2E;
constexpr uint32_t kLoadLineIndexes = 8;

// Power-phase rows: per register, the bits of the current value kept (0:
// the row byte is written as it is) and the byte of each row.
struct PhaseRegister {
    uint8_t reg;
    uint8_t keep;
    uint8_t row[2];  // "Standard", "Extreme"
};
constexpr PhaseRegister kPowerPhaseRows[] = {
    {0x1D, 0xDF, {0x00, 0x20}}, {0x1E, 0xEF, {0x00, 0x10}}, {0x01, 0x00, {0x00, 0x33}}, {0x02, 0x00, {0x00, 0x33}},
    {0x03, 0x00, {0x00, 0x19}}, {0x04, 0x00, {0x00, 0x00}}, {0x05, 0x8F, {0x00, 0x00}}, {0x06, 0x00, {0x00, 0x00}},
    {0x0B, 0x00, {0x33, 0x33}}, {0x0C, 0x00, {0x33, 0x33}},
};
// Option 3 of the phase item is accepted and stored but writes nothing.
constexpr uint32_t kPhaseKeepHardware = 3;

// The first index whose byte matches every register read, if any.
bool MatchLoadLine(const uint8_t (&table)[8], const uint8_t* regs, uint32_t n, uint32_t* index) {
    for (uint32_t i = 0; i < kLoadLineIndexes; ++i) {
        bool all = true;
        for (uint32_t r = 0; r < n; ++r) all = all && table[i] == regs[r];
        if (all) {
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

C_POWER_DELIVERY_ITEM::C_POWER_DELIVERY_ITEM(const ItemInfo& descriptor, uint32_t size, uint32_t offset,
                                             const char16_t* name, const EfiGuid* guid, uint32_t oneBased)
    : C_NVRAM_ITEM(descriptor, name, guid, size, offset) {
    ItemStatus local{};
    C_VALUE_ITEM::GetItem(&local);
    selection_ = local.value;
    // The variable counts from 1; a stored 0 and a stored 1 both mean the
    // first option.
    if (oneBased && selection_ != 0) selection_ -= 1;
    if (IGD_OR_OGD == 0) {
        DebugLog("IGD_OR_OGD = %d \n", 0);
        if (info_.id == kGraphicsLoadLineId) info_.flags |= ITEM_FLAG_INTERNAL;
    }
}

void C_POWER_DELIVERY_ITEM::GetItem(ItemStatus* s) {
    s->value = selection_;
    if (!AcquireGlobalLock(kGlobalLockTries)) {
        s->status = STATUS_FAILED;
        return;
    }
    uint8_t regs[2] = {0, 0};
    uint32_t n = 0;
    uint32_t result = kSmbusOk;
    if (info_.id == kCpuLoadLineId) {
        for (uint8_t reg : kCoreLoadLineRegisters)
            if (result == kSmbusOk) result = SmbusReadByteStatus(kVrmAddress, reg, &regs[n++]);
    } else if (info_.id == kGraphicsLoadLineId) {
        result = SmbusReadByteStatus(kVrmAddress, kGraphicsLoadLineRegister, &regs[n++]);
    }
    ReleaseGlobalLock();
    // A register that did not answer is no reading: it would otherwise
    // match the table's last byte, 0x00.
    if (result != kSmbusOk) {
        s->status = STATUS_FAILED;
        return;
    }
    uint32_t index = 0;
    const uint8_t(&table)[8] = info_.id == kGraphicsLoadLineId ? kGraphicsLoadLineBytes : kLoadLineBytes;
    if (n != 0 && MatchLoadLine(table, regs, n, &index)) s->value = index;
    s->status = STATUS_OK;
}

void C_POWER_DELIVERY_ITEM::SetItem(ItemStatus* s) {
    const uint32_t v = s->value;
    uint32_t result = kSmbusOk;
    if (info_.id == kCpuLoadLineId || info_.id == kGraphicsLoadLineId) {
        if (v >= kLoadLineIndexes) {
            s->status = STATUS_FAILED;
            return;
        }
        if (!AcquireGlobalLock(kGlobalLockTries)) {
            s->status = STATUS_FAILED;
            return;
        }
        if (info_.id == kCpuLoadLineId) {
            for (uint8_t reg : kCoreLoadLineRegisters)
                if (result == kSmbusOk) result = SmbusWriteByte(kVrmAddress, reg, kLoadLineBytes[v]);
        } else {
            result = SmbusWriteByte(kVrmAddress, kGraphicsLoadLineRegister, kGraphicsLoadLineBytes[v]);
        }
        ReleaseGlobalLock();
    } else if (info_.id == kPowerPhaseId) {
        if (v == 2 || v > kPhaseKeepHardware) {
            s->status = STATUS_FAILED;
            return;
        }
        if (v != kPhaseKeepHardware) {
            if (!AcquireGlobalLock(kGlobalLockTries)) {
                s->status = STATUS_FAILED;
                return;
            }
            for (const PhaseRegister& p : kPowerPhaseRows) {
                if (result != kSmbusOk) break;
                result = p.keep ? SmbusUpdateByte(kVrmAddress, p.reg, p.keep, p.row[v])
                                : SmbusWriteByte(kVrmAddress, p.reg, p.row[v]);
            }
            ReleaseGlobalLock();
        }
    } else {
        s->status = STATUS_FAILED;
        return;
    }
    // A write the regulator refused leaves the selection as it was.
    if (result != kSmbusOk) {
        s->status = STATUS_FAILED;
        return;
    }
    selection_ = v;
    s->status = STATUS_OK;
}
