// The update library's exported interface as a front end sees it: status
// codes, flag bits, caller ids, the progress record and the export names.
// FENWICK32 and FENWICK64 export the same names; the front end reaches the
// data exports through GetProcAddress (dlsym in the Linux builds).
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace fenwick {

// Status codes returned by every exported function (0 is success).
enum class Status : uint32_t {
    Ok = 0,
    ProjectMismatch = 0x80000001,
    ModelMismatch = 0x80000002,
    CustomerMismatch = 0x80000004,
    ImageOutdated = 0x80000005,
    LayoutMismatch = 0x80000009,
    TagNotFound = 0x80000010,
    FlashAccess = 0x80000021,
    CallerRefused = 0x80000022,
    SecureBuffers = 0x80000023,
    DataBufferAlloc = 0x80000024,
    ParamBlockAlloc = 0x80000025,
    DataBufferMap = 0x80000026,
    ParamBlockMap = 0x80000027,
    NotCapsule = 0x80001000,
    CapsuleLoad = 0x80001001,
    Security = 0x80001002,
    ReadbackRefused = 0x80001004,
};

struct StatusName {
    uint32_t code;
    const char* name;
};
inline constexpr StatusName kStatusNames[] = {
    {0x00000000, "UPDATE_STATUS_OK"},
    {0x80000001, "UPDATE_STATUS_PROJECT_MISMATCH"},
    {0x80000002, "UPDATE_STATUS_MODEL_MISMATCH"},
    {0x80000004, "UPDATE_STATUS_CUSTOMER_MISMATCH"},
    {0x80000005, "UPDATE_STATUS_IMAGE_OUTDATED"},
    {0x80000009, "UPDATE_STATUS_LAYOUT_MISMATCH"},
    {0x80000010, "UPDATE_STATUS_TAG_NOT_FOUND"},
    {0x80000021, "UPDATE_STATUS_FLASH_ACCESS"},
    {0x80000022, "UPDATE_STATUS_CALLER_REFUSED"},
    {0x80000023, "UPDATE_STATUS_SECURE_BUFFERS"},
    {0x80000024, "UPDATE_STATUS_DATA_BUFFER_ALLOC"},
    {0x80000025, "UPDATE_STATUS_PARAM_BLOCK_ALLOC"},
    {0x80000026, "UPDATE_STATUS_DATA_BUFFER_MAP"},
    {0x80000027, "UPDATE_STATUS_PARAM_BLOCK_MAP"},
    {0x80001000, "UPDATE_STATUS_NOT_CAPSULE"},
    {0x80001001, "UPDATE_STATUS_CAPSULE_LOAD"},
    {0x80001002, "UPDATE_STATUS_SECURITY"},
    {0x80001004, "UPDATE_STATUS_READBACK_REFUSED"},
};

inline const char* statusName(uint32_t code) {
    for (const auto& s : kStatusNames)
        if (s.code == code) return s.name;
    return "UPDATE_STATUS_UNKNOWN";
}

// The module flag word (third argument of the check and update calls).
inline constexpr uint32_t UPDATE_FLAG_CHECK_ONLY = 0x80000000;
inline constexpr uint32_t UPDATE_FLAG_SKIP_IDENTITY = 0x8;
inline constexpr uint32_t UPDATE_FLAG_RUNTIME = 0x10;
inline constexpr uint32_t UPDATE_FLAG_SELECTED = 0x100;
inline constexpr uint32_t UPDATE_FLAG_BACKUP_VOLUME = 0x400;
inline constexpr uint32_t UPDATE_FLAG_CLEAR_NV = 0x800;
inline constexpr uint32_t UPDATE_FLAG_US_MAIN_AS_IS = 0x1000;
inline constexpr uint32_t UPDATE_FLAG_SKIP_LAYOUT = 0x2000;
inline constexpr uint32_t UPDATE_FLAG_SET_FTM = 0x8000;

struct FlagName {
    uint32_t bit;
    const char* name;
};
inline constexpr FlagName kFlagNames[] = {
    {UPDATE_FLAG_SKIP_IDENTITY, "UPDATE_FLAG_SKIP_IDENTITY"},
    {UPDATE_FLAG_RUNTIME, "UPDATE_FLAG_RUNTIME"},
    {UPDATE_FLAG_SELECTED, "UPDATE_FLAG_SELECTED"},
    {UPDATE_FLAG_BACKUP_VOLUME, "UPDATE_FLAG_BACKUP_VOLUME"},
    {UPDATE_FLAG_CLEAR_NV, "UPDATE_FLAG_CLEAR_NV"},
    {UPDATE_FLAG_US_MAIN_AS_IS, "UPDATE_FLAG_US_MAIN_AS_IS"},
    {UPDATE_FLAG_SKIP_LAYOUT, "UPDATE_FLAG_SKIP_LAYOUT"},
    {UPDATE_FLAG_SET_FTM, "UPDATE_FLAG_SET_FTM"},
};

// Progress record handed to the callback through SEG32_CALLBACK (17 bytes).
#pragma pack(push, 1)
struct ProgressRecord {
    uint32_t bufferAddress;  // physical address of the SMI data buffer
    uint32_t flashOffset;    // flash offset of the current operation
    uint32_t length;         // length of the current operation
    uint32_t checksum;       // NOT of the u32 sum of the data just placed (writes only)
    uint8_t function;        // 0x20 begin, 0x22 erase, 0x23 write, 0x24 end
};
#pragma pack(pop)
static_assert(sizeof(ProgressRecord) == 17);
static_assert(offsetof(ProgressRecord, checksum) == 12);
static_assert(offsetof(ProgressRecord, function) == 16);

inline constexpr uint32_t kFlashSize = 0x01800000;
inline constexpr uint32_t kCapsuleSize = 0x01801000;

// Export names, as a front end looks them up.
inline constexpr const char* kFunctionExports[] = {
    "QELM_check_bios_sw_version", "QELM_get_bios_image", "QELM_check_bios_image",
    "QELM_update_bios_firmware"};
inline constexpr const char* kDataExports[] = {
    "QELM_mb", "QELM_customer", "QELM_major_version", "QELM_minor_version", "QELM_flash_size",
    "QELM_date", "QELM_caller_id", "QELM_Model_String", "QELM_systemflag", "QELM_pmbase",
    "QELM_A_S5_Pkg", "QELM_logo", "QELM_product", "QELM_boot_block_version",
    "QELM_hardware_compatible_version", "QELM_block_count", "QELM_message"};

// The four functions use the plain C convention.
extern "C" {
typedef uint32_t (*CheckSwVersionFn)();
typedef uint32_t (*GetBiosImageFn)(uint8_t* buffer, uint32_t* length);
typedef uint32_t (*CheckBiosImageFn)(uint8_t* image, uintptr_t callback, uint32_t flags);
typedef uint32_t (*UpdateBiosFirmwareFn)(uint8_t* image, uintptr_t callback, uint32_t flags);
}

}  // namespace fenwick
