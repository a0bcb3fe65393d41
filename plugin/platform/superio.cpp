#include "plugin/platform/superio.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/primitives.h"

namespace {

// Splits a pin number into its group row and bit; null for pins whose ones
// digit is 8 or 9 or whose group is 10 or more.
const SioGpioGroup* PinGroup(uint8_t pin, uint8_t* bit) {
    uint8_t group = uint8_t(pin / 10);
    *bit = uint8_t(pin % 10);
    if (*bit >= kSioGpioPinsPerGroup || group >= kSioGpioGroupCount) {
        DebugLog("Pin Number over 7 or Pin Group over 9.\n");
        return nullptr;
    }
    return &SioGpioGroupTable[group];
}

// Steps 1-3 of every configuration sequence: after it, the data port
// reaches register `reg` of `device`.
void SioOpen(uint8_t device, uint8_t reg) {
    SioEnterConfig();
    SioSelectDevice(device);
    PortWrite8(kSioIndexPort, reg);
}

}  // namespace

void SioEnterConfig() {
    PortWrite8(kSioIndexPort, kSioEntryKey);
    PortWrite8(kSioIndexPort, kSioEntryKey);
}

void SioExitConfig() { PortWrite8(kSioIndexPort, kSioExitKey); }

void SioSelectDevice(uint8_t device) {
    PortWrite8(kSioIndexPort, kSioDeviceSelect);
    PortWrite8(kSioDataPort, device);
}

void SioRead(uint8_t device, uint8_t reg, uint8_t* out) {
    SioOpen(device, reg);
    *out = PortRead8(kSioDataPort);
    SioExitConfig();
}

void SioWrite(uint8_t device, uint8_t reg, uint8_t value) {
    SioOpen(device, reg);
    PortWrite8(kSioDataPort, value);
    SioExitConfig();
}

// The read-modify-write stays inside one configuration sequence; the index
// is not written again between the read and the write.
void SioSetBits(uint8_t device, uint8_t reg, uint8_t mask) {
    SioOpen(device, reg);
    uint8_t v = PortRead8(kSioDataPort);
    PortWrite8(kSioDataPort, uint8_t(v | mask));
    SioExitConfig();
}

void SioClearBits(uint8_t device, uint8_t reg, uint8_t mask) {
    SioOpen(device, reg);
    uint8_t v = PortRead8(kSioDataPort);
    PortWrite8(kSioDataPort, uint8_t(v & ~mask));
    SioExitConfig();
}

// Bits 7:4 of the bank select are other control bits of the monitor and
// keep what they hold.
void HwmSelectBank(uint8_t bank) {
    PortWrite8(kHwmIndexPort, kHwmBankSelect);
    uint8_t b = PortRead8(kHwmDataPort);
    PortWrite8(kHwmIndexPort, kHwmBankSelect);
    PortWrite8(kHwmDataPort, uint8_t((b & 0xF0) | (bank & 0x0F)));
}

uint8_t HwmRead(uint8_t bank, uint8_t reg, uint8_t* out) {
    HwmSelectBank(bank);
    PortWrite8(kHwmIndexPort, reg);
    uint8_t value = PortRead8(kHwmDataPort);
    if (out != nullptr) *out = value;
    return value;
}

void HwmWrite(uint8_t bank, uint8_t reg, uint8_t value) {
    HwmSelectBank(bank);
    PortWrite8(kHwmIndexPort, reg);
    PortWrite8(kHwmDataPort, value);
}

void SioGpioEnableGroup(uint8_t device, uint8_t mask) {
    uint8_t v = 0;
    SioRead(device, kSioActivation, &v);
    SioWrite(device, kSioActivation, uint8_t(v | mask));
}

// Only bit 0 of value is taken, so a stray value cannot reach the
// neighbouring pin.
void SioWriteBit(uint8_t device, uint8_t reg, uint8_t bit, uint8_t value) {
    uint8_t v = 0;
    SioRead(device, reg, &v);
    const uint8_t mask = uint8_t(1u << bit);
    SioWrite(device, reg, uint8_t((v & ~mask) | ((value & 1u) << bit)));
}

// A group past the table names no logical device: 0xFF, which the chip
// answers with all ones.
void SioGpioGroupRegisters(uint8_t group, uint8_t* device, uint8_t* dataRegister) {
    if (group >= kSioGpioGroupCount) {
        *device = 0xFF;
        *dataRegister = 0xFF;
        return;
    }
    *device = SioGpioGroupTable[group].Device;
    *dataRegister = SioGpioGroupTable[group].DataRegister;
}

namespace OemLib {

void ConfigSioGpio(uint8_t pin, uint8_t inOut, uint8_t level) {
    DebugLog("OemLib::ConfigSioGpio, Pin = %d, InOut = %d, Level = %d.\n", pin, inOut, level);
    uint8_t bit = 0;
    const SioGpioGroup* row = PinGroup(pin, &bit);
    if (row == nullptr) return;
    // An output level is 0 or 1; anything else is refused before the group
    // is touched.
    if (inOut == 0 && level > 1) {
        DebugLog("Level over 1.\n");
        return;
    }
    SioGpioEnableGroup(row->Device, row->EnableMask);
    if (inOut != 0) {
        SioWriteBit(row->Device, row->DirectionRegister, bit, 1);
        return;
    }
    SioWriteBit(row->Device, row->DirectionRegister, bit, 0);
    SioWriteBit(row->Device, row->DataRegister, bit, level);
}

bool ReadSioGpioLevel(uint8_t pin) {
    DebugLog("OemLib::ReadSioGpioLevel, Pin = %d.\n", pin);
    uint8_t bit = 0;
    const SioGpioGroup* row = PinGroup(pin, &bit);
    if (row == nullptr) return false;
    uint8_t v = 0;
    SioRead(row->Device, row->DataRegister, &v);
    return (v >> bit) & 1u;
}

}  // namespace OemLib
