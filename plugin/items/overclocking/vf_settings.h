// A domain's voltage/frequency settings as the group 0x03 items read and
// write them through the overclocking mailbox, with the error lines they
// share. `caller` ("GT_RATIO_ITEM::SetItem") prefixes a failure line in
// brackets; null leaves the prefix out:
//   [caller]C_GROUP3_CPU_INTERNAL_VOLTAGE::GetInternalVoltage error!!! error code:0x%x
//   [caller]C_GROUP3_CPU_INTERNAL_VOLTAGE::SetInternalVoltage error!!! error code:0x%x
// The code is the completion code, or the transaction's status when the
// transaction itself failed.
#pragma once
#include "plugin/platform/oc_mailbox.h"

// The settings of `domain` (Param2 0) into *vf; false, logged, on failure.
bool ReadDomainSettings(uint8_t domain, VfItem* vf, const char* caller);
// Sends *vf back; false, logged, on failure.
bool WriteDomainSettings(const VfItem& vf, const char* caller);
// Reads the domain's settings, sets MaxOcRatio and writes them back (with
// the four settings lines first when logSettings).
bool WriteDomainMaxOcRatio(uint8_t domain, uint8_t ratio, const char* caller, bool logSettings);
