/*
 * Wraps the mailbox's get and set of one domain's settings, turning status and completion code
 * into a logged true or false. The ratio helper builds on both as a read, change and write back.
 */
#include "plugin/items/overclocking/vf_settings.h"

#include "plugin/framework/debug_format.h"

namespace {

void LogFailure(const char* caller, const char* operation, uint32_t status, uint32_t code) {
    if (caller != nullptr)
        DebugLog("[%s]C_GROUP3_CPU_INTERNAL_VOLTAGE::%s error!!! error code:0x%x \n", caller, operation,
                 OcErrorCode(status, code));
    else
        DebugLog("C_GROUP3_CPU_INTERNAL_VOLTAGE::%s error!!! error code:0x%x \n", operation, OcErrorCode(status, code));
}

}  // namespace

bool ReadDomainSettings(uint8_t domain, VfItem* vf, const char* caller) {
    *vf = VfItem{};
    // Set after the reset above, which would otherwise clear it.
    vf->DomainId = domain;
    uint32_t code = 0;
    const uint32_t status = GetVfSettings(vf, &code);
    if (OcSucceeded(status, code)) return true;
    LogFailure(caller, "GetInternalVoltage", status, code);
    return false;
}

bool WriteDomainSettings(const VfItem& vf, const char* caller) {
    uint32_t code = 0;
    const uint32_t status = SetVfSettings(vf, &code);
    if (OcSucceeded(status, code)) return true;
    LogFailure(caller, "SetInternalVoltage", status, code);
    return false;
}

bool WriteDomainMaxOcRatio(uint8_t domain, uint8_t ratio, const char* caller, bool logSettings) {
    VfItem vf;
    // The write sends the whole structure, so the settings other than the ratio must first hold
    // the domain's current values; without a good read nothing is written.
    if (!ReadDomainSettings(domain, &vf, caller)) return false;
    vf.VfSettings.MaxOcRatio = ratio;
    if (logSettings) LogVfSettings("", vf);
    return WriteDomainSettings(vf, caller);
}
