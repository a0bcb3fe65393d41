/*
 * Runs get and set commands through the overclocking mailbox and converts between record fields
 * and the register's packed bits. A typed operation builds its command from a record, and Run
 * sends it through the raw read or write, both of which end in the same transaction. That
 * transaction waits for idle, writes, waits again and reads the reply twice. Gets then unpack the
 * reply into the record. Transaction status and the processor's completion code travel separately,
 * and both must be 0 before a reply is used.
 */
#include "plugin/platform/oc_mailbox.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/primitives.h"

namespace {

constexpr uint64_t kBusyBit = 1ull << 63;
constexpr uint32_t kRunBusyUpper = 0x80000000;  // bit 63 in the upper dword

// Voltage/frequency settings word.
constexpr uint32_t kVfRatioMask = 0xFF;
constexpr unsigned kVfTargetShift = 8;
constexpr uint32_t kVfTargetMask = 0xFFF;       // 12 bits of 1/1024 V
constexpr unsigned kVfModeShift = 20;
constexpr unsigned kVfOffsetShift = 21;
constexpr uint32_t kVfOffsetMask = 0x7FF;       // 11-bit two's complement
// The range of an 11-bit signed field; the builder clamps to it before masking.
constexpr int32_t kVfOffsetMinUnits = -1024;
constexpr int32_t kVfOffsetMaxUnits = 1023;

// Codec input limits, applied only when converting millivolts to units.
constexpr int32_t kVoltageLimitMv = 4095;
constexpr int32_t kOffsetLimitMv = 1000;

constexpr uint32_t kFivrBit2 = 1u << 2;
constexpr uint32_t kFivrBit3 = 1u << 3;

// Packs bytes 4 to 6 of the command into register bits 55:32. Setting the ring domain's voltage
// settings gives 0x11 | 2 << 8 = 0x0211, which goes out as 0x80000211 once the run bit is added.
uint32_t UpperDword(const OcMailboxCommand& c) {
    return uint32_t(c.command) | uint32_t(c.param1) << 8 | uint32_t(c.param2) << 16;
}

// completionCode and replyData are written only when the result is kOcMailboxOk, so after any
// other status they still hold what the caller put there.
uint32_t Transaction(uint32_t mailboxType, uint32_t upper, uint32_t data, uint32_t* replyData,
                     uint32_t* completionCode) {
    if (mailboxType != kOcMailboxType) return kOcMailboxWrongType;
    // An earlier command must have finished first, because the write replaces the whole register,
    // request data and command alike.
    uint32_t status = OcMailboxWait(mailboxType);
    if (status != 0) return status;
    uint64_t command = uint64_t(upper | kRunBusyUpper) << 32 | data;
    // One 64-bit write delivers the data together with the run bit, so the command cannot start on
    // old data.
    MsrWrite(kOcMailboxMsr, &command);
    // A processor still busy after this shows the command byte in 39:32,
    // which the caller sees as a non-zero completion code.
    OcMailboxWait(mailboxType);
    uint64_t first = 0;
    uint64_t second = 0;
    // Both results below come from this first read; the second serves only for comparison.
    MsrRead(kOcMailboxMsr, &first);
    DelayMs(kOcMailboxReadbackDelayMs);
    MsrRead(kOcMailboxMsr, &second);
    // A reply that changes in both halves between the two reads is unstable;
    // a change in one half only is accepted.
    if ((first >> 32) != (second >> 32) && uint32_t(first) != uint32_t(second)) return kOcMailboxUnstable;
    *completionCode = uint32_t(first >> 32) & 0xFF;
    if (replyData != nullptr) *replyData = uint32_t(first);
    return kOcMailboxOk;
}

// Runs a typed operation's command; the reply data only when wanted.
uint32_t Run(const OcMailboxCommand& c, uint32_t* replyData, uint32_t* completionCode) {
    // OcMailboxRead uses one variable for request and reply, so the request data is loaded before
    // the call and overwritten on success.
    if (replyData != nullptr) {
        *replyData = c.data;
        return OcMailboxRead(kOcMailboxType, UpperDword(c), replyData, completionCode);
    }
    return OcMailboxWrite(kOcMailboxType, UpperDword(c), c.data, completionCode);
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Polls until bit 63 clears, for at most kOcMailboxPolls rounds. An idle result on the last round
// still returns 0. For another mailbox type nothing is read, busy stays 1 and the call runs
// through every round before returning kOcMailboxBusy.
uint32_t OcMailboxWait(uint32_t mailboxType) {
    uint32_t busy = 1;
    uint32_t count = 0;
    do {
        if (mailboxType == kOcMailboxType) {
            uint64_t value = 0;
            MsrRead(kOcMailboxMsr, &value);
            busy = (value & kBusyBit) ? 1 : 0;
        }
        DelayMs(1);  // after every read, so even an idle mailbox costs 1 ms
        ++count;
    } while (busy == 1 && count < kOcMailboxPolls);
    return busy == 1 && count == kOcMailboxPolls ? kOcMailboxBusy : 0;
}

uint32_t OcMailboxRead(uint32_t mailboxType, uint32_t upper, uint32_t* data, uint32_t* completionCode) {
    return Transaction(mailboxType, upper, *data, data, completionCode);
}

uint32_t OcMailboxWrite(uint32_t mailboxType, uint32_t upper, uint32_t data, uint32_t* completionCode) {
    return Transaction(mailboxType, upper, data, nullptr, completionCode);
}

void OcMailboxBuildCommand(const OcCapabilities& record, OcMailboxCommand* out, uint8_t command) {
    *out = OcMailboxCommand{};
    // The buffer is cleared before this check, so a command that does not belong to the record
    // leaves no stale bytes.
    if (command != kOcCmdGetCapabilities) return;
    out->command = command;
    out->param1 = record.DomainId;
}

void OcMailboxBuildCommand(const VfItem& record, OcMailboxCommand* out, uint8_t command) {
    *out = OcMailboxCommand{};
    if (command != kOcCmdGetVfSettings && command != kOcCmdSetVfSettings) return;
    out->command = command;
    out->param1 = record.DomainId;
    out->param2 = record.Param2;
    // A get needs only the domain and Param2; its data stays 0.
    if (command == kOcCmdGetVfSettings) return;
    const OcVfSettings& vf = record.VfSettings;
    uint16_t target = 0;
    int16_t offset = 0;
    ConvertOcVoltage(vf.VoltageTarget, &target, kOcToUnits);
    ConvertOcOffset(vf.VoltageOffset, &offset, kOcToUnits);
    // The codecs' limits (4095 mV, +-1000 mV) lie just past what the fields
    // hold; saturate rather than let the field wrap (4095 mV would become
    // 97 units, +1000 mV the most negative offset).
    const uint32_t targetUnits = target > kVfTargetMask ? kVfTargetMask : target;
    const int32_t offsetUnits = Clamp(offset, kVfOffsetMinUnits, kVfOffsetMaxUnits);
    // Ratio in bits 7:0, target in 19:8, mode in 20, offset in 31:21. Ratio 50, 1200 mV (1229
    // units), mode 1 and -100 mV (-102 units, field 0x79A) give 0xF354CD32. The offset must be
    // masked before the shift, or its sign bits would be lost from the field's intended width.
    out->data = (vf.MaxOcRatio & kVfRatioMask) | targetUnits << kVfTargetShift |
                uint32_t(vf.VoltageTargetMode & 1) << kVfModeShift |
                (uint32_t(offsetUnits) & kVfOffsetMask) << kVfOffsetShift;
}

void OcMailboxBuildCommand(const FivrConfig& record, OcMailboxCommand* out, uint8_t command) {
    *out = OcMailboxCommand{};
    if (command != kOcCmdGetFivrConfig && command != kOcCmdSetFivrConfig) return;
    out->command = command;
    // Only bit 0 of each record field counts, and data bits other than 2 and 3 go out as 0.
    if (command == kOcCmdSetFivrConfig)
        out->data = ((record.ConfigBit2 & 1u) ? kFivrBit2 : 0) | ((record.ConfigBit3 & 1u) ? kFivrBit3 : 0);
}

uint32_t GetOcCapabilities(OcCapabilities* caps, uint32_t* completionCode) {
    OcMailboxCommand c;
    OcMailboxBuildCommand(*caps, &c, kOcCmdGetCapabilities);
    uint32_t reply = 0;
    uint32_t status = Run(c, &reply, completionCode);
    // completionCode is read here even after a failed transaction, so the pointer must be valid
    // and the caller should set a value beforehand.
    if (OcSucceeded(status, *completionCode)) {
        caps->MaxRatioLimit = uint8_t(reply & 0xFF);
        caps->RatioOcSupported = (reply >> 8) & 1;
        caps->CapabilityBit9 = (reply >> 9) & 1;
        caps->CapabilityBit10 = (reply >> 10) & 1;
    }
    return status;
}

uint32_t GetVfSettings(VfItem* item, uint32_t* completionCode) {
    OcMailboxCommand c;
    OcMailboxBuildCommand(*item, &c, kOcCmdGetVfSettings);
    uint32_t reply = 0;
    uint32_t status = Run(c, &reply, completionCode);
    if (OcSucceeded(status, *completionCode)) {
        OcVfSettings& vf = item->VfSettings;
        vf.MaxOcRatio = uint8_t(reply & kVfRatioMask);
        vf.VoltageTargetMode = (reply >> kVfModeShift) & 1;
        ConvertOcVoltage(uint16_t((reply >> kVfTargetShift) & kVfTargetMask), &vf.VoltageTarget, kOcToMillivolts);
        // The field is passed without sign extension; the codec finds the sign in bit 10. Field
        // 0x79A has magnitude 102 and becomes -100 mV.
        ConvertOcOffset(int16_t((reply >> kVfOffsetShift) & kVfOffsetMask), &vf.VoltageOffset, kOcToMillivolts);
    }
    return status;
}

// Sends the ratio, mode, target and offset as one word. To change a single setting, fill the
// record with GetVfSettings first, or the others are sent as whatever the record holds.
uint32_t SetVfSettings(VfItem item, uint32_t* completionCode) {
    OcMailboxCommand c;
    OcMailboxBuildCommand(item, &c, kOcCmdSetVfSettings);
    return Run(c, nullptr, completionCode);
}

uint32_t GetFivrConfig(FivrConfig* config, uint32_t* completionCode) {
    OcMailboxCommand c;
    OcMailboxBuildCommand(*config, &c, kOcCmdGetFivrConfig);
    uint32_t reply = 0;
    uint32_t status = Run(c, &reply, completionCode);
    if (OcSucceeded(status, *completionCode)) {
        config->ConfigBit2 = (reply & kFivrBit2) ? 1 : 0;
        config->ConfigBit3 = (reply & kFivrBit3) ? 1 : 0;
    }
    return status;
}

uint32_t SetFivrConfig(FivrConfig config, uint32_t* completionCode) {
    OcMailboxCommand c;
    OcMailboxBuildCommand(config, &c, kOcCmdSetFivrConfig);
    return Run(c, nullptr, completionCode);
}

void LogVfSettings(const char* prefix, const VfItem& item) {
    const OcVfSettings& vf = item.VfSettings;
    DebugLog("%sVfItem.VfSettings.VoltageTargetMode  = 0x%X\n", prefix, vf.VoltageTargetMode);
    DebugLog("%sVfItem.VfSettings.VoltageTarget  = 0x%X\n", prefix, vf.VoltageTarget);
    DebugLog("%sVfItem.VfSettings.MaxOcRatio  = 0x%X\n", prefix, vf.MaxOcRatio);
    // Widening keeps the sign, so -50 mV prints as 0xFFFFFFCE.
    DebugLog("%sVfItem.VfSettings.VoltageOffset  = 0x%X\n", prefix, int32_t(vf.VoltageOffset));
}

// Adding half the divisor rounds to the nearest unit: 1200 mV gives 1229300 / 1000 = 1229, and
// 1229 units give 1229512 / 1024 = 1200 mV again.
void ConvertOcVoltage(uint16_t value, uint16_t* result, uint8_t direction) {
    int32_t v = value;
    if (direction == kOcToUnits) {
        if (v > kVoltageLimitMv) v = kVoltageLimitMv;
        *result = uint16_t((v * 1024 + 500) / 1000);
    } else if (direction == kOcToMillivolts) {
        *result = uint16_t((v * 1000 + 512) / 1024);
    }
}

// Works on the magnitude and restores the sign last, so positive and negative offsets round alike;
// integer division of a negative number would round toward zero after the half was added.
void ConvertOcOffset(int16_t value, int16_t* result, uint8_t direction) {
    *result = 0;
    if (value == 0) return;
    if (direction == kOcToUnits) {
        // A 16-bit two's complement millivolt value. The magnitude is taken
        // whole (a mask of 0x7FFF would turn -32768 into 0).
        const bool negative = value < 0;
        int32_t magnitude = negative ? -int32_t(value) : value;
        if (magnitude > kOffsetLimitMv) magnitude = kOffsetLimitMv;
        const int32_t units = (magnitude * 1024 + 500) / 1000;
        *result = int16_t(negative ? -units : units);
    } else if (direction == kOcToMillivolts) {
        // The 11-bit two's complement field. Its magnitude needs 11 bits at
        // -1024 units (a 10-bit mask would read -1000 mV as 0).
        const bool negative = (value & 0x400) != 0;
        const int32_t magnitude = negative ? (-int32_t(value)) & 0x7FF : value;
        const int32_t mv = (magnitude * 1000 + 512) / 1024;
        *result = int16_t(negative ? -mv : mv);
    }
}
