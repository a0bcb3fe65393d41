// The board's five fan headers (FanHeaderTable) and the three "Low Speed
// Control Switch" items of group 0x04. A switch reads the header's DC/PWM
// drive from its sense input and, on set, changes the header's low-speed
// control bit in the Super I/O and reprograms the header's two switch pins.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "plugin/framework/chain.h"

// Pin and pad types of a header record.
constexpr uint8_t kFanPinSioGpio = 2;   // a Super I/O GPIO pin (group x 10 + bit)
constexpr uint8_t kFanSensePchPad = 0;  // sensed on the PCH GPIO pad SensePad
constexpr uint8_t kFanSenseSioPin = 2;  // sensed on the Super I/O pin SensePin
constexpr uint8_t kFanSenseNone = 3;    // the drive cannot be sensed

// One header record as the board's fan tables lay it out: 160 bytes packed.
// Only the named fields are read; the others are carried as the table gives
// them.
#pragma pack(push, 1)
struct FanHeader {
    uint8_t Tag;
    uint8_t Unused01;
    uint8_t Index;
    char Label[30];
    uint8_t Unused21;
    uint8_t HwmBank;    // hardware-monitor bank of the fan control; 0 = empty record
    uint8_t FanNumber;  // the key of the header search
    uint8_t Unused24[4];
    uint8_t Unused28;
    uint8_t Unused29;
    uint8_t SwitchPinAType;
    uint32_t SwitchPinAPad;
    uint8_t SwitchPinA;
    uint8_t Unused30[4];
    uint8_t Unused34;
    uint8_t SenseType;
    uint32_t SensePad;
    uint8_t SensePin;
    uint8_t Unused3B[4];
    uint8_t LowSpeedControl;  // non-zero: the header has a low-speed control switch
    uint8_t SwitchPinBType;
    uint32_t SwitchPinBPad;
    uint8_t SwitchPinB;
    uint8_t Unused46[19];
    uint8_t CurveData[64];  // eight lists of four (temperature C, duty %) pairs
    uint8_t Unused99[7];
};
#pragma pack(pop)
static_assert(sizeof(FanHeader) == 160, "a fan header record is 160 bytes");
static_assert(offsetof(FanHeader, HwmBank) == 34 && offsetof(FanHeader, SwitchPinA) == 47 &&
                  offsetof(FanHeader, SensePad) == 54 && offsetof(FanHeader, LowSpeedControl) == 63 &&
                  offsetof(FanHeader, SwitchPinB) == 69 && offsetof(FanHeader, CurveData) == 89,
              "fan header field offsets");

constexpr uint8_t kFanHeaderCount = 5;
extern const FanHeader FanHeaderTable[kFanHeaderCount];

// The record whose FanNumber is fanNumber, skipping empty records; null when
// none matches.
const FanHeader* FindFanHeader(uint8_t fanNumber);

// The three switches: which header each drives and its control bit in
// register 0xE1 of logical device 0x0D.
struct FanSwitch {
    ItemId id;
    const char* label;
    uint8_t fanNumber;
    uint8_t controlBit;
    bool clearsAux1Bit;  // the AUX1 header's switch also clears bit 3 of register 0x2C
};
inline constexpr FanSwitch kFanSwitches[] = {
    {0x040D007D, "SYS Fan Low Speed Control Switch", 1, 0x01, false},
    {0x040D006D, "AUX1 Fan Low Speed Control Switch", 3, 0x08, true},
    {0x040D005D, "AUX2 Fan Low Speed Control Switch", 4, 0x10, false},
};

// GetItem: 1 = PWM, 0 = DC, as the header's sense input shows it. SetItem:
// two bytes in the host buffer, (switch, drive mode); value and operation
// are not used.
class C_FAN_EQ_MODE_ITEM : public C_ITEM {
public:
    explicit C_FAN_EQ_MODE_ITEM(const ItemInfo& descriptor) : C_ITEM(descriptor) {}
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

    static constexpr uint32_t kSetBufferSize = 18;  // what every set leaves in bufferSize

private:
    const FanSwitch* Switch() const;
    // The switch's header record, or null when there is none or it has no
    // low-speed control.
    const FanHeader* SwitchedHeader(const FanSwitch* sw) const;

    uint8_t LastSwitch = 0;  // the two data bytes of the last set that found its header
    uint8_t LastMode = 0;
};

inline constexpr ItemRow kFanSwitchRows[] = {
    Registering<C_FAN_EQ_MODE_ITEM>({.id = kFanSwitches[0].id, .label = kFanSwitches[0].label, .flags = ITEM_FLAG_08000000}),
    Registering<C_FAN_EQ_MODE_ITEM>({.id = kFanSwitches[1].id, .label = kFanSwitches[1].label, .flags = ITEM_FLAG_08000000}),
    Registering<C_FAN_EQ_MODE_ITEM>({.id = kFanSwitches[2].id, .label = kFanSwitches[2].label, .flags = ITEM_FLAG_08000000}),
};
