// Exported data and entry functions of the update library.
#include "updater/module.h"

// Published for the front end; the library itself reads only the caller id,
// the block counter and the message. The board identity the checks use is
// held separately (flash_layout.h), so changing these changes no check.
extern "C" {
FENWICK_EXPORT constinit char QELM_mb[20] = "KORAL-X100-EDGE-M2";
FENWICK_EXPORT constinit char QELM_customer[8] = "ORVA";
FENWICK_EXPORT constinit char QELM_major_version[4] = "08";
FENWICK_EXPORT constinit char QELM_minor_version[4] = "10";
FENWICK_EXPORT constinit uint32_t QELM_flash_size = 0x01800000;
FENWICK_EXPORT constinit char QELM_date[12] = "02/22/2023";
FENWICK_EXPORT constinit uint32_t QELM_caller_id = 0xFFFFFFFF;
FENWICK_EXPORT constinit char QELM_Model_String[20] = "KORAL X100-EDGE M2";
FENWICK_EXPORT constinit uint32_t QELM_systemflag = 6;
FENWICK_EXPORT constinit uint32_t QELM_pmbase = 0x1800;
FENWICK_EXPORT constinit uint32_t QELM_A_S5_Pkg = 7;
FENWICK_EXPORT constinit uint32_t QELM_logo = 1;
FENWICK_EXPORT constinit uint8_t QELM_product = 0;
FENWICK_EXPORT constinit uint32_t QELM_boot_block_version = 0;
FENWICK_EXPORT constinit uint32_t QELM_hardware_compatible_version = 0;
FENWICK_EXPORT constinit uint32_t QELM_block_count = 0;
FENWICK_EXPORT constinit char QELM_message[128] = "";

FENWICK_EXPORT uint32_t QELM_check_bios_sw_version();
FENWICK_EXPORT uint32_t QELM_check_bios_image(uint8_t* image, uintptr_t callback, uint32_t flags);
FENWICK_EXPORT uint32_t QELM_update_bios_firmware(uint8_t* image, uintptr_t callback, uint32_t flags);
}

namespace fenwick {

constinit ModuleState g_module = {0, 0};

void SetMessage(const char* text) {
    uint32_t i = 0;
    for (; text[i] && i + 1 < sizeof QELM_message; ++i) QELM_message[i] = text[i];
    QELM_message[i] = 0;
}

namespace {
// Ids allowed to run a check pass besides those of class 0x01.
constexpr uint16_t kCheckCallers[] = {0x0200, 0x0202, 0x2101, 0x0300};

bool CheckAllowed() {
    if (CallerClass01()) return true;
    for (uint16_t id : kCheckCallers)
        if (CallerId() == id) return true;
    return false;
}
}  // namespace

}  // namespace fenwick

using namespace fenwick;

extern "C" uint32_t QELM_check_bios_sw_version() { return 1; }

extern "C" uint32_t QELM_update_bios_firmware(uint8_t* image, uintptr_t callback, uint32_t flags) {
    g_module.flags = QELM_caller_id != 0 ? flags : 0;
    g_module.callback = callback;
    uint32_t status = OpenFlashAccess();
    if (status != 0) return status;
    status = RunUpdate(image);
    CloseFlashAccess();
    return status;
}

extern "C" uint32_t QELM_check_bios_image(uint8_t* image, uintptr_t callback, uint32_t flags) {
    QELM_block_count = 0;
    if (!CheckAllowed()) return uint32_t(Status::CallerRefused);
    uint32_t status = QELM_update_bios_firmware(image, callback, flags | UPDATE_FLAG_CHECK_ONLY);
    if (status == 0) SetMessage("Image validation sucessfully completed. ");
    return status;
}
