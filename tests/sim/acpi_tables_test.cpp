// The ACPI tables the firmware leaves in memory, parsed as an OS would:
// the RSDP in the BIOS area, checksums, the RSDT's entries, the FACP's
// fields, the DSDT's Name objects, and GetSystemFirmwareTable.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "interfaces/kernel32.h"
#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "tests/sim/sim_test_util.h"

namespace {

using simtest::checksum;
using simtest::le32;

// Reads physical memory as the board holds it.
std::vector<uint8_t> phys(uint64_t at, size_t n) {
    // This is a copy taken at the time of the call, so after a `resetBoard()` the caller must read
    // again to see the new board.
    std::vector<uint8_t> b(n);
    sim::board().memory().read(at, b);
    return b;
}

std::string sig(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// The whole table at `at`, its checksum checked.
std::vector<uint8_t> table(uint64_t at) {
    // The length is the u32 at offset 4 of the header, so eight bytes are enough to learn how much
    // to read.
    uint32_t length = le32(phys(at, 8).data() + 4);
    // 36 bytes is the common ACPI header; a shorter length could not even hold it.
    EXPECT_GE(length, 36u);
    auto t = phys(at, length);
    EXPECT_EQ(checksum(t.data(), t.size()), 0) << sig(t.data());
    return t;
}

// The u32 after "08 NAME 0C" in the DSDT's AML, if the name is there.
std::optional<uint32_t> dsdtInteger(const std::vector<uint8_t>& dsdt, const char* name) {
    // The scan starts after the 36-byte header. A match spans 10 bytes (opcode, four name
    // characters, the 0x0C prefix, four value bytes), so the bound keeps the read at i + 6 inside
    // the table.
    for (size_t i = 36; i + 10 <= dsdt.size(); ++i)
        if (dsdt[i] == 0x08 && std::memcmp(&dsdt[i + 1], name, 4) == 0 && dsdt[i + 5] == 0x0C) return le32(&dsdt[i + 6]);
    return std::nullopt;
}

class RsdpOffset : public ::testing::TestWithParam<uint32_t> {};

// The RSDP is where the profile puts it, at any byte offset (the last one
// leaves only "RSD PTR" inside the area; the rest runs on above 1 MiB).
TEST_P(RsdpOffset, RsdpLeadsToRsdtWithValidChecksums) {
    const uint32_t offset = GetParam();
    sim::resetBoard({{"acpi", {{"rsdpOffset", offset}}}});
    auto area = phys(0xE0000, 0x20000);
    std::string text(area.begin(), area.end());
    // The trailing space is left out because at offset 0x1FFF9 only seven bytes remain in the area
    // (0x1FFF9 + 7 = 0x20000). `find` gives the lowest match, so equality also rules out an
    // earlier one.
    ASSERT_EQ(text.find("RSD PTR"), offset) << "the only RSDP signature in the area";
    // Read afresh rather than sliced from `area`: at offset 0x1FFF9 the structure starts at
    // 0xFFFF9 and its last 13 bytes lie above 1 MiB.
    auto rsdp = phys(0xE0000 + offset, 20);
    EXPECT_EQ(std::string(rsdp.begin(), rsdp.begin() + 8), "RSD PTR ");
    EXPECT_EQ(checksum(rsdp.data(), 20), 0);
    EXPECT_EQ(rsdp[15], 0) << "ACPI 1.0 RSDP";
    auto rsdt = table(le32(&rsdp[16]));
    EXPECT_EQ(sig(rsdt.data()), "RSDT");
    std::vector<std::string> entries;
    // Entries are 32-bit addresses after the header, so three of them sit at 36, 40 and 44. Each
    // goes through `table()`, which checks its checksum too.
    for (size_t i = 36; i + 4 <= rsdt.size(); i += 4) entries.push_back(sig(table(le32(&rsdt[i])).data()));
    EXPECT_EQ(entries, (std::vector<std::string>{"APIC", "MCFG", "FACP"}));
}

// 0x3 is off the usual 16-byte boundary; 0x1FFEB + 20 = 0x1FFFF, so that RSDP ends one byte short
// of the area's end.
INSTANTIATE_TEST_SUITE_P(Offsets, RsdpOffset, ::testing::Values(0x105B0u, 0u, 0x3u, 0x1FFEBu, 0x1FFF9u));

class AcpiTables : public ::testing::Test {
protected:
    // Picks the table by its position, not its signature, so it also works when a profile renames
    // the FACP. It relies on the RSDT order APIC, MCFG, FACP.
    std::vector<uint8_t> facpByRsdt() {
        auto rsdt = table(sim::layout::kRsdt);
        return table(le32(&rsdt[36 + 8]));  // third entry
    }
};

TEST_F(AcpiTables, FacpNamesFacsDsdtSmiPortAndPm1a) {
    sim::resetBoard();
    auto facp = facpByRsdt();
    EXPECT_EQ(sig(facp.data()), "FACP");
    EXPECT_EQ(facp.size(), 244u);
    // The FACS has no checksum field, so it is read with `phys()` and not `table()`.
    auto facs = phys(le32(&facp[36]), 64);
    EXPECT_EQ(sig(facs.data()), "FACS");
    EXPECT_EQ(le32(&facs[4]), 64u);
    EXPECT_EQ(le32(&facs[16]), 0u) << "global lock free";
    EXPECT_EQ(le32(&facp[36]) % 64, 0u) << "FACS 64-byte aligned";
    EXPECT_EQ(sig(table(le32(&facp[40])).data()), "DSDT");
    EXPECT_EQ(le32(&facp[48]), 0xB2u);
    EXPECT_EQ(le32(&facp[56]), 0x1800u);
    EXPECT_EQ(facp[88], 4) << "PM1 event block: status and enable";
}

TEST_F(AcpiTables, AlteredFacpSignatureStillPointsAtTheDsdt) {
    sim::resetBoard({{"acpi", {{"facpSignature", "FADT"}}}});
    // `table()` checks the sum here as well: "FADT" adds up to 5 more than "FACP", so the checksum
    // byte has to follow the altered signature.
    auto facp = facpByRsdt();
    EXPECT_EQ(sig(facp.data()), "FADT");
    EXPECT_EQ(sig(table(le32(&facp[40])).data()), "DSDT");
}

// `service` is a switch in the profile's firmware section, `name` the four-character AML name that
// depends on it, and `value` the address that name holds.
struct DsdtCase {
    const char* service;
    const char* name;
    uint32_t value;
};

class DsdtNames : public ::testing::TestWithParam<DsdtCase> {};

TEST_P(DsdtNames, IntegerPresentOnlyWithItsService) {
    const DsdtCase& c = GetParam();
    sim::resetBoard();
    auto dsdt = table(sim::layout::kDsdt);
    EXPECT_EQ(dsdtInteger(dsdt, c.name), c.value);
    sim::resetBoard({{"firmware", {{c.service, false}}}});
    // The earlier vector still holds the first board's bytes, so the table is read again after the
    // reset.
    dsdt = table(sim::layout::kDsdt);
    std::string text(dsdt.begin(), dsdt.end());
    // Searches for the bare name, which is stricter than `dsdtInteger()`: the name may not remain
    // in any other encoding either.
    EXPECT_EQ(text.find(c.name), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Names, DsdtNames,
                         ::testing::Values(DsdtCase{"mailbox", "RAMB", uint32_t(sim::layout::kMailbox)},
                                           DsdtCase{"secureFlashBuffers", "ASFH", uint32_t(sim::layout::kAsfhDescriptor)},
                                           DsdtCase{"variableServiceBuffers", "ANVM",
                                                    uint32_t(sim::layout::kAnvmDescriptor)}));

TEST_F(AcpiTables, DescriptorsPointAtReservedBuffers) {
    sim::resetBoard();
    auto asfh = phys(sim::layout::kAsfhDescriptor, 32);
    EXPECT_EQ(le32(&asfh[8]), uint32_t(sim::layout::kSmiDataBuffer));
    EXPECT_EQ(le32(&asfh[24]), uint32_t(sim::layout::kCapsuleChunkBuffer));
    auto anvm = phys(sim::layout::kAnvmDescriptor, 24);
    EXPECT_EQ(le32(&anvm[8]), uint32_t(sim::layout::kVariableRegisterImage));
    EXPECT_EQ(le32(&anvm[20]), uint32_t(sim::layout::kVariableDataBuffer));
}

// Looks the function up on each call, because the current profile decides whether it exists; call
// it after `resetBoard()`. Null means the module loaded but does not export it.
GetSystemFirmwareTableFn firmwareTableService() {
    K32Module k32 = LoadLibraryA("KERNEL32.DLL");
    EXPECT_NE(k32, nullptr);
    return reinterpret_cast<GetSystemFirmwareTableFn>(
        reinterpret_cast<void*>(GetProcAddress(k32, "GetSystemFirmwareTable")));
}

TEST_F(AcpiTables, GetSystemFirmwareTableCopiesTheTableItIsAskedFor) {
    sim::resetBoard();
    auto get = firmwareTableService();
    ASSERT_NE(get, nullptr);
    std::vector<uint8_t> buf(4096, 0xEE);
    EXPECT_EQ(get(0x41435049, sim::acpi::signature("FACP"), buf.data(), 4096), 244u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 244), facpByRsdt());
    // The 0xEE fill shows where writing stopped: byte 244 is the first one past the table.
    EXPECT_EQ(buf[244], 0xEE);
    std::vector<uint8_t> small(16, 0xEE);
    EXPECT_EQ(get(0x41435049, sim::acpi::signature("FACP"), small.data(), 16), 244u) << "size needed";
    EXPECT_EQ(small, std::vector<uint8_t>(16, 0xEE)) << "nothing copied into a small buffer";
    EXPECT_EQ(get(0x41435049, sim::acpi::signature("XXXX"), buf.data(), 4096), 0u);
    EXPECT_EQ(get(0x52534D42, sim::acpi::signature("FACP"), buf.data(), 4096), 0u) << "only the ACPI provider";
    EXPECT_EQ(GetProcAddress(LoadLibraryA("kernel32.dll"), "GetTickCount64"), nullptr);
    EXPECT_EQ(LoadLibraryA("user32.dll"), nullptr);
}

TEST_F(AcpiTables, ProfileCanWithdrawGetSystemFirmwareTable) {
    sim::resetBoard({{"firmware", {{"getSystemFirmwareTable", false}}}});
    EXPECT_EQ(firmwareTableService(), nullptr);
}

}  // namespace
