// Fan control modes of group 0x04: the five headers' control-mode bytes in
// "OrvaAiroSetupData" (0 automatic, 1 DC, 2 PWM), and the five read-only
// PWM-DC items that tell whether each header runs DC or PWM, worked out from
// the control byte and the firmware's detect byte in "OrvaFanSetupFeatures".
// Headers n = 0-4 are CPU, SYS, AUX1, AUX2, AUX3; their detect bytes sit at
// their fan numbers 0, 1, 3, 4, 5.
#pragma once
#include <stdint.h>

#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

constexpr uint8_t kFanControlAuto = 0;
constexpr uint8_t kFanControlDc = 1;
constexpr uint8_t kFanControlPwm = 2;
constexpr uint8_t kFanDetectedDc = 1;  // any other detect byte counts as PWM
constexpr uint8_t kFanModeDc = 1;
constexpr uint8_t kFanModePwm = 2;

// The header's mode (kFanModeDc or kFanModePwm) from its detect byte and its
// control byte; a size of 0 leaves that byte at 0.
void GetFanModeFromNVRAM(uint32_t detectOffset, uint32_t detectSize, uint32_t controlOffset, uint32_t controlSize,
                         uint8_t* mode);

// A header's PWM-DC state, read from both variables at every get.
class C_FAN_AUTO_DETECT_ITEM : public C_ITEM {
public:
    C_FAN_AUTO_DETECT_ITEM(const ItemInfo& descriptor, uint32_t detectOffset, uint32_t controlOffset)
        : C_ITEM(descriptor), detectOffset_(detectOffset), controlOffset_(controlOffset) {}
    void GetItem(ItemStatus* s) override;

private:
    uint32_t detectOffset_;
    uint32_t controlOffset_;
};

// The header's control-mode byte, record n of "OrvaAiroSetupData".
template <uint32_t Header>
constexpr ItemRow FanModeRow(ItemId id, const char* label) {
    return Registering<C_NVRAM_ITEM, uefi::kFanSetup, &uefi::kSetupGuid, 1u,
                       Header * uefi::kFanRecordSize + uefi::kFanRecordControlMode>(
        {.id = id, .label = label, .step = 1, .count = 2});
}

template <uint32_t Header, uint32_t FanNumber>
constexpr ItemRow PwmDcRow(ItemId id, const char* label) {
    return Registering<C_FAN_AUTO_DETECT_ITEM, FanNumber, Header * uefi::kFanRecordSize + uefi::kFanRecordControlMode>(
        {.id = id, .label = label, .flags = ITEM_FLAG_08000000});
}

inline constexpr ItemRow kFanModeRows[] = {
    FanModeRow<0>(0x04070010, "CPU Fan"),
    FanModeRow<1>(0x04070070, "SYS Fan"),
    FanModeRow<2>(0x04070060, "AUX1 Fan"),
    FanModeRow<3>(0x04070050, "AUX2 Fan"),
    FanModeRow<4>(0x04070040, "AUX3 Fan"),
    PwmDcRow<0, 0>(0x04060018, "CPU fan PWM-DC"),
    PwmDcRow<1, 1>(0x04070078, "SYS fan PWM-DC"),
    PwmDcRow<2, 3>(0x04070068, "AUX1 fan PWM-DC"),
    PwmDcRow<3, 4>(0x04070058, "AUX2 fan PWM-DC"),
    PwmDcRow<4, 5>(0x04070048, "AUX3 fan PWM-DC"),
};
