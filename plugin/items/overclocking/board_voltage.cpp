#include "plugin/items/overclocking/board_voltage.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/primitives.h"
#include "plugin/platform/smbus.h"

namespace {

constexpr uint8_t kVrmAddress = 0x20;         // CPU voltage regulator's controller
constexpr uint8_t kRailControllerByte = 0x20;  // board rail controller, 8-bit bus address (7-bit 0x10)
constexpr ItemId kGraphicsVoltageId = 0x03020061;

// Regulator mode bits.
constexpr uint8_t kMode1CodeMode = 0x40;      // the controller takes absolute VID codes
constexpr uint8_t kMode1VidOverride = 0x10;   // the code register overrides the processor's request
constexpr uint8_t kMode2OffsetEnable = 0x20;  // the offset registers are added

// VID codes are 5 mV apart; code 71 is the range's first value, 600 mV.
constexpr uint32_t kCodeOfIndex0 = 71;
constexpr uint32_t kMaxCode = 255;
// Offset mode: index 127 is no offset; the code is the signed number of
// 5 mV steps.
constexpr uint32_t kOffsetZeroIndex = 127;
constexpr uint8_t kOffsetNegativeFullScale = 0x80;  // -128 steps lies outside the range: read as 0

// The range the constructor publishes, by the regulator's mode.
struct VrmRange {
    uint32_t minimum, step, count, defaultValue;
};
constexpr VrmRange kCodeModeRange = {600, 5, 221, 0};
constexpr VrmRange kOffsetModeRange = {0x00FFFD85, 5, 255, kOffsetZeroIndex};  // -635 mV in 24 bits

// C_MISC_VOLTAGE register code: 0 = default, bit 7 = steps below it.
constexpr uint8_t kMiscBelowDefault = 0x80;

bool InRange(const ItemInfo& info, uint32_t value) { return value < info.count; }

}  // namespace

// --- C_VRM_VOLTAGE -----------------------------------------------------------

C_VRM_VOLTAGE::C_VRM_VOLTAGE(const ItemInfo& descriptor, uint32_t size, uint32_t offset, const VrmRail* rail)
    : C_OCMR_ITEM(descriptor, size, offset), rail_(rail) {
    uint32_t read1 = SmbusReadByteStatus(kVrmAddress, rail_->modeRegister1, &ModeValue1);
    uint32_t read2 = SmbusReadByteStatus(kVrmAddress, rail_->modeRegister2, &ModeValue2);
    DebugLog("C_VRM_VOLTAGE::C_VRM_VOLTAGE ModeReg1 = 0x%X, ModeReg2 = 0x%X\n", rail_->modeRegister1,
             rail_->modeRegister2);
    DebugLog("C_VRM_VOLTAGE::C_VRM_VOLTAGE ModeValue1 = 0x%X, ModeValue2 = 0x%X, item %08X\n", ModeValue1, ModeValue2,
             info_.id);
    // A regulator that does not answer cannot be driven in either mode.
    if (read1 != kSmbusOk || read2 != kSmbusOk) info_.flags |= ITEM_FLAG_DISABLED;

    IsIgdEnabled(&IGD_OR_OGD);
    uint16_t vendor = 0xFFFF;  // as nothing answering reads
    ReadIgdVendorId(&vendor);
    if (info_.id == kGraphicsVoltageId && vendor != kIntelVendorId) {
        info_.flags |= ITEM_FLAG_INTERNAL;
        return;
    }

    const VrmRange& range = CodeMode() ? kCodeModeRange : kOffsetModeRange;
    info_.minimum = range.minimum;
    info_.step = range.step;
    info_.count = range.count;
    info_.defaultValue = range.defaultValue;
    valueRegister_ = CodeMode() ? rail_->codeRegister : rail_->offsetRegisters[0];
    default_ = info_.defaultValue;
}

bool C_VRM_VOLTAGE::CodeMode() const { return (ModeValue1 & kMode1CodeMode) != 0; }

void C_VRM_VOLTAGE::GetItem(ItemStatus* s) {
    uint8_t c = 0;
    uint32_t result = SmbusReadByteStatus(kVrmAddress, valueRegister_, &c);
    DebugLog("C_VRM_VOLTAGE::GetItem code = 0x%X, item %08X, ModeValue1 = 0x%X\n", c, info_.id, ModeValue1);
    uint32_t value;
    if (CodeMode()) {
        value = default_ + c - kCodeOfIndex0;
        if (ModeValue2 & kMode2OffsetEnable) {
            uint8_t extra = 0;
            if (result == kSmbusOk) result = SmbusReadByteStatus(kVrmAddress, rail_->offsetRegisters[0], &extra);
            value += extra;
        }
    } else {
        const int8_t steps = static_cast<int8_t>(c);
        value = c == kOffsetNegativeFullScale ? kOffsetZeroIndex : static_cast<uint32_t>(int32_t{127} + steps);
    }
    // A regulator that did not answer has no value to report.
    if (result != kSmbusOk) {
        DebugLog("C_VRM_VOLTAGE::GetItem error!!! error code:0x%x \n", result);
        s->status = STATUS_FAILED;
        return;
    }
    DebugLog("C_VRM_VOLTAGE::GetItem value = 0x%X\n", value);
    s->value = value;
    s->status = STATUS_OK;
}

void C_VRM_VOLTAGE::SetItem(ItemStatus* s) {
    s->status = STATUS_OK;
    if (!(s->operation & OPERATION_IMMEDIATE)) return;
    const uint32_t v = s->value;
    DebugLog("C_VRM_VOLTAGE::SetItem value = 0x%X\n", v);
    // Only the published range may reach the regulator: anything else would
    // wrap into a code of the opposite sign or past the VID table.
    if (!InRange(info_, v)) {
        s->status = STATUS_OUT_OF_RANGE;
        return;
    }
    const uint8_t vrm = kVrmAddress;
    uint32_t result = kSmbusOk;
    auto step = [&result](uint32_t r) {
        if (result == kSmbusOk) result = r;
        return result == kSmbusOk;
    };
    // The mode bits this item itself changes are kept in step with what it
    // wrote, so its next get reads the registers the way they now work.
    auto mode1 = [&](uint8_t keep, uint8_t set) {
        if (!step(SmbusUpdateByte(vrm, rail_->modeRegister1, keep, set))) return false;
        ModeValue1 = static_cast<uint8_t>((ModeValue1 & keep) | set);
        return true;
    };
    auto mode2 = [&](uint8_t keep, uint8_t set) {
        if (!step(SmbusUpdateByte(vrm, rail_->modeRegister2, keep, set))) return false;
        ModeValue2 = static_cast<uint8_t>((ModeValue2 & keep) | set);
        return true;
    };
    auto offsets = [&](uint32_t offsetCode) {
        for (uint8_t i = 0; i < rail_->offsetRegisterCount; ++i)
            if (!step(SmbusWriteByte(vrm, rail_->offsetRegisters[i], static_cast<uint8_t>(offsetCode)))) return false;
        return true;
    };
    uint32_t code;
    if (CodeMode()) {
        code = kCodeOfIndex0 + v - default_;
        if (mode1(0xFF, kMode1VidOverride) && mode2(static_cast<uint8_t>(~kMode2OffsetEnable), 0)) {
            // Codes past the VID table's last entry are reached with the
            // offset registers on top of code 255.
            bool spilled = true;
            if (code > kMaxCode) {
                spilled = offsets(code - kMaxCode) && mode2(0xFF, kMode2OffsetEnable);
                code = kMaxCode;
            }
            if (spilled) step(SmbusWriteByte(vrm, rail_->codeRegister, static_cast<uint8_t>(code)));
        }
    } else {
        code = (v < kOffsetZeroIndex ? 129 + v : v - kOffsetZeroIndex) & 0xFF;
        if (mode1(static_cast<uint8_t>(~kMode1VidOverride), 0) && mode2(0xFF, kMode2OffsetEnable)) offsets(code);
    }
    DebugLog("C_VRM_VOLTAGE::SetItem code = 0x%X\n", code);
    if (result != kSmbusOk) {
        DebugLog("C_VRM_VOLTAGE::SetItem error!!! error code:0x%x \n", result);
        s->status = STATUS_FAILED;
    }
}

// --- C_MISC_VOLTAGE ----------------------------------------------------------

C_MISC_VOLTAGE::C_MISC_VOLTAGE(const ItemInfo& descriptor, uint32_t size, uint32_t offset, uint8_t registerNumber)
    : C_OCMR_ITEM(descriptor, size, offset),
      device_(kRailControllerByte),
      register_(registerNumber),
      default_(descriptor.defaultValue) {}

void C_MISC_VOLTAGE::GetItem(ItemStatus* s) {
    DebugLog("C_MISC_VOLTAGE::GetItem Start...\n");
    uint8_t c = 0;
    uint32_t result = SmbusReadByteStatus(static_cast<uint8_t>(device_ >> 1), register_, &c);
    if (result != kSmbusOk) {
        // Not the default: the rail controller did not answer.
        DebugLog("C_MISC_VOLTAGE::GetItem error!!! error code:0x%x \n", result);
        s->status = STATUS_FAILED;
        return;
    }
    uint32_t value;
    if (c == 0)
        value = default_;
    else if (c & kMiscBelowDefault)
        value = default_ - (c & 0x7F);
    else
        value = default_ + c;
    DebugLog("C_MISC_VOLTAGE::GetItem: pStatus->value = 0x%x\n", value);
    s->value = value;
    s->status = STATUS_OK;
}

void C_MISC_VOLTAGE::SetItem(ItemStatus* s) {
    const uint32_t v = s->value;
    DebugLog("C_MISC_VOLTAGE::SetItem Start...\n");
    s->status = STATUS_OK;
    if (!(s->operation & (OPERATION_APPLY | OPERATION_IMMEDIATE))) return;
    // An index past the range would store a setting the firmware applies at
    // the next boot, or a code whose bit 7 flips the direction.
    if (!InRange(info_, v)) {
        s->status = STATUS_OUT_OF_RANGE;
        return;
    }
    if (s->operation & OPERATION_APPLY) WriteValue(v + 1);
    if (s->operation & OPERATION_IMMEDIATE) {
        uint32_t code = v >= default_ ? v - default_ : (default_ - v) | kMiscBelowDefault;
        uint32_t result = kSmbusOk;
        if (code <= 0xFF)
            result = SmbusWriteByte(static_cast<uint8_t>(device_ >> 1), register_, static_cast<uint8_t>(code));
        DebugLog("C_MISC_VOLTAGE::SetItem nVolIndex = %x\n", code);
        if (result != kSmbusOk) {
            DebugLog("C_MISC_VOLTAGE::SetItem error!!! error code:0x%x \n", result);
            s->status = STATUS_FAILED;
        }
    }
}

// --- C_GPIO_VOLTAGE ----------------------------------------------------------

C_GPIO_VOLTAGE::C_GPIO_VOLTAGE(const ItemInfo& descriptor, uint32_t size, uint32_t offset, PchGpioPad pad)
    : C_OCMR_ITEM(descriptor, size, offset), pad_(pad) {}

void C_GPIO_VOLTAGE::GetItem(ItemStatus* s) {
    s->value = PchGpioGetMode(pad_) == kPadModeOutputHigh ? 1 : 0;
    s->status = STATUS_OK;
}

void C_GPIO_VOLTAGE::SetItem(ItemStatus* s) {
    const uint32_t v = s->value;
    if (s->operation & OPERATION_APPLY) WriteValue(v + 1);
    if (s->operation & OPERATION_IMMEDIATE) {
        // An odd index raises the rail; an input pad leaves it at its base.
        if (v & 1)
            PchGpioSetOutput(pad_, 1);
        else
            PchGpioSetInput(pad_);
    }
    s->status = STATUS_OK;
}
