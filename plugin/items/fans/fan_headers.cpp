/*
 * Builds the header records as constants and runs the low-speed switch items on them. Get and set
 * both begin with the item's own ID: Switch finds its row in kFanSwitches, SwitchedHeader finds
 * the header record by fan number, and a null from either ends the call with STATUS_FAILED. A get
 * then samples the header's sense input. A set takes two bytes from the host's buffer and, under
 * the global lock, changes the control bit first and the switch pins after it.
 */
#include "plugin/items/fans/fan_headers.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/acpi.h"
#include "plugin/platform/pch_gpio.h"
#include "plugin/platform/superio.h"

namespace {

// Super I/O registers of the low-speed control (logical device 0x0D).
constexpr uint8_t kFanControlDevice = 0x0D;
constexpr uint8_t kLowSpeedControl = 0xE1;  // one bit per switchable header
constexpr uint8_t kAux1Control = 0x2C;      // bit 3 cleared by every AUX1 set
constexpr uint8_t kAux1ControlBit = 0x08;

constexpr uint8_t kSwitchOn = 1;
constexpr uint8_t kSwitchOff = 0;
constexpr uint8_t kDriveDc = 0;
constexpr uint8_t kDrivePwm = 1;
constexpr uint8_t kPinOutput = 0;
constexpr uint8_t kPinInput = 1;

// One fan curve: four (temperature C, duty %) pairs.
struct Curve {
    uint8_t points[8];
};
// Temperature and duty alternate: this one asks for 60 % at 20 C, 70 % at 45 C, 85 % at 60 C and
// 100 % at 70 C.
constexpr Curve kCurveA1{{20, 60, 45, 70, 60, 85, 70, 100}};
constexpr Curve kCurveA2{{20, 20, 45, 40, 65, 70, 70, 100}};
constexpr Curve kCurveA3{{30, 60, 50, 70, 65, 85, 75, 100}};
constexpr Curve kCurveA4{{30, 20, 50, 40, 70, 70, 75, 100}};
constexpr Curve kCurveA5{{20, 70, 40, 80, 50, 90, 60, 100}};
constexpr Curve kCurveA6{{20, 30, 40, 45, 55, 70, 60, 100}};
// The pump's curves.
constexpr Curve kCurveP1{{20, 80, 50, 85, 60, 90, 70, 100}};
constexpr Curve kCurveP3{{30, 80, 55, 85, 65, 90, 75, 100}};
constexpr Curve kCurveP5{{20, 85, 40, 90, 50, 95, 60, 100}};

// A header carries eight lists, 8 x 8 = 64 bytes of CurveData, so the six fan curves are followed
// by the first two again.
constexpr Curve kFanCurves[8] = {kCurveA1, kCurveA2, kCurveA3, kCurveA4, kCurveA5, kCurveA6, kCurveA1, kCurveA2};
constexpr Curve kPumpCurves[8] = {kCurveP1, kCurveP1, kCurveP3, kCurveP3, kCurveP5, kCurveP5, kCurveP1, kCurveP1};

// The per-record values of the table; everything else is the same in all five.
struct HeaderValues {
    uint8_t index;
    const char* label;
    uint8_t unused21;
    uint8_t hwmBank;
    uint8_t fanNumber;
    uint8_t unused28, unused29;
    uint8_t switchPinAType, switchPinA;
    uint8_t unused34;
    uint32_t sensePad;
    uint8_t sensePin;
    uint8_t lowSpeedControl, switchPinBType, switchPinB;
    uint8_t x, y, z, w;  // scattered configuration bytes nothing here reads
    const Curve* curves;
};

// Starting from an all-zero record leaves the unassigned fields and the rest of Label at 0. The
// label loop has no bound of its own: Label holds 30 bytes, so a label may have at most 29
// characters to keep its NUL.
constexpr FanHeader MakeHeader(const HeaderValues& v) {
    FanHeader h{};
    h.Tag = 0x68;
    h.Index = v.index;
    for (size_t i = 0; v.label[i] != '\0'; ++i) h.Label[i] = v.label[i];
    h.Unused21 = v.unused21;
    h.HwmBank = v.hwmBank;
    h.FanNumber = v.fanNumber;
    h.Unused28 = v.unused28;
    h.Unused29 = v.unused29;
    h.SwitchPinAType = v.switchPinAType;
    h.SwitchPinA = v.switchPinA;
    h.Unused34 = v.unused34;
    h.SenseType = kFanSensePchPad;
    h.SensePad = v.sensePad;
    h.SensePin = v.sensePin;
    h.LowSpeedControl = v.lowSpeedControl;
    h.SwitchPinBType = v.switchPinBType;
    h.SwitchPinB = v.switchPinB;
    const uint8_t after[19] = {0, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0, v.x, 0, 1, 0, 0, 0x1F, v.y};
    for (size_t i = 0; i < 19; ++i) h.Unused46[i] = after[i];
    // Flattens the lists one after another: the second pair of list 2 starts at byte 2 x 8 + 2 =
    // 18.
    for (size_t list = 0; list < 8; ++list)
        for (size_t i = 0; i < 8; ++i) h.CurveData[list * 8 + i] = v.curves[list].points[i];
    const uint8_t trailing[7] = {v.z, 0, v.w, 1, 0, 0, 1};
    for (size_t i = 0; i < 7; ++i) h.Unused99[i] = trailing[i];
    return h;
}

}  // namespace

// FanNumber is not the array index: the rows have fan numbers 0, 1, 3, 4 and 5. The first and last
// rows have LowSpeedControl 0, so SwitchedHeader refuses them.
constexpr FanHeader FanHeaderTable[kFanHeaderCount] = {
    MakeHeader({0, "CPU Fan", 0x00, 2, 0, 0, 2, 0, 0, 0, 0x00000000, 0, 0, 0, 0, 0, 0, 0xC8, 1, kFanCurves}),
    MakeHeader({1, "Chassis Fan 1", 0x03, 1, 1, 1, 0, kFanPinSioGpio, 50, 1, 0x080B000D, 13, 2, kFanPinSioGpio, 52, 1, 0,
                0xC8, 1, kFanCurves}),
    MakeHeader({2, "Chassis Fan 2", 0x08, 8, 3, 1, 0, kFanPinSioGpio, 26, 1, 0x08070011, 17, 2, kFanPinSioGpio, 27, 1, 0,
                0xC8, 1, kFanCurves}),
    MakeHeader({3, "Chassis Fan 3", 0x0D, 9, 4, 1, 0, kFanPinSioGpio, 44, 1, 0x080B0009, 9, 2, kFanPinSioGpio, 45, 1, 0,
                0xC8, 1, kFanCurves}),
    MakeHeader({4, "AIO Pump", 0x1B, 10, 5, 4, 0, kFanPinSioGpio, 34, 1, 0x08050015, 21, 0, 0, 0, 0, 4, 0x00, 0,
                kPumpCurves}),
};

const FanHeader* FindFanHeader(uint8_t fanNumber) {
    for (const FanHeader& h : FanHeaderTable)
        if (h.HwmBank != 0 && h.FanNumber == fanNumber) return &h;
    return nullptr;
}

const FanSwitch* C_FAN_EQ_MODE_ITEM::Switch() const {
    // The item stores no pointer to its row; the ID in its descriptor is the only link, so it must
    // match an entry of kFanSwitches.
    for (const FanSwitch& s : kFanSwitches)
        if (s.id == info_.id) return &s;
    return nullptr;
}

const FanHeader* C_FAN_EQ_MODE_ITEM::SwitchedHeader(const FanSwitch* sw) const {
    // Accepts a null switch, so callers can pass Switch()'s result unchecked.
    const FanHeader* header = sw ? FindFanHeader(sw->fanNumber) : nullptr;
    return header != nullptr && header->LowSpeedControl != 0 ? header : nullptr;
}

void C_FAN_EQ_MODE_ITEM::GetItem(ItemStatus* s) {
    DebugLog("Group04 EQ mode - GetItem 0x%x, ", info_.id);
    const FanHeader* header = SwitchedHeader(Switch());
    if (header == nullptr) {
        s->status = STATUS_FAILED;
        return;
    }
    uint8_t level = 0;
    if (header->SenseType == kFanSenseSioPin) {
        uint8_t device = 0, dataRegister = 0, v = 0;
        // A pin number packs group and bit in decimal: 52 is group 5, bit 2. The group selects the
        // device and data register, the bit selects the level within the byte read.
        SioGpioGroupRegisters(uint8_t(header->SensePin / 10), &device, &dataRegister);
        SioRead(device, dataRegister, &v);
        level = (v >> (header->SensePin % 10)) & 1;
    } else if (header->SenseType == kFanSensePchPad) {
        // The pad's input is reduced to 0 or 1 because the item's value is defined as exactly
        // those two.
        level = PchGpioGetInput(header->SensePad) != 0 ? 1 : 0;
    } else {
        // kFanSenseNone, and any type the table does not define.
        s->status = STATUS_FAILED;
        return;
    }
    s->value = level;
    DebugLog("Mode %d (PWM=1, DC=0).\n", s->value);
    s->status = STATUS_OK;
}

void C_FAN_EQ_MODE_ITEM::SetItem(ItemStatus* s) {
    // Saved before the next line overwrites bufferSize with 18, which the host gets back even when
    // the set fails; the length check below needs the original size.
    const uint32_t hostBufferSize = s->bufferSize;
    s->bufferSize = kSetBufferSize;
    DebugLog("Group04 EQ mode - SetItem 0x%x.\n", info_.id);
    const FanSwitch* sw = Switch();
    const FanHeader* header = SwitchedHeader(sw);
    if (header == nullptr) {
        s->status = STATUS_FAILED;
        return;
    }
    // The two data bytes come from the host's buffer: refuse one that cannot
    // hold them rather than read past it.
    if (s->buffer == nullptr || hostBufferSize < 2) {
        s->status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(s->buffer);
    // Kept before the lock is tried, so these members hold the last request even if the lock then
    // fails.
    LastSwitch = data[0];
    LastMode = data[1];
    // The lock spans the whole sequence of register and pin changes. No path returns between here
    // and ReleaseGlobalLock, and a new early exit would have to release it too.
    if (!AcquireGlobalLock(kGlobalLockTries)) {
        s->status = STATUS_FAILED;
        return;
    }
    // Another pin type, or a switch byte other than 0 or 1, changes no register and still ends in
    // STATUS_OK.
    if (header->SwitchPinBType == kFanPinSioGpio) {
        if (LastSwitch == kSwitchOn) {
            // Switching on leaves both pins as they are and ignores the mode byte.
            SioSetBits(kFanControlDevice, kLowSpeedControl, sw->controlBit);
            if (sw->clearsAux1Bit) SioClearBits(kFanControlDevice, kAux1Control, kAux1ControlBit);
        } else if (LastSwitch == kSwitchOff) {
            SioClearBits(kFanControlDevice, kLowSpeedControl, sw->controlBit);
            if (sw->clearsAux1Bit) SioClearBits(kFanControlDevice, kAux1Control, kAux1ControlBit);
            // For the header with pins 50 and 52, data bytes (0, 1) clear control bit 0x01, make
            // pin 50 an output with 1 and turn pin 52 into an input; (0, 0) makes both outputs
            // with 0. Any other mode byte clears the control bit but leaves the pins alone.
            if (header->SwitchPinAType == kFanPinSioGpio) {
                if (LastMode == kDriveDc) {
                    DebugLog("DC Mode\n");
                    OemLib::ConfigSioGpio(header->SwitchPinA, kPinOutput, 0);
                    OemLib::ConfigSioGpio(header->SwitchPinB, kPinOutput, 0);
                } else if (LastMode == kDrivePwm) {
                    DebugLog("PWM MODE\n");
                    OemLib::ConfigSioGpio(header->SwitchPinA, kPinOutput, 1);
                    OemLib::ConfigSioGpio(header->SwitchPinB, kPinInput, 0);
                }
            }
        }
    }
    ReleaseGlobalLock();
    s->status = STATUS_OK;
}
