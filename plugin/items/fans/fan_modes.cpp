#include "plugin/items/fans/fan_modes.h"

#include "plugin/framework/debug_format.h"
#include "plugin/platform/acpi.h"

namespace {
// "CPU fan PWM-DC" reports DC as 0 and PWM as 1; the other four use the
// mode itself (1, 2).
constexpr ItemId kCpuFanPwmDc = 0x04060018;
}  // namespace

void GetFanModeFromNVRAM(uint32_t detectOffset, uint32_t detectSize, uint32_t controlOffset, uint32_t controlSize,
                         uint8_t* mode) {
    uint8_t detectMode = 0;
    uint8_t control = 0;
    if (detectSize != 0)
        detectMode = uint8_t(GetFirmwareVariable(uefi::kFanSetupFeatures, uefi::kSetupGuid, detectOffset, detectSize));
    if (controlSize != 0)
        control = uint8_t(GetFirmwareVariable(uefi::kFanSetup, uefi::kSetupGuid, controlOffset, controlSize));
    DebugLog("Group04 GetFanModeFromNVRAM DetectMode = %x, Control = %x\n", detectMode, control);
    switch (control) {
    case kFanControlDc: *mode = kFanModeDc; break;
    case kFanControlPwm: *mode = kFanModePwm; break;
    // Automatic, and any control byte the firmware does not define: the
    // header runs as the firmware detected it.
    default: *mode = detectMode == kFanDetectedDc ? kFanModeDc : kFanModePwm; break;
    }
}

void C_FAN_AUTO_DETECT_ITEM::GetItem(ItemStatus* s) {
    DebugLog("Group04 Auto detect - GetItem 0x%x.\n", info_.id);
    if (!AcquireGlobalLock(kGlobalLockTries)) {
        s->status = STATUS_FAILED;
        return;
    }
    uint8_t mode = 0;
    GetFanModeFromNVRAM(detectOffset_, 1, controlOffset_, 1, &mode);
    s->value = mode;
    ReleaseGlobalLock();
    if (info_.id == kCpuFanPwmDc) s->value -= 1;
    s->status = STATUS_OK;
}
