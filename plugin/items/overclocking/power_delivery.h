// Power-delivery items of group 0x0E: load-line calibration of the core and
// graphics rails and the core rail's power-phase control, set directly in
// the CPU voltage regulator's controller (SMBus 0x20) under the ACPI global
// lock. The starting selection comes from VARSTORE_OCMR_SETTINGS_NAME, read
// once at construction and never written.
#pragma once
#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

class C_POWER_DELIVERY_ITEM : public C_NVRAM_ITEM {
public:
    // oneBased: the variable counts options from 1.
    C_POWER_DELIVERY_ITEM(const ItemInfo& descriptor, uint32_t size, uint32_t offset, const char16_t* name,
                          const EfiGuid* guid, uint32_t oneBased);
    void GetItem(ItemStatus* s) override;
    void SetItem(ItemStatus* s) override;

private:
    uint32_t selection_ = 0;  // the option index reported and last set
};

inline constexpr const char* kLoadLineLevels[] = {"Level 1", "Level 2", "Level 3", "Level 4",
                                                  "Level 5", "Level 6", "Level 7"};
inline constexpr const char* kPowerPhaseModes[] = {"Standard", "Extreme"};

inline constexpr ItemRow kPowerDeliveryRows[] = {
    Registering<C_POWER_DELIVERY_ITEM, 1u, 0x4A3u, uefi::kOcmrSettings, &uefi::kOcmrGuid, 1u>(
        ItemInfo{.id = 0x0E080020, .label = "CPU Load-line Calibration", .count = 7, .options = kLoadLineLevels}),
    Registering<C_POWER_DELIVERY_ITEM, 1u, 0x4ACu, uefi::kOcmrSettings, &uefi::kOcmrGuid, 1u>(
        ItemInfo{.id = 0x0E080026, .label = "CPU Power Phase Control", .count = 2, .options = kPowerPhaseModes}),
    Registering<C_POWER_DELIVERY_ITEM, 1u, 0x4B0u, uefi::kOcmrSettings, &uefi::kOcmrGuid, 1u>(
        ItemInfo{.id = 0x0E08002A, .label = "CPU Graphics Load-line Calibration", .count = 7,
                 .options = kLoadLineLevels}),
};
