#include "plugin/platform/acpi.h"

#include "interfaces/acpi_lookup.h"
#include "interfaces/kernel32.h"
#include "plugin/platform/primitives.h"

namespace {

// FACP (FADT) fields.
constexpr uint32_t kFacpFirmwareCtrl = 36;  // FACS address
constexpr uint32_t kFacpDsdt = 40;
constexpr uint32_t kFacpSmiCommand = 48;
constexpr uint32_t kFacpPm1aEvent = 56;
constexpr uint32_t kFacpMapSize = 127;
constexpr uint32_t kFacpBufferSize = 4096;

// FACS global lock word: bit 0 Pending, bit 1 Owned.
constexpr uint32_t kFacsMapSize = 24;
constexpr uint32_t kFacsLockOffset = 16;
constexpr uint32_t kLockPending = 0x1;
constexpr uint32_t kLockOwned = 0x2;

// PM1a event block: status at +0, enable at +2 (the upper half of a 32-bit
// read), and on these chipsets the SMI-enable register at +0x30.
constexpr uint32_t kGblEnInDword = 0x200000;  // PM1_EN bit 5
constexpr uint8_t kGblEn = 0x20;
constexpr uint8_t kGblSts = 0x20;
constexpr uint16_t kPm1EnableOffset = 2;
constexpr uint16_t kSmiEnableOffset = 0x30;
constexpr uint8_t kBiosRelease = 0x80;  // raises the SCI that says the lock is free
constexpr uint32_t kLockEnablePolls = 10000;

constexpr uint32_t kDsdtHeaderMap = 44;
constexpr uint32_t kMailboxMapSize = 0x10000;
constexpr uint32_t kAmlIntegerAfterName = 5;  // NameOp's name, then 0x0C and the u32

constinit acpi::AcpiLookup g_acpi{};
uint8_t g_facp[kFacpBufferSize];
uint32_t g_facs = 0;
uint16_t g_pm1Event = 0;
uint32_t g_smiCommand = 0;
uint32_t g_mailbox = 0;
FirmwareMailbox g_record;

// Builds the little-endian value byte by byte, so the field need not be aligned.
uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool LoadFacp() { return acpi::GetAcpiTable(g_acpi, acpi::kFacp, g_facp, kFacpBufferSize); }

// The FACS address from the FACP copy. With no FACP the lock must fail
// rather than map physical address 0.
uint32_t FacsAddress() {
    // A failed load leaves g_facs at 0, so the next call tries again.
    if (g_facs == 0 && LoadFacp()) g_facs = Load32(g_facp + kFacpFirmwareCtrl);
    return g_facs;
}

struct Mapping {
    // Address 0 is not mapped and gives a null linear, the same as a failed mapping, so users of
    // this type test linear before touching it.
    Mapping(uint32_t physical, uint32_t size) { linear = physical ? MapPhys(physical, size, &handle) : nullptr; }
    ~Mapping() {
        if (linear) UnmapPhys(handle, linear);
    }
    // A copy would unmap the same view a second time when it is destroyed.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    KaloHandle handle = 0;
    uint8_t* linear;
};

volatile uint32_t* LockWord(const Mapping& facs) {
    return reinterpret_cast<volatile uint32_t*>(facs.linear + kFacsLockOffset);
}

uint32_t CompareExchange(volatile uint32_t* word, uint32_t expected, uint32_t desired) {
    // Returns what the word held before; the swap took place exactly when that equals the expected
    // value.
    return __sync_val_compare_and_swap(word, expected, desired);
}

void SetPortBits(uint16_t port, uint8_t bits) { PortWrite8(port, PortRead8(port) | bits); }

}  // namespace

// The chipset's ACPI I/O space, where the PM1a event block starts, never
// lies in the fixed legacy range below 0x100 (DMA, interrupt and timer
// controllers, CMOS, POST codes), and holds the SMI-enable register at +0x30.
// A FACP field outside that is no PM1a block: the lock must not write
// there, as it must not write port 0.
constexpr uint32_t kLegacyIoEnd = 0x100;

uint16_t GetPm1EventPort() {
    if (g_pm1Event == 0 && LoadFacp()) {
        const uint16_t port = static_cast<uint16_t>(Load32(g_facp + kFacpPm1aEvent));
        if (port >= kLegacyIoEnd && uint32_t(port) + kSmiEnableOffset <= 0xFFFF) g_pm1Event = port;
    }
    return g_pm1Event;
}

bool WaitGlobalLockEnable(uint32_t tries) {
    uint16_t pm1 = GetPm1EventPort();
    if (pm1 == 0) return false;  // no PM1 block known: never touch port 0
    // Zero tries polls without end. Otherwise there is one read more than tries: with 2, three
    // reads and two sleeps before giving up.
    for (uint32_t reads = 0; (PortRead32(pm1) & kGblEnInDword) == 0; ++reads) {
        if (tries != 0 && reads == tries) return false;
        Sleep(1);
    }
    return true;
}

bool AcquireGlobalLock(uint32_t tries) {
    if (!WaitGlobalLockEnable(kLockEnablePolls)) return false;
    uint32_t facs = FacsAddress();
    if (facs == 0) return false;
    Mapping map(facs, kFacsMapSize);
    if (map.linear == nullptr) return false;
    volatile uint32_t* word = LockWord(map);
    uint32_t observed = *word;
    bool taken = false;
    for (uint32_t attempt = 0; tries == 0 || attempt < tries; ++attempt) {
        // On a free word this claims ownership. On an owned one it keeps Owned and adds Pending,
        // which asks the holder to signal when it lets go.
        uint32_t desired = (observed & kLockOwned) ? (kLockOwned | kLockPending) : kLockOwned;
        uint32_t found = CompareExchange(word, observed, desired);
        bool exchanged = found == observed;
        observed = found;
        // A successful swap alone is not enough, as it may just have added Pending to a word the
        // firmware owns. If the word goes from 3 to 0, the attempt expecting 3 fails and records
        // 0, and the next one swaps 0 for 2 and takes the lock.
        if (exchanged && (found & kLockOwned) == 0) {
            taken = true;
            break;
        }
        Sleep(1);
    }
    return taken;
}

void ReleaseGlobalLock() {
    uint32_t facs = FacsAddress();
    if (facs == 0) return;
    Mapping map(facs, kFacsMapSize);
    if (map.linear == nullptr) return;
    volatile uint32_t* word = LockWord(map);
    uint32_t replaced;
    do {
        // Read again in each round, because the other party can set Pending between the read and
        // the swap. The value finally swapped out decides whether a signal is due, so a late
        // waiter is not missed. Owned is cleared without asking who holds it, so the caller must
        // hold the lock.
        replaced = *word;
    } while (CompareExchange(word, replaced, replaced & ~(kLockOwned | kLockPending)) != replaced);
    uint16_t pm1 = GetPm1EventPort();
    if ((replaced & kLockPending) == 0 || pm1 == 0) return;
    // Tell the waiting party: GBL_EN, then GBL_STS (write-1-to-clear, so the
    // byte's other set status bits are written back as well), then BIOS_RLS.
    SetPortBits(static_cast<uint16_t>(pm1 + kPm1EnableOffset), kGblEn);
    SetPortBits(pm1, kGblSts);
    SetPortBits(static_cast<uint16_t>(pm1 + kSmiEnableOffset), kBiosRelease);
}

uint32_t FindMailbox() {
    // Both values are needed, since TriggerSmi relies on the command port learned here and does
    // not look it up.
    if (g_mailbox != 0 && g_smiCommand != 0) return g_mailbox;
    uint32_t facp = acpi::FindAcpiTable(g_acpi, acpi::kFacp);
    if (facp == 0) return kNoMailbox;
    uint32_t dsdt;
    {
        Mapping map(facp, kFacpMapSize);
        if (map.linear == nullptr) return kNoMailbox;
        g_smiCommand = Load32(map.linear + kFacpSmiCommand);
        dsdt = Load32(map.linear + kFacpDsdt);
    }
    uint32_t length;
    {
        // The table's length is not known yet, so the header is mapped first and the whole table
        // after the length is checked.
        Mapping header(dsdt, kDsdtHeaderMap);
        if (header.linear == nullptr) return kNoMailbox;
        length = Load32(header.linear + acpi::kLengthOffset);
    }
    if (!acpi::TableLengthPlausible(dsdt, length)) return kNoMailbox;  // a length that lies: not followed
    Mapping table(dsdt, length);
    if (table.linear == nullptr) return kNoMailbox;
    int32_t at = acpi::FindAsciiPattern(table.linear, length, "RAMB", 4);
    // The integer must lie inside the table; a truncated one is not followed.
    if (at < 0 || uint32_t(at) + kAmlIntegerAfterName + 4 > length) return kNoMailbox;
    // With the name at 100, its prefix byte is at 104 and the value at 105 to 108, so the check
    // above needs a length of at least 109.
    g_mailbox = Load32(table.linear + at + kAmlIntegerAfterName);
    // A stored address of 0 counts as no mailbox and is searched for again on the next call.
    return g_mailbox ? g_mailbox : kNoMailbox;
}

uint32_t CopyToMailbox(const FirmwareMailbox& record, uint32_t offset, uint32_t n) {
    uint32_t mailbox = FindMailbox();
    if (mailbox == kNoMailbox) return 0;
    Mapping map(mailbox, kMailboxMapSize);
    if (map.linear == nullptr) return 0;
    const uint8_t* from = reinterpret_cast<const uint8_t*>(&record);
    // The same offset applies to the record and the mailbox. Bytes past the record's end are
    // skipped, and the result is still 1.
    for (uint32_t i = offset; i < offset + n && i < sizeof record; ++i) map.linear[i] = from[i];
    return 1;
}

uint32_t CopyFromMailbox(FirmwareMailbox& record, uint32_t offset, uint32_t n) {
    uint32_t mailbox = FindMailbox();
    if (mailbox == kNoMailbox) return 0;
    Mapping map(mailbox, kMailboxMapSize);
    if (map.linear == nullptr) return 0;
    uint8_t* to = reinterpret_cast<uint8_t*>(&record);
    for (uint32_t i = offset; i < offset + n && i < sizeof record; ++i) to[i] = map.linear[i];
    return 1;
}

void TriggerSmi() {
    // Does nothing until FindMailbox has found the port. GetFirmwareVariable reads the answer
    // right after this write, without polling.
    if (g_smiCommand != 0) PortWrite8(static_cast<uint16_t>(g_smiCommand & 0xFFFF), kMailboxSmi);
}

namespace {

void FillRecord(const char16_t* name, const EfiGuid& guid, uint32_t offset, uint32_t size, uint32_t data,
                uint32_t command) {
    g_record.offset = offset;
    g_record.size = size;
    g_record.data = data;
    g_record.command = command;
    uint8_t* tail = reinterpret_cast<uint8_t*>(&g_record.guid);
    // Clears from the GUID onward, past the four words set above, so a shorter name leaves no
    // characters of the previous request behind it.
    for (uint32_t i = 0; i < sizeof g_record - 16; ++i) tail[i] = 0;
    g_record.guid = guid;
    // At most 119 characters, so the terminator always stays in the field.
    constexpr uint32_t kMaxName = sizeof g_record.name / sizeof g_record.name[0] - 1;
    for (uint32_t i = 0; name != nullptr && name[i] != 0 && i < kMaxName; ++i) g_record.name[i] = name[i];
}

}  // namespace

// With no mailbox both copies do nothing and the result is the 0 placed by FillRecord, which a
// caller cannot tell from a stored 0.
uint32_t GetFirmwareVariable(const char16_t* name, EfiGuid guid, uint32_t offset, uint32_t size) {
    FillRecord(name, guid, offset, size, 0, kMailboxGetVariable);
    if (CopyToMailbox(g_record, 0, sizeof g_record) == 1) TriggerSmi();
    CopyFromMailbox(g_record, 0, sizeof g_record);
    return g_record.data;
}

// Reports nothing back: when the record cannot be copied, no SMI is raised and the variable stays
// as it was.
void SetFirmwareVariable(const char16_t* name, EfiGuid guid, uint32_t offset, uint32_t size, uint32_t value) {
    FillRecord(name, guid, offset, size, value, kMailboxSetVariable);
    if (CopyToMailbox(g_record, 0, sizeof g_record) == 1) TriggerSmi();
}
