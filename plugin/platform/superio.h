// The Super I/O chip: configuration registers through the index/data pair
// 0x2E/0x2F, the banked hardware-monitor registers through 0x295/0x296, and
// its GPIO pins named by a two-digit decimal number (group x 10 + bit).
//
// Every operation is one complete port sequence and keeps no state; none
// takes the ACPI global lock. Callers that share the chip with the firmware
// hold the lock around their sequences.
#pragma once
#include <stdint.h>

constexpr uint16_t kSioIndexPort = 0x2E;
constexpr uint16_t kSioDataPort = 0x2F;
constexpr uint8_t kSioEntryKey = 0x87;  // written twice
constexpr uint8_t kSioExitKey = 0xAA;
constexpr uint8_t kSioDeviceSelect = 0x07;  // logical-device select register
constexpr uint8_t kSioActivation = 0x30;    // per-device enable bits

constexpr uint16_t kHwmIndexPort = 0x295;
constexpr uint16_t kHwmDataPort = 0x296;
constexpr uint8_t kHwmBankSelect = 0x4E;  // bits 3:0 bank, bits 7:4 other control bits

// One row per GPIO group 0-9: the logical device holding its registers, its
// enable bit(s) in register 0x30, and its direction (1 = input) and level
// registers (bit n = pin n).
struct SioGpioGroup {
    uint8_t Reserved;
    uint8_t Device;
    uint8_t EnableMask;
    uint8_t DirectionRegister;
    uint8_t DataRegister;
};
static_assert(sizeof(SioGpioGroup) == 5, "a GPIO group row is 5 bytes");

inline constexpr SioGpioGroup SioGpioGroupTable[10] = {
    {0xE9, 0x08, 0x02, 0xE0, 0xE1}, {0xE0, 0x08, 0x80, 0xF0, 0xF1}, {0xE1, 0x09, 0x01, 0xE0, 0xE1},
    {0xE2, 0x09, 0x02, 0xE4, 0xE5}, {0xE3, 0x09, 0x04, 0xF0, 0xF1}, {0xE4, 0x09, 0x08, 0xF4, 0xF5},
    {0xE5, 0x07, 0x01, 0xF4, 0xF5}, {0xE6, 0x07, 0x02, 0xE0, 0xE1}, {0xE7, 0x07, 0x04, 0xE4, 0xE5},
    {0xEA, 0x07, 0x08, 0xE8, 0xE9},
};
constexpr uint8_t kSioGpioGroupCount = 10;
constexpr uint8_t kSioGpioPinsPerGroup = 8;

// Configuration registers. SioRead, SioWrite, SioSetBits and SioClearBits
// each run one whole sequence: enter, select the device, access, exit.
void SioEnterConfig();
void SioExitConfig();
void SioSelectDevice(uint8_t device);
void SioRead(uint8_t device, uint8_t reg, uint8_t* out);
void SioWrite(uint8_t device, uint8_t reg, uint8_t value);
void SioSetBits(uint8_t device, uint8_t reg, uint8_t mask);
void SioClearBits(uint8_t device, uint8_t reg, uint8_t mask);

// Hardware-monitor registers; the bank is selected again on every call
// (bank AND 0x0F) and the previous bank is not restored.
void HwmSelectBank(uint8_t bank);
uint8_t HwmRead(uint8_t bank, uint8_t reg, uint8_t* out);
void HwmWrite(uint8_t bank, uint8_t reg, uint8_t value);

// GPIO helpers: two configuration sequences each (read, then write).
void SioGpioEnableGroup(uint8_t device, uint8_t mask);
void SioWriteBit(uint8_t device, uint8_t reg, uint8_t bit, uint8_t value);

// The group's device and level register; a table lookup, no port access.
void SioGpioGroupRegisters(uint8_t group, uint8_t* device, uint8_t* dataRegister);

namespace OemLib {
// inOut != 0: input; 0: output driving level (0 or 1).
void ConfigSioGpio(uint8_t pin, uint8_t inOut, uint8_t level);
bool ReadSioGpioLevel(uint8_t pin);
}  // namespace OemLib
