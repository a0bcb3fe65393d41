// ACPI discovery, the global lock and the firmware mailbox, from the board's
// side: physical mappings, port writes, the lock word and variable bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "interfaces/item_records.h"
#include "plugin/platform/acpi.h"
#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "tests/support/fresh_library.h"

namespace {

using sim::TraceKind;

// The same GUID is kept in two forms: this one is passed into the loaded library, the parsed one
// addresses the board's variable store. Both must name one GUID, or a value written on one side
// would be looked for under another variable on the other.
constexpr EfiGuid kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
const sim::Guid kSimSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

// Builds a profile change with a single setting. Indexing a null json value turns it into an
// object, so Changes("acpi", "rsdpOffset", 0x10) yields {"acpi": {"rsdpOffset": 16}}.
nlohmann::json Changes(const char* section, const char* key, nlohmann::json value) {
    nlohmann::json j;
    j[section][key] = std::move(value);
    return j;
}

struct Probe {
    // The library is loaded first, since members are initialised before the body runs, and then
    // the board is reset with the changes. Faults, variables and memory edits therefore have to be
    // applied after a Probe is constructed, or the reset would come after them.
    explicit Probe(const nlohmann::json& changes = nlohmann::json::object()) : lib(PROBE_PATH) {
        sim::resetBoard(changes);
    }
    FreshLibrary lib;
    uint32_t findMailbox() { return lib.fn<uint32_t()>("ProbeFindMailbox")(); }
    // The array reference accepts only a four-character literal plus its terminator, so a
    // signature of another length does not compile.
    uint32_t findTable(const char (&sig)[5]) {
        return lib.fn<uint32_t(uint32_t)>("ProbeFindAcpiTable")(sim::acpi::signature(sig));
    }
    bool acquire(uint32_t tries) { return lib.fn<int(uint32_t)>("ProbeAcquireGlobalLock")(tries) != 0; }
    void release() { lib.fn<void()>("ProbeReleaseGlobalLock")(); }
    uint16_t pm1() { return lib.fn<uint16_t()>("ProbeGetPm1EventPort")(); }
    uint32_t getVar(const char16_t* name, uint32_t offset, uint32_t size) {
        return lib.fn<uint32_t(const char16_t*, const EfiGuid*, uint32_t, uint32_t)>("ProbeGetFirmwareVariable")(
            name, &kSetupGuid, offset, size);
    }
    // The value is passed as 32 bits whatever the size; only the low size bytes are expected to
    // reach the variable.
    void setVar(const char16_t* name, uint32_t offset, uint32_t size, uint32_t value) {
        lib.fn<void(const char16_t*, const EfiGuid*, uint32_t, uint32_t, uint32_t)>("ProbeSetFirmwareVariable")(
            name, &kSetupGuid, offset, size, value);
    }
};

// Returns copies in recorded order, so a result stays valid after the trace is cleared. It covers
// events since the last clear only, and a drop is reported without stopping the test.
std::vector<sim::TraceEvent> Events(TraceKind kind) {
    EXPECT_EQ(sim::board().trace().dropped(), 0u) << "the trace let events go: the sequence is incomplete";
    std::vector<sim::TraceEvent> out;
    for (const auto& e : sim::board().trace().events())
        if (e.kind == kind) out.push_back(e);
    return out;
}

size_t SmiCount(uint8_t code) {
    size_t n = 0;
    for (const auto& e : Events(TraceKind::Smi)) n += e.value == code;
    return n;
}

// Matches base and size exactly: a larger mapping that merely covers the area does not count.
bool MappedArea(uint64_t base, uint64_t size) {
    for (const auto& e : Events(TraceKind::Map))
        if (e.address == base && e.size == size) return true;
    return false;
}

// --- discovery -------------------------------------------------------------

class RsdpOffsets : public testing::TestWithParam<uint32_t> {};

TEST_P(RsdpOffsets, RsdpIsFoundAtAnyByteOffset) {
    Probe probe(Changes("acpi", "rsdpOffset", GetParam()));
    uint32_t facp = probe.findTable("FACP");
    ASSERT_NE(facp, 0u);
    auto expected = sim::board().acpiTables().find(sim::acpi::signature("FACP"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(facp, expected->address);
    EXPECT_TRUE(MappedArea(0xE0000, 0x20000));
}

// 0x1235 is not a multiple of 16, the alignment ACPI gives the RSDP, so a search that steps by 16
// bytes would miss it.
INSTANTIATE_TEST_SUITE_P(Offsets, RsdpOffsets, testing::Values(0x0u, 0x10u, 0x1235u, 0x1FFF9u));

TEST(AcpiDiscovery, FacpUnderAnotherSignatureIsFoundByItsDsdtPointer) {
    // The table now carries "FADT" in memory, so comparing signatures cannot find it when "FACP"
    // is asked for. The lookup of APIC below checks that an ordinary signature still works on the
    // same board.
    Probe probe(Changes("acpi", "facpSignature", "FADT"));
    uint32_t facp = probe.findTable("FACP");
    auto altered = sim::board().acpiTables().find(sim::acpi::signature("FADT"));
    ASSERT_TRUE(altered);
    EXPECT_EQ(facp, altered->address);
    EXPECT_EQ(probe.findTable("APIC") != 0, true);
}

TEST(AcpiDiscovery, WithTheFirmwareTableServiceTheLockNeedsNoRsdpScan) {
    Probe probe;
    ASSERT_TRUE(probe.acquire(kGlobalLockTries));
    probe.release();
    EXPECT_EQ(probe.pm1(), sim::board().acpiTables().pm1aEventBlock);
    // This has to stay ahead of findMailbox: the trace is not cleared in between, and the physical
    // search adds the very mapping that must be absent here.
    EXPECT_FALSE(MappedArea(0xE0000, 0x20000));
    // The mailbox always comes from the physical search.
    EXPECT_NE(probe.findMailbox(), kNoMailbox);
    EXPECT_TRUE(MappedArea(0xE0000, 0x20000));
}

TEST(AcpiDiscovery, WithoutTheServiceThePm1PortComesFromTheRsdpWalk) {
    Probe probe(Changes("firmware", "getSystemFirmwareTable", false));
    EXPECT_EQ(probe.pm1(), 0x1800);
    EXPECT_TRUE(MappedArea(0xE0000, 0x20000));
}

TEST(AcpiDiscovery, NoRsdpMeansNoTableAndTheSearchIsRepeated) {
    Probe probe(Changes("firmware", "getSystemFirmwareTable", false));
    // The last argument limits the fault to one failed mapping. The first call therefore finds
    // nothing and reports port 0, and the second succeeds only if that failure was not remembered.
    sim::board().faults().failMapsIn(0xE0000, 0xFFFFF, 1);
    EXPECT_EQ(probe.pm1(), 0);
    EXPECT_EQ(probe.pm1(), 0x1800);  // the next call searches again
}

// --- global lock -----------------------------------------------------------

TEST(GlobalLock, FreeWordIsTakenAtTheFirstAttempt) {
    Probe probe;
    // Bit 0 of the lock word is Pending and bit 1 is Owned, so taking a free word turns 0 into 2.
    sim::board().globalLockWord() = 0;
    ASSERT_TRUE(probe.acquire(kGlobalLockTries));
    EXPECT_EQ(sim::board().globalLockWord(), 2u);
    // Drops what acquire did, so the port check below sees the accesses of release alone.
    sim::board().trace().clear();
    probe.release();
    EXPECT_EQ(sim::board().globalLockWord(), 0u);
    EXPECT_TRUE(Events(TraceKind::PortOut).empty());  // no Pending: no signal
}

TEST(GlobalLock, OwnedWordIsMarkedPendingAndRetriedEveryMillisecond) {
    Probe probe;
    sim::board().faults().holdGlobalLock(uint64_t{20});
    ASSERT_EQ(sim::board().globalLockWord() & 2u, 2u);
    uint64_t start = sim::board().clock().now_ms();
    ASSERT_TRUE(probe.acquire(kGlobalLockTries));
    uint64_t waited = sim::board().clock().now_ms() - start;
    // The lower bound proves that acquire waited for the owner; the upper one leaves room for the
    // clock ticks of the polls. The word must end as 2: Owned by us, with the Pending mark from
    // the wait gone.
    EXPECT_GE(waited, 20u);
    EXPECT_LT(waited, 100u);
    EXPECT_EQ(sim::board().globalLockWord(), 2u);
    probe.release();
}

TEST(GlobalLock, OwnerThatNeverReleasesMeansFalseAfterTheLastTry) {
    Probe probe;
    // No time is given for the release, so acquire can end only by using up its tries.
    sim::board().faults().holdGlobalLock(std::nullopt);
    uint64_t start = sim::board().clock().now_ms();
    EXPECT_FALSE(probe.acquire(kGlobalLockTries));
    uint64_t waited = sim::board().clock().now_ms() - start;
    // 3000 attempts, each followed by a 1 ms sleep (and a tick per poll).
    EXPECT_GE(waited, 3000u);
    EXPECT_LT(waited, 3100u);
    EXPECT_EQ(sim::board().globalLockWord(), 3u);  // Owned by the firmware, Pending by us
}

TEST(GlobalLock, ReleasingAPendingLockSignalsWithThreePortWrites) {
    Probe probe;
    ASSERT_TRUE(probe.acquire(kGlobalLockTries));
    sim::board().globalLockWord() = 3;  // the firmware asked for it meanwhile
    sim::board().trace().clear();
    probe.release();
    // Only the two lock bits are compared; the rest of the word is left out of the check.
    EXPECT_EQ(sim::board().globalLockWord() & 3u, 0u);
    std::vector<uint16_t> written;
    for (const auto& e : Events(TraceKind::PortOut)) written.push_back(static_cast<uint16_t>(e.address));
    // Being const with a constant initialiser, pm1 can be used in the braces below: pm1 + 2 is an
    // int, and a run-time value would be a narrowing error there.
    const uint16_t pm1 = 0x1800;
    // The ports are 0x1802, 0x1800 and 0x1830. Comparing whole vectors also fails on a changed
    // order or an additional write.
    EXPECT_EQ(written, (std::vector<uint16_t>{pm1 + 2, pm1, pm1 + 0x30}));
    auto out = Events(TraceKind::PortOut);
    ASSERT_EQ(out.size(), 3u);
    // Each mask tests one bit of the written value, so the other bits may hold anything.
    EXPECT_EQ(out[0].value & 0x20, 0x20u);
    EXPECT_EQ(out[1].value & 0x20, 0x20u);
    EXPECT_EQ(out[2].value & 0x80, 0x80u);
}

TEST(GlobalLock, WithoutPm1OrFacsTheLockFailsWithoutTouchingPortZero) {
    Probe probe(Changes("firmware", "getSystemFirmwareTable", false));
    sim::board().faults().failMapsIn(0xE0000, 0xFFFFF);
    sim::board().trace().clear();
    EXPECT_FALSE(probe.acquire(kGlobalLockTries));
    // Releasing after a failed acquire is part of the test: this path must keep away from address
    // 0 as well.
    probe.release();
    for (const auto& e : sim::board().trace().events()) {
        if (e.kind == TraceKind::PortIn || e.kind == TraceKind::PortOut || e.kind == TraceKind::Map) {
            EXPECT_NE(e.address, 0u);
        }
    }
}

// A FACP whose PM1a field names no usable block: one in the legacy I/O range
// below 0x100 (where the DMA and interrupt controllers answer), or one so
// high that its SMI-enable byte at +0x30 would wrap round to port 0x20.
// Only the field's low 16 bits count. The lock then fails without a port
// access, as it does without a PM1a block.
TEST(GlobalLock, APm1BlockOutsideTheChipsetsIoSpaceIsNone) {
    // Traced by the low 16 bits: 0x53000002 gives 0x0002 and 0x00F0 stays as it is, both below
    // 0x100. 0xFFE0 + 0x30 is 0x10010, past the last port, while 0xFFCF + 0x30 is exactly 0xFFFF
    // and still fits. 0xA5A51800 gives 0x1800.
    struct Case {
        uint32_t field;
        uint16_t port;  // what GetPm1EventPort reports
    } cases[] = {{0x53000002, 0}, {0x000000F0, 0}, {0x0000FFE0, 0}, {0x0000FFCF, 0xFFCF}, {0xA5A51800, 0x1800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Probe probe;
        uint8_t field[4];
        std::memcpy(field, &c.field, 4);
        // Offset 56 of the FACP is its PM1a event block field. It is overwritten after the reset
        // built the tables and before the first lookup, so the library reads the altered value.
        sim::board().memory().write(sim::layout::kFacp + 56, field);
        sim::board().trace().clear();
        EXPECT_EQ(probe.pm1(), c.port);
        // A usable port needs no more checks; the rest covers the cases where the lock has to
        // fail.
        if (c.port != 0) continue;
        EXPECT_FALSE(probe.acquire(kGlobalLockTries));
        probe.release();
        for (const auto& e : sim::board().trace().events())
            EXPECT_FALSE(e.kind == TraceKind::PortIn || e.kind == TraceKind::PortOut) << "port 0x" << std::hex << e.address;
    }
}

// --- mailbox ---------------------------------------------------------------

TEST(Mailbox, SetupGetSendsTheRecordAndReturnsTheField) {
    Probe probe;
    // Puts the byte straight into the variable store, so the value getVar returns can be compared
    // with one that did not pass through the mailbox.
    ASSERT_EQ(sim::board().variables().writeField(u"Setup", kSimSetupGuid, 2, 1, 0x5A), sim::FieldResult::Ok);
    uint32_t mailbox = probe.findMailbox();
    ASSERT_NE(mailbox, kNoMailbox);
    EXPECT_EQ(probe.getVar(u"Setup", 2, 1), 0x5Au);
    EXPECT_EQ(SmiCount(kMailboxSmi), 1u);

    // The record as the firmware saw it, left in the mailbox.
    uint8_t record[272];
    sim::board().memory().read(mailbox, record);
    uint32_t words[4];
    std::memcpy(words, record, sizeof words);
    // The record starts with the offset, then the size; the command is the fourth word, followed
    // by the GUID at 16 and the name at 32. The third word is not checked.
    EXPECT_EQ(words[0], 2u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[3], kMailboxGetVariable);
    EXPECT_EQ(std::memcmp(record + 16, &kSetupGuid, 16), 0);
    // Five UTF-16 characters and the terminator, low byte first, take 12 bytes. The name thus ends
    // at 32 + 12 = 44, and everything from there to 272 must be zero.
    const uint8_t name[12] = {'S', 0, 'e', 0, 't', 0, 'u', 0, 'p', 0, 0, 0};
    EXPECT_EQ(std::memcmp(record + 32, name, sizeof name), 0);
    EXPECT_TRUE(std::all_of(record + 44, record + 272, [](uint8_t b) { return b == 0; }));
}

TEST(Mailbox, SetWritesTheVariableBeforeThePortWriteReturns) {
    Probe probe;
    probe.setVar(u"Setup", 0x53, 2, 0x12345678);
    uint32_t v = 0;
    ASSERT_EQ(sim::board().variables().readField(u"Setup", kSimSetupGuid, 0x53, 2, v), sim::FieldResult::Ok);
    EXPECT_EQ(v, 0x5678u);
    EXPECT_EQ(SmiCount(kMailboxSmi), 1u);
}

TEST(Mailbox, DiscoveryIsDoneOnceThenTwoCopiesAndOneSmiPerAccess) {
    Probe probe;
    // This first access carries out the discovery. Clearing the trace after it leaves only the
    // mappings and SMIs of the next two accesses to count.
    probe.getVar(u"Setup", 2, 1);
    sim::board().trace().clear();
    probe.getVar(u"Setup", 2, 1);
    probe.setVar(u"Setup", 2, 1, 1);
    auto maps = Events(TraceKind::Map);
    ASSERT_EQ(maps.size(), 3u);  // get: to and from; set: to
    for (const auto& m : maps) EXPECT_EQ(m.size, 0x10000u);
    EXPECT_EQ(SmiCount(kMailboxSmi), 2u);
}

TEST(Mailbox, NoRambMeansReadsOfZeroDroppedWritesAndARepeatedSearch) {
    Probe probe(Changes("firmware", "mailbox", false));
    uint32_t before = 0;
    sim::board().variables().readField(u"Setup", kSimSetupGuid, 0x53, 1, before);
    EXPECT_EQ(probe.getVar(u"Setup", 0x53, 1), 0u);
    // Flipping all eight bits gives a byte that differs from the old one whatever that was, so a
    // write that got through would show.
    probe.setVar(u"Setup", 0x53, 1, before ^ 0xFF);
    uint32_t after = 0;
    sim::board().variables().readField(u"Setup", kSimSetupGuid, 0x53, 1, after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(SmiCount(kMailboxSmi), 0u);
    // Without this clear, a DSDT mapping left by the two accesses above would satisfy the check
    // for a repeated search.
    sim::board().trace().clear();
    EXPECT_EQ(probe.findMailbox(), kNoMailbox);
    auto dsdt = sim::board().acpiTables().find(sim::acpi::signature("DSDT"));
    ASSERT_TRUE(dsdt);
    EXPECT_TRUE(MappedArea(dsdt->address, dsdt->length));  // the DSDT is searched again
}

// --- tables whose length lies ----------------------------------------------

// The DSDT header's length, or the FACP's pointer to the DSDT, changed in
// memory after the firmware built the tables.
struct LyingDsdt {
    const char* what;
    std::optional<uint32_t> length;   // written into the DSDT header
    std::optional<uint32_t> pointer;  // written into FACP offset 40
    bool followed;                    // the DSDT is mapped whole and RAMB found
};

class LyingDsdtLengths : public testing::TestWithParam<LyingDsdt> {};

TEST_P(LyingDsdtLengths, AreNotFollowedPastTheBound) {
    const LyingDsdt& c = GetParam();
    Probe probe;
    auto dsdt = sim::board().acpiTables().find(sim::acpi::signature("DSDT"));
    auto facp = sim::board().acpiTables().find(sim::acpi::signature("FACP"));
    ASSERT_TRUE(dsdt && facp);
    // Stores the low byte first, as ACPI tables hold their numbers: 0x01000001 becomes 01 00 00
    // 01. Only these four bytes change; the table's checksum is not recomputed.
    auto store32 = [](uint64_t at, uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        sim::board().memory().write(at, b);
    };
    if (c.length) store32(dsdt->address + sim::acpi::kLengthField, *c.length);
    if (c.pointer) store32(facp->address + sim::acpi::kFacpDsdt, *c.pointer);
    // The address the FACP now names, which is where any mapping of the DSDT would begin.
    const uint64_t target = c.pointer ? *c.pointer : dsdt->address;
    sim::board().trace().clear();

    uint32_t mailbox = probe.findMailbox();
    EXPECT_EQ(mailbox, c.followed ? uint32_t(sim::layout::kMailbox) : kNoMailbox);
    bool wholeMapped = false;
    for (const auto& m : Events(TraceKind::Map)) {
        if (m.address != target) continue;
        // Every mapping at the target is either the 44-byte first look or, when the length is
        // acceptable, the whole table. A case with followed set must also give a length, because
        // it is dereferenced here.
        EXPECT_TRUE(m.size == 44 || (c.followed && m.size == *c.length)) << "mapped 0x" << std::hex << m.size;
        wholeMapped = wholeMapped || m.size != 44;
    }
    EXPECT_EQ(wholeMapped, c.followed);
    // Checks that each mapping was released again, also when the search gave up.
    EXPECT_EQ(sim::board().memory().liveMappings(), 0u);
}

// The bound of 16 MiB is inclusive: 0x01000000 is followed and 0x01000001 is not. At the low end,
// 35 is one byte less than the 36-byte header of an ACPI table.
INSTANTIATE_TEST_SUITE_P(
    Cases, LyingDsdtLengths,
    testing::Values(LyingDsdt{"length 0xFFFFFFF0", 0xFFFFFFF0u, std::nullopt, false},
                    LyingDsdt{"length 0x7FFFFFFF", 0x7FFFFFFFu, std::nullopt, false},
                    LyingDsdt{"one byte past 16 MiB", 0x01000001u, std::nullopt, false},
                    LyingDsdt{"shorter than its header", 35u, std::nullopt, false},
                    LyingDsdt{"pointer to open bus (length reads all ones)", std::nullopt, 0x60000000u, false},
                    LyingDsdt{"exactly 16 MiB", 0x01000000u, std::nullopt, true}));

}  // namespace
