#include "plugin/items/monitor/sensors.h"

#include "plugin/framework/nvram_item.h"
#include "plugin/platform/acpi.h"
#include "plugin/platform/primitives.h"

namespace {

constexpr ItemId kCpuTemperature = 0x06030012;
constexpr uint32_t kSensorError = uint32_t(-3000);  // -300.0 C: the channel reports a fault
constexpr uint32_t kFanStoppedBelow = 165;          // counts below this are noise, not rotation
constexpr uint8_t kDeviceAbsent = 2;                // "OrvaHwmDeviceStatus": header not fitted

uint8_t ReadWindow(uint8_t reg) { return PortRead8(uint16_t(kHwmWindowBase + reg)); }

uint8_t FanSetupByte(const char16_t* name, uint32_t offset) {
    return uint8_t(GetFirmwareVariable(name, uefi::kSetupGuid, offset, 1));
}

// The common frame of every reading: the monitor is shared with the firmware,
// so the window is read only while the ACPI global lock is held.
template <class Read>
void ReadUnderLock(ItemStatus* s, Read read) {
    if (!AcquireGlobalLock(kGlobalLockTries)) {
        s->status = STATUS_FAILED;
        return;
    }
    s->value = read();
    s->status = STATUS_OK;
    ReleaseGlobalLock();
}

}  // namespace

const SensorRow* FindSensorRow(ItemId id) {
    for (const SensorRow& row : SensorTable)
        if (row.ItemId == id) return &row;
    return nullptr;
}

// Bytes 0xC1-0xC7 are the monitor's fault codes; every other byte is a
// signed whole degree.
uint32_t ScaleTemperature(uint8_t raw) {
    if (raw >= 0xC1 && raw <= 0xC7) return kSensorError;
    return uint32_t(10 * int32_t(int8_t(raw)));
}

uint32_t ScaleFanSpeed(uint8_t high, uint8_t low) {
    uint32_t rpm = uint32_t(high) << 8 | low;
    return rpm < kFanStoppedBelow ? 0 : rpm;
}

// Inputs with the chip's internal halving divider count 16 mV, the rest 8 mV;
// then the board's divider RHigh over RLow, rounded to the nearest mV.
uint32_t ScaleVoltage(uint8_t hwmRegister, uint8_t raw, uint32_t offset, uint32_t rHigh, uint32_t rLow) {
    uint32_t lsb = 8;
    switch (hwmRegister) {
    case 0x02: case 0x03: case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x10: lsb = 16; break;
    default: break;
    }
    const uint32_t x = raw * lsb;
    // A row without a lower resistor has no divider to undo (and nothing to
    // divide by).
    if (rLow == 0) return x;
    uint32_t value = ((rHigh + rLow) * x) / rLow - (offset * rHigh) / rLow;
    const uint32_t remainder = ((rHigh + rLow) * x - offset * rHigh) % rLow;
    if (remainder >= rLow / 2) value += 1;
    return value;
}

C_TEMPERATURE_ITEM::C_TEMPERATURE_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    if (const SensorRow* row = FindSensorRow(info_.id)) {
        HwmRegister_ = row->HwmRegister;
        AccessType_ = row->AccessType;
    }
    if (info_.id == kCpuTemperature) {
        const uint32_t limit = uint8_t(GetFirmwareVariable(uefi::kCpuTempMaxLimit, uefi::kCpuTempMaxLimitGuid, 0, 1));
        info_.defaultValue = 10 * limit;
        info_.upperLimit = 10 * (limit + 30);
        info_.count = 10 * limit - 349;
    }
}

void C_TEMPERATURE_ITEM::GetItem(ItemStatus* s) {
    ReadUnderLock(s, [this] { return ScaleTemperature(ReadWindow(HwmRegister_)); });
}

C_FAN_SPEED_ITEM::C_FAN_SPEED_ITEM(const ItemInfo& descriptor, uint32_t fanHeader, uint32_t deviceStatusOffset)
    : C_ITEM(descriptor) {
    if (const SensorRow* row = FindSensorRow(info_.id)) {
        LowRegister_ = uint8_t(row->HwmRegister + 1);
        HighRegister_ = row->HwmRegister;
        AccessType_ = row->AccessType;
    }
    info_.minimum = 200;
    const uint8_t index =
        FanSetupByte(uefi::kFanSetup, fanHeader * uefi::kFanRecordSize + uefi::kFanRecordLowerSpeedLimit);
    info_.minimum = index == 0 ? 0 : (uint32_t(index) + 1) * 100;
    if (deviceStatusOffset != kNoDeviceStatus && FanSetupByte(uefi::kHwmDeviceStatus, deviceStatusOffset) == kDeviceAbsent)
        info_.flags |= ITEM_FLAG_DISABLED;
}

void C_FAN_SPEED_ITEM::GetItem(ItemStatus* s) {
    ReadUnderLock(s, [this] {
        const uint8_t high = ReadWindow(HighRegister_);
        const uint8_t low = ReadWindow(LowRegister_);
        return ScaleFanSpeed(high, low);
    });
}

C_VOLTAGE_ITEM::C_VOLTAGE_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {
    if (const SensorRow* row = FindSensorRow(info_.id)) {
        HwmRegister_ = row->HwmRegister;
        AccessType_ = row->AccessType;
        Offset_ = uint32_t(row->Offset);
        RHigh_ = uint32_t(row->RHigh);
        RLow_ = uint32_t(row->RLow);
    }
}

void C_VOLTAGE_ITEM::GetItem(ItemStatus* s) {
    ReadUnderLock(s, [this] { return ScaleVoltage(HwmRegister_, ReadWindow(HwmRegister_), Offset_, RHigh_, RLow_); });
}
