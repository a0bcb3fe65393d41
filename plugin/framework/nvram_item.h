// Items whose value is one field (1 or 2 bytes) of a UEFI variable, read and
// written through the firmware mailbox.
#pragma once
#include "plugin/framework/item.h"
#include "plugin/platform/acpi.h"

// Variables and vendor GUIDs the catalogue uses.
namespace uefi {
inline constexpr EfiGuid kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EfiGuid kOcmrGuid = {0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
inline constexpr EfiGuid kCpuSetupGuid = {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
inline constexpr EfiGuid kPchSetupGuid = {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};
inline constexpr EfiGuid kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
inline constexpr EfiGuid kCpuTempMaxLimitGuid = {0x4034591C, 0x48EA, 0x4CDC, {0x86, 0x4F, 0xE7, 0xCB, 0x61, 0xCF, 0xD0, 0xF2}};

inline constexpr char16_t kSetup[] = u"Setup";
inline constexpr char16_t kFanSetup[] = u"OrvaAiroSetupData";
inline constexpr char16_t kFanSetupFunction[] = u"OrvaFanSetupFunction";
inline constexpr char16_t kFanSetupFeatures[] = u"OrvaFanSetupFeatures";  // detect byte per fan number
inline constexpr char16_t kHwmDeviceStatus[] = u"OrvaHwmDeviceStatus";
inline constexpr char16_t kCpuTempMaxLimit[] = u"CpuTempMaxLimit";
inline constexpr char16_t kSetupLedData[] = u"SetupLedData";
inline constexpr char16_t kCpuSetup[] = u"CpuSetup";
inline constexpr char16_t kPchSetup[] = u"PchSetup";
inline constexpr char16_t kSaSetup[] = u"SaSetup";
inline constexpr char16_t kOcmrSettings[] = u"VARSTORE_OCMR_SETTINGS_NAME";
inline constexpr char16_t kOcmrApData[] = u"VARSTORE_OCMR_SETTINGS_AP_DATA_NAME";

// "OrvaAiroSetupData" holds one 28-byte record per fan header 0-4: byte 0 the
// control mode, byte 7 the lower-speed limit index.
inline constexpr uint32_t kFanRecordSize = 28;
inline constexpr uint32_t kFanRecordControlMode = 0;
inline constexpr uint32_t kFanRecordLowerSpeedLimit = 7;
}  // namespace uefi

class C_NVRAM_ITEM : public C_VALUE_ITEM {
public:
    C_NVRAM_ITEM(const ItemInfo& descriptor, const char16_t* name, const EfiGuid* guid, uint32_t size,
                 uint32_t offset)
        : C_VALUE_ITEM(descriptor), guid_(guid), name_(name), offset_(offset), size_(size) {}
    // The field, masked to its size (1: low byte, 2: low 16 bits).
    void ReadValue(uint32_t* out) override;
    // The whole 32-bit value travels with the field size.
    void WriteValue(uint32_t value) override;

protected:
    const EfiGuid* guid_;
    const char16_t* name_;
    uint32_t offset_;
    uint32_t size_;
};

// The four variants that fix the variable: (descriptor, size, offset).
template <const char16_t* Name, const EfiGuid* Guid>
class C_NVRAM_FIELD : public C_NVRAM_ITEM {
public:
    C_NVRAM_FIELD(const ItemInfo& descriptor, uint32_t size, uint32_t offset)
        : C_NVRAM_ITEM(descriptor, Name, Guid, size, offset) {}
};
using C_SETUP_ITEM = C_NVRAM_FIELD<uefi::kSetup, &uefi::kSetupGuid>;
using C_FAN_SETUP_ITEM = C_NVRAM_FIELD<uefi::kFanSetup, &uefi::kSetupGuid>;
using C_OCMR_ITEM = C_NVRAM_FIELD<uefi::kOcmrSettings, &uefi::kOcmrGuid>;
using C_OCMR_AP_ITEM = C_NVRAM_FIELD<uefi::kOcmrApData, &uefi::kOcmrGuid>;

// The BCLK item's store: gets and sets only report success; nothing is read,
// written or cached.
class C_OCMR_ITEM_BCLK : public C_OCMR_ITEM {
public:
    C_OCMR_ITEM_BCLK(const ItemInfo& descriptor, uint32_t size, uint32_t offset);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;
};
