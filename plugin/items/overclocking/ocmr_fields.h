// Group 0x03's internal items: one-byte fields of the firmware's
// overclocking variables, through which the ratio, graphics and voltage
// items read the firmware's defaults and save settings for the next boot.
// Built right after the group header, before any item that uses them.
#pragma once
#include "plugin/framework/chain.h"
#include "plugin/framework/nvram_item.h"

// VARSTORE_OCMR_SETTINGS_AP_DATA_NAME (what the firmware found at boot):
//   0      number of P-core groups
//   1      number of E-core groups
//   2-9    default P-core ratio of groups 0-7
//   10     not used
//   11     E-core minimum ratio
// VARSTORE_OCMR_SETTINGS_NAME (what the next boot applies):
//   52     graphics ratio
//   54     P-core ratio control (2 = use the saved ratios)
//   55-62  saved P-core ratio of groups 0-7
//   72     E-core ratio control
//   73-80  saved E-core ratio of groups 0-7
namespace ocmr {
inline constexpr uint32_t kPCoreGroupCount = 0;
inline constexpr uint32_t kECoreGroupCount = 1;
inline constexpr uint32_t kDefaultPCoreRatios = 2;
inline constexpr uint32_t kECoreMinimumRatio = 11;
inline constexpr uint32_t kGraphicsRatio = 52;
inline constexpr uint32_t kPCoreControl = 54;
inline constexpr uint32_t kSavedPCoreRatios = 55;
inline constexpr uint32_t kECoreControl = 72;
inline constexpr uint32_t kSavedECoreRatios = 73;
inline constexpr uint32_t kSaveControlUseSaved = 2;
}  // namespace ocmr

inline constexpr ItemRow kOcmrFieldRows[] = {
    // AP data: default P-core ratios of groups 0-7 (there is no 0x0300FF18).
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 0>(0x0300FF13),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 1>(0x0300FF14),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 2>(0x0300FF15),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 3>(0x0300FF16),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 4>(0x0300FF17),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 5>(0x0300FF19),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 6>(0x0300FF1A),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kDefaultPCoreRatios + 7>(0x0300FF1B),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kPCoreGroupCount>(0x0300FF20),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kECoreGroupCount>(0x0300FF21),
    Silent<C_OCMR_AP_ITEM, 1u, 10u>(0x0300FF22),
    Silent<C_OCMR_AP_ITEM, 1u, ocmr::kECoreMinimumRatio>(0x0300FF23),
    // Settings: P-core save control and groups 0-7.
    Silent<C_OCMR_ITEM, 1u, ocmr::kPCoreControl>(0x03FF0001),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 0>(0x03FF0002),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 1>(0x03FF0003),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 2>(0x03FF0004),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 3>(0x03FF0005),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 4>(0x03FF0006),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 5>(0x03FF0007),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 6>(0x03FF0008),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedPCoreRatios + 7>(0x03FF0009),
    // E-core save control and groups 0-7.
    Silent<C_OCMR_ITEM, 1u, ocmr::kECoreControl>(0x03FF0011),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 0>(0x03FF0012),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 1>(0x03FF0013),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 2>(0x03FF0014),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 3>(0x03FF0015),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 4>(0x03FF0016),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 5>(0x03FF0017),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 6>(0x03FF0018),
    Silent<C_OCMR_ITEM, 1u, ocmr::kSavedECoreRatios + 7>(0x03FF0019),
    Silent<C_OCMR_ITEM, 1u, ocmr::kGraphicsRatio>(0x03FF0050),
    Silent<C_OCMR_ITEM, 1u, 334u>(0x03FF0090),
    Silent<C_OCMR_ITEM, 1u, 414u>(0x03FF0020),
};
