#include "sim/firmware/acpi_tables.h"

#include <cstring>

#include "sim/bus/memory.h"
#include "sim/devices/pci.h"
#include "sim/firmware/layout.h"
#include "sim/profile.h"

namespace sim {

namespace {

constexpr char kOemId[7] = "ORVA  ";
constexpr char kOemTableId[9] = "VBOARD  ";
constexpr uint32_t kCreatorId = acpi::signature("VBRD");

// A table under construction: little-endian fields at fixed offsets.
class TableBytes {
public:
    explicit TableBytes(size_t length) : bytes_(length, 0) {}
    void u8(size_t at, uint8_t v) { bytes_.at(at) = v; }
    void u16(size_t at, uint16_t v) { for (int i = 0; i < 2; ++i) u8(at + i, uint8_t(v >> (8 * i))); }
    void u32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) u8(at + i, uint8_t(v >> (8 * i))); }
    void u64(size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) u8(at + i, uint8_t(v >> (8 * i))); }
    void text(size_t at, const char* s, size_t n) { for (size_t i = 0; i < n; ++i) u8(at + i, uint8_t(s[i])); }
    void append(std::initializer_list<uint8_t> b) { bytes_.insert(bytes_.end(), b); }
    void appendU32(uint32_t v) { for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(v >> (8 * i))); }
    size_t size() const { return bytes_.size(); }
    // The byte at checksumAt makes the first n bytes sum to 0 (mod 256).
    void checksum(size_t checksumAt, size_t n) {
        bytes_.at(checksumAt) = 0;
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + bytes_[i]);
        bytes_[checksumAt] = uint8_t(-sum);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// The common 36-byte header; the length and checksum are filled by finish.
TableBytes header(uint32_t signature, size_t length, uint8_t revision) {
    TableBytes t(length);
    t.u32(0, signature);
    t.u8(8, revision);
    t.text(10, kOemId, 6);
    t.text(16, kOemTableId, 8);
    t.u32(24, 1);
    t.u32(28, kCreatorId);
    t.u32(32, 1);
    return t;
}

AcpiTable finish(PhysMemory& memory, PhysAddr at, TableBytes& t) {
    t.u32(acpi::kLengthField, uint32_t(t.size()));
    t.checksum(acpi::kChecksumField, t.size());
    memory.write(at, t.bytes());
    uint32_t sig = uint32_t(t.bytes()[0]) | uint32_t(t.bytes()[1]) << 8 | uint32_t(t.bytes()[2]) << 16 |
                   uint32_t(t.bytes()[3]) << 24;
    return AcpiTable{sig, at, uint32_t(t.size())};
}

// A Generic Address Structure for a system I/O register.
void ioGas(TableBytes& t, size_t at, uint8_t bitWidth, uint8_t accessSize, uint64_t port) {
    t.u8(at, 1);  // system I/O space
    t.u8(at + 1, bitWidth);
    t.u8(at + 2, 0);
    t.u8(at + 3, accessSize);
    t.u64(at + 4, port);
}

AcpiTable buildFacp(PhysMemory& memory, const nlohmann::json& profile, uint16_t smiPort, uint16_t pm1a) {
    const std::string sig = profile["acpi"]["facpSignature"].get<std::string>();
    TableBytes t = header(acpi::signature("FACP"), 244, 4);
    t.text(0, sig.c_str(), 4);
    t.u32(acpi::kFacpFirmwareCtrl, uint32_t(layout::kFacs));
    t.u32(acpi::kFacpDsdt, uint32_t(layout::kDsdt));
    t.u8(45, 1);    // preferred PM profile: desktop
    t.u16(46, 9);   // SCI interrupt
    t.u32(acpi::kFacpSmiCmd, smiPort);
    t.u8(52, 0xA0); // ACPI_ENABLE
    t.u8(53, 0xA1); // ACPI_DISABLE
    t.u32(acpi::kFacpPm1aEvt, pm1a);
    t.u32(64, pm1a + 0x04u);  // PM1a control block
    t.u32(72, pm1a + 0x50u);  // PM2 control block
    t.u32(76, pm1a + 0x08u);  // PM timer
    t.u32(80, pm1a + 0x60u);  // GPE0 block
    t.u8(88, 4);    // PM1 event block length
    t.u8(89, 2);    // PM1 control block length
    t.u8(90, 1);    // PM2 control block length
    t.u8(91, 4);    // PM timer length
    t.u8(92, 0x20); // GPE0 block length
    t.u16(96, 0x65);   // C2 latency: not supported
    t.u16(98, 0x3E9);  // C3 latency: not supported
    t.u8(108, 0x32);   // RTC century index
    t.u16(109, 0x0003);  // IA-PC boot: legacy devices, 8042
    t.u32(112, 0x000084A5);  // WBINVD, C1, power button, RTC S4, timer 32-bit, reset register
    ioGas(t, 116, 8, 1, 0xCF9);  // reset register
    t.u8(128, 0x06);             // reset value
    t.u64(140, layout::kDsdt);   // X_DSDT
    ioGas(t, 148, 32, 2, pm1a);           // X_PM1a_EVT_BLK
    ioGas(t, 172, 16, 2, pm1a + 0x04u);   // X_PM1a_CNT_BLK
    ioGas(t, 196, 8, 1, pm1a + 0x50u);    // X_PM2_CNT_BLK
    ioGas(t, 208, 32, 3, pm1a + 0x08u);   // X_PM_TMR_BLK
    ioGas(t, 220, 128, 1, pm1a + 0x60u);  // X_GPE0_BLK
    return finish(memory, layout::kFacp, t);
}

AcpiTable buildMadt(PhysMemory& memory) {
    TableBytes t = header(acpi::signature("APIC"), 44, 3);
    t.u32(36, 0xFEE00000);  // local APIC
    t.u32(40, 1);           // PC-AT compatible 8259s
    t.append({0, 8, 0, 0, 1, 0, 0, 0});  // processor 0, APIC ID 0, enabled
    t.append({1, 12, 2, 0});             // I/O APIC 2 at FEC00000h, GSI base 0
    t.appendU32(0xFEC00000);
    t.appendU32(0);
    return finish(memory, layout::kMadt, t);
}

AcpiTable buildMcfg(PhysMemory& memory) {
    TableBytes t = header(acpi::signature("MCFG"), 60, 1);
    t.u64(44, Pci::kEcamBase);
    t.u16(52, 0);    // segment
    t.u8(54, 0);     // first bus
    t.u8(55, 0xFF);  // last bus
    return finish(memory, layout::kMcfg, t);
}

AcpiTable buildFacs(PhysMemory& memory) {
    TableBytes t(acpi::kFacsLength);
    t.text(0, "FACS", 4);
    t.u32(4, acpi::kFacsLength);
    t.u32(8, 0x56425244);  // hardware signature
    t.u32(acpi::kFacsGlobalLock, 0);
    t.u8(32, 2);  // version
    memory.write(layout::kFacs, t.bytes());
    return AcpiTable{acpi::signature("FACS"), layout::kFacs, acpi::kFacsLength};
}

void amlName(TableBytes& t, const char (&name)[5], uint32_t value) {
    t.append({acpi::kAmlNameOp, uint8_t(name[0]), uint8_t(name[1]), uint8_t(name[2]), uint8_t(name[3]),
              acpi::kAmlDwordPrefix});
    t.appendU32(value);
}

AcpiTable buildDsdt(PhysMemory& memory, const nlohmann::json& profile) {
    TableBytes t = header(acpi::signature("DSDT"), acpi::kHeaderLength, 2);
    // Scope (\_SB) { Device (PCI0) { Name (_HID, EisaId ("PNP0A08"))
    //   Name (_CID, EisaId ("PNP0A03")) Name (_UID, Zero) } }
    const std::initializer_list<uint8_t> pci0 = {
        0x5B, 0x82, 0x1F, 'P', 'C', 'I', '0',                    // DeviceOp, PkgLength 31
        0x08, '_', 'H', 'I', 'D', 0x0C, 0x41, 0xD0, 0x0A, 0x08,  // PNP0A08
        0x08, '_', 'C', 'I', 'D', 0x0C, 0x41, 0xD0, 0x0A, 0x03,  // PNP0A03
        0x08, '_', 'U', 'I', 'D', 0x00};
    t.append({0x10, uint8_t(1 + 5 + pci0.size()), '\\', '_', 'S', 'B', '_'});  // ScopeOp
    t.append(pci0);
    // The firmware's published buffers, as named 32-bit integers.
    if (profileFlag(profile, "firmware", "mailbox")) amlName(t, "RAMB", uint32_t(layout::kMailbox));
    if (profileFlag(profile, "firmware", "secureFlashBuffers")) amlName(t, "ASFH", uint32_t(layout::kAsfhDescriptor));
    if (profileFlag(profile, "firmware", "variableServiceBuffers"))
        amlName(t, "ANVM", uint32_t(layout::kAnvmDescriptor));
    return finish(memory, layout::kDsdt, t);
}

void writeDescriptor(PhysMemory& memory, PhysAddr at, std::initializer_list<PhysAddr> pointers) {
    std::vector<uint8_t> d(8 + 4 * pointers.size(), 0);
    std::memcpy(d.data(), "VBRDDESC", 8);
    size_t i = 8;
    for (PhysAddr p : pointers) {
        for (int b = 0; b < 4; ++b) d[i + b] = uint8_t(p >> (8 * b));
        i += 4;
    }
    memory.write(at, d);
}

PhysAddr buildRsdp(PhysMemory& memory, const nlohmann::json& profile) {
    TableBytes t(acpi::kRsdpLength);
    t.text(0, "RSD PTR ", 8);
    t.text(9, kOemId, 6);
    t.u8(15, 0);  // ACPI 1.0: RSDT only
    t.u32(acpi::kRsdpRsdtAddress, uint32_t(layout::kRsdt));
    t.checksum(8, acpi::kRsdpLength);
    PhysAddr at = layout::kBiosAreaBase + profileNumber(profile, "acpi", "rsdpOffset");
    memory.write(at, t.bytes());
    return at;
}

}  // namespace

std::optional<AcpiTable> AcpiTables::find(uint32_t signature) const {
    for (const auto& t : tables)
        if (t.signature == signature) return t;
    return std::nullopt;
}

AcpiTables buildAcpiTables(PhysMemory& memory, const nlohmann::json& profile) {
    AcpiTables out;
    out.smiCommandPort = uint16_t(profileNumber(profile, "acpi", "smiCommandPort"));
    out.pm1aEventBlock = uint16_t(profileNumber(profile, "acpi", "pm1aEventBlock"));
    out.facs = layout::kFacs;

    // The FACP comes after the other entries, so a walk of the RSDT meets
    // tables it must skip first.
    std::vector<AcpiTable> entries = {buildMadt(memory), buildMcfg(memory),
                                      buildFacp(memory, profile, out.smiCommandPort, out.pm1aEventBlock)};
    TableBytes rsdt = header(acpi::signature("RSDT"), acpi::kHeaderLength, 1);
    for (const auto& e : entries) rsdt.appendU32(uint32_t(e.address));
    AcpiTable rsdtTable = finish(memory, layout::kRsdt, rsdt);

    out.tables = entries;
    out.tables.insert(out.tables.begin(), rsdtTable);
    out.tables.push_back(buildDsdt(memory, profile));
    out.tables.push_back(buildFacs(memory));

    if (profileFlag(profile, "firmware", "secureFlashBuffers"))
        writeDescriptor(memory, layout::kAsfhDescriptor,
                        {layout::kSmiDataBuffer, layout::kSmiParameterBlock, layout::kSecureFlashPolicy,
                         layout::kCapsuleLoadRecord, layout::kCapsuleChunkBuffer, layout::kFlashMethodRecord});
    if (profileFlag(profile, "firmware", "variableServiceBuffers"))
        writeDescriptor(memory, layout::kAnvmDescriptor,
                        {layout::kVariableRegisterImage, layout::kVariableRequest, layout::kVariableNameBuffer,
                         layout::kVariableDataBuffer});
    out.rsdp = buildRsdp(memory, profile);
    return out;
}

}  // namespace sim
