// The ACPI tables the firmware leaves in memory: an ACPI 1.0 RSDP in the
// legacy BIOS area, the RSDT, FACP (FADT revision 4), FACS, MADT, MCFG and a
// DSDT whose AML carries the integers RAMB (firmware mailbox), ASFH
// (secure-flash buffers) and ANVM (variable-service buffers), each when the
// profile offers the service.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/types.h"

namespace sim {

class PhysMemory;

// Field offsets used by the firmware and the tests.
namespace acpi {
constexpr unsigned kRsdpRsdtAddress = 16, kRsdpLength = 20;
constexpr unsigned kHeaderLength = 36, kLengthField = 4, kChecksumField = 9;
constexpr unsigned kFacpFirmwareCtrl = 36, kFacpDsdt = 40, kFacpSmiCmd = 48, kFacpPm1aEvt = 56;
constexpr unsigned kFacsGlobalLock = 16, kFacsLength = 64;
constexpr uint32_t kGlobalLockPending = 1u << 0, kGlobalLockOwned = 1u << 1;
constexpr uint8_t kAmlNameOp = 0x08, kAmlDwordPrefix = 0x0C;

constexpr uint32_t signature(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
}  // namespace acpi

struct AcpiTable {
    uint32_t signature;  // as it stands in the table (the FACP's may be altered)
    PhysAddr address;
    uint32_t length;
};

struct AcpiTables {
    PhysAddr rsdp = 0;
    PhysAddr facs = 0;
    uint16_t smiCommandPort = 0;
    uint16_t pm1aEventBlock = 0;
    std::vector<AcpiTable> tables;  // RSDT entries, DSDT and FACS

    // What GetSystemFirmwareTable('ACPI', signature) finds.
    std::optional<AcpiTable> find(uint32_t signature) const;
};

// Writes the tables into memory as the profile says.
AcpiTables buildAcpiTables(PhysMemory& memory, const nlohmann::json& profile);

}  // namespace sim
