// The firmware side from the driver's view: the PM1 registers, the firmware
// as second owner of the global lock, and the SMI 0x90 variable mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "interfaces/kernel32.h"
#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "tests/sim/sim_test_util.h"

namespace {

using simtest::Mapping;
using simtest::portIn;

constexpr uint16_t kPm1 = 0x1800;
constexpr uint32_t kOwned = 2, kPending = 1;

class Firmware : public ::testing::Test {
protected:
    void SetUp() override { sim::resetBoard(); }
    sim::Board& board() { return sim::board(); }
    uint32_t lockWord() { return std::atomic_ref<uint32_t>(board().globalLockWord()).load(); }
    // The OS side of the ACPI lock protocol, on the mapped FACS word.
    bool osAcquire() {
        std::atomic_ref<uint32_t> w(board().globalLockWord());
        uint32_t old = w.load(), next;
        do {
            next = (old & ~3u) | kOwned | ((old & kOwned) ? kPending : 0);
        } while (!w.compare_exchange_weak(old, next));
        return !(old & kOwned);
    }
    bool sciRaised(const char* source) {
        for (const auto& e : board().trace().events())
            if (e.kind == sim::TraceKind::Sci && e.note == source) return true;
        return false;
    }
};

TEST_F(Firmware, Pm1StatusIsWriteOneToClear) {
    board().acpiPm().setPm1Status(0x0121);  // TMR_STS, GBL_STS, PWRBTN_STS
    EXPECT_EQ(portIn(kPm1, 2), 0x0121u);
    EXPECT_EQ(SetPortVal(kPm1, 0x20, 1), 1);
    EXPECT_EQ(portIn(kPm1, 2), 0x0101u) << "only GBL_STS cleared";
    EXPECT_EQ(SetPortVal(kPm1 + 1, 0x00, 1), 1);
    EXPECT_EQ(portIn(kPm1, 2), 0x0101u) << "writing 0 clears nothing";
    // PM1 enable is plain read/write.
    EXPECT_EQ(SetPortVal(kPm1 + 2, 0x21, 1), 1);
    EXPECT_EQ(portIn(kPm1, 4), 0x00210101u);
}

TEST_F(Firmware, GblEnFollowsTheProfile) {
    EXPECT_EQ(portIn(kPm1 + 2, 2) & 0x20, 0x20u);
    sim::resetBoard({{"acpi", {{"globalLockEnabled", false}}}});
    EXPECT_EQ(portIn(kPm1, 4) & 0x200000, 0u);
}

TEST_F(Firmware, BiosReleaseBitSetsGblStsAndRaisesSci) {
    EXPECT_EQ(SetPortVal(kPm1 + 0x30, 0x80 | (portIn(kPm1 + 0x30, 1) & 0xFF), 1), 1);
    EXPECT_EQ(portIn(kPm1, 2) & 0x20, 0x20u);
    EXPECT_EQ(portIn(kPm1 + 0x30, 1) & 0x80, 0u) << "BIOS_RLS reads 0";
    EXPECT_TRUE(sciRaised("bios_rls"));
}

// The firmware holds the lock for 20 ms of board time; the OS's attempt
// sets Pending, and the firmware's release signals GBL_STS.
TEST_F(Firmware, FirmwareHoldsTheLockForItsTimeThenSignals) {
    board().faults().holdGlobalLock(uint64_t{20});
    EXPECT_EQ(lockWord(), kOwned);
    EXPECT_FALSE(osAcquire());
    EXPECT_EQ(lockWord(), kOwned | kPending);
    Sleep(19);
    EXPECT_EQ(lockWord(), kOwned | kPending) << "still held after 19 ms";
    EXPECT_EQ(portIn(kPm1, 2) & 0x20, 0u);
    Sleep(1);
    EXPECT_EQ(lockWord(), 0u);
    EXPECT_EQ(portIn(kPm1, 2) & 0x20, 0x20u) << "GBL_STS: the lock is free";
    EXPECT_TRUE(sciRaised("gbl_sts"));
    EXPECT_TRUE(osAcquire());
    EXPECT_EQ(lockWord(), kOwned);
}

TEST_F(Firmware, ReleaseWithoutPendingSignalsNothing) {
    board().faults().holdGlobalLock(uint64_t{5});
    Sleep(5);
    EXPECT_EQ(lockWord(), 0u);
    EXPECT_EQ(portIn(kPm1, 2) & 0x20, 0u);
}

TEST_F(Firmware, FirmwareHoldingForeverNeverReleases) {
    board().faults().holdGlobalLock(std::nullopt);
    for (int i = 0; i < 3000; ++i) {
        EXPECT_FALSE(osAcquire());
        Sleep(1);
    }
    EXPECT_EQ(lockWord(), kOwned | kPending);
    EXPECT_TRUE(board().firmwareLock().holding());
}

// While the OS owns the lock the firmware waits with Pending set, and takes
// the lock when the OS releases it and writes BIOS_RLS.
TEST_F(Firmware, FirmwareWaitsForTheOsReleaseSignal) {
    ASSERT_TRUE(osAcquire());
    board().faults().holdGlobalLock(uint64_t{10});
    EXPECT_TRUE(board().firmwareLock().waiting());
    EXPECT_EQ(lockWord(), kOwned | kPending);
    std::atomic_ref<uint32_t>(board().globalLockWord()).store(0);  // OS release
    EXPECT_FALSE(board().firmwareLock().holding()) << "not before the signal";
    SetPortVal(kPm1 + 0x30, 0x80, 1);
    EXPECT_TRUE(board().firmwareLock().holding());
    EXPECT_EQ(lockWord(), kOwned);
    Sleep(10);
    EXPECT_EQ(lockWord(), 0u);
}

// --- the variable mailbox -------------------------------------------------

const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

struct Record {
    uint8_t b[272] = {};
    Record(uint32_t command, const char* name, const sim::Guid& guid, uint32_t offset, uint32_t size, uint32_t data) {
        auto put = [&](unsigned at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
        put(0, offset);
        put(4, size);
        put(8, data);
        put(12, command);
        std::memcpy(&b[16], guid.bytes.data(), 16);
        for (unsigned i = 0; name[i]; ++i) b[32 + 2 * i] = uint8_t(name[i]);
    }
};

// Writes the record at RAMB, raises SMI 0x90, returns the data field after.
uint32_t exchange(const Record& r) {
    Mapping m(sim::layout::kMailbox, 0x10000);
    EXPECT_NE(m.p, nullptr);
    std::memcpy(m.p, r.b, sizeof r.b);
    EXPECT_EQ(SetPortVal(0xB2, 0x90, 1), 1);
    return simtest::le32(m.p + 8);
}

constexpr uint32_t kGet = 0x80000006, kSet = 0x80000007;

struct GetCase {
    const char* name;
    uint32_t offset, size;
    uint32_t expected;  // data after the SMI (sent as 0x5EED)
};

class MailboxGet : public Firmware, public ::testing::WithParamInterface<GetCase> {};

TEST_P(MailboxGet, ReturnsTheFieldOrLeavesTheData) {
    const GetCase& c = GetParam();
    board().variables().writeField(u"Setup", kSetupGuid, 0xFFC, 4, 0xA1B2C3D4);
    EXPECT_EQ(exchange(Record(kGet, c.name, kSetupGuid, c.offset, c.size, 0x5EED)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, MailboxGet,
                         ::testing::Values(GetCase{"Setup", 0xFFC, 1, 0xD4}, GetCase{"Setup", 0xFFD, 2, 0xB2C3},
                                           GetCase{"Setup", 0xFFC, 4, 0xA1B2C3D4},
                                           GetCase{"Setup", 0x53, 1, 1},           // profile default
                                           GetCase{"Setup", 0xFFE, 4, 0x5EED},     // runs past the end
                                           GetCase{"Setup", 0x1000, 1, 0x5EED},    // past the end
                                           GetCase{"Setup", 0xFFC, 3, 0x5EED},     // no such width
                                           GetCase{"NoSuchVar", 0, 1, 0x5EED}));

TEST_F(Firmware, MailboxSetWritesTheLowBytesAndPersists) {
    simtest::ScratchDir dir("mailbox");
    sim::resetBoard({}, dir.str());
    exchange(Record(kSet, "Setup", kSetupGuid, 2, 1, 0x1234));
    uint32_t v = 0;
    ASSERT_EQ(board().variables().readField(u"Setup", kSetupGuid, 1, 4, v), sim::FieldResult::Ok);
    EXPECT_EQ(v, 0x00003400u) << "one byte at offset 2, neighbours untouched";
    // What the state directory holds is what a new board powers up with.
    sim::resetBoard({}, dir.str());
    EXPECT_EQ(exchange(Record(kGet, "Setup", kSetupGuid, 2, 1, 0)), 0x34u);
}

TEST_F(Firmware, MailboxSetGrowsAVariableButCreatesNone) {
    const sim::Guid g = kSetupGuid;
    exchange(Record(kSet, "SetupLedData", g, 0x20, 2, 0xBEEF));
    const sim::Variable* led = board().variables().find(u"SetupLedData", g);
    ASSERT_NE(led, nullptr);
    EXPECT_EQ(led->data.size(), 0x22u);
    EXPECT_EQ(led->data[0x20], 0xEF);
    EXPECT_EQ(led->data[0x10], 0x00) << "zero-filled growth";
    exchange(Record(kSet, "Invented", g, 0, 1, 1));
    EXPECT_EQ(board().variables().find(u"Invented", g), nullptr);
}

TEST_F(Firmware, MailboxSmiIsTracedAfterItsPortWrite) {
    board().trace().clear();
    exchange(Record(kGet, "Setup", kSetupGuid, 2, 1, 0));
    std::vector<sim::TraceKind> kinds;
    for (const auto& e : board().trace().events()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<sim::TraceKind>{sim::TraceKind::Map, sim::TraceKind::PortOut, sim::TraceKind::Smi,
                                                  sim::TraceKind::Unmap}));
    const auto& smi = board().trace().events()[2];
    EXPECT_EQ(smi.value, 0x90u);
    EXPECT_EQ(smi.port, 0xB2);
    EXPECT_EQ(smi.regs[0] & 0xFF, 0x90u) << "AL holds the command byte";
    EXPECT_TRUE(smi.ok);
}

TEST_F(Firmware, NoMailboxServiceWithoutRamb) {
    sim::resetBoard({{"firmware", {{"mailbox", false}}}});
    EXPECT_EQ(exchange(Record(kGet, "Setup", kSetupGuid, 0x53, 1, 0)), 0u);
    const auto& ev = board().trace().events();
    auto smi = std::find_if(ev.begin(), ev.end(), [](const sim::TraceEvent& e) { return e.kind == sim::TraceKind::Smi; });
    ASSERT_NE(smi, ev.end());
    EXPECT_FALSE(smi->ok) << "no handler for 0x90";
}

// SetPortValReg loads the general registers the SMI handler sees.
TEST_F(Firmware, SmiSeesTheRegistersLoadedBeforeTheWrite) {
    uint32_t seenEbx = 0;
    board().addSmiHandler(0x42, [&](sim::SmiContext& smi) { seenEbx = smi.regs[1]; });
    KaloSmiRegs regs{{0x1100, 0x7FE40000, 3, 4, 5, 6, 7}};
#if defined(__x86_64__)
    EXPECT_EQ(SetPortValReg(0xB2, 0x42, 1, &regs), 1);
#else
    EXPECT_EQ(SetPortValReg(0xB2, 0x42, 1, regs), 1);
#endif
    EXPECT_EQ(seenEbx, 0x7FE40000u);
    const auto& smi = board().trace().events().back();
    EXPECT_EQ(smi.regs[0], 0x1142u);
    EXPECT_EQ(smi.regs[6], 7u);
}

// The virtual clock: the tick count moves on by 1 ms per read, Sleep by at
// least 1 ms; debug output is captured verbatim, one entry per call.
TEST_F(Firmware, KernelStandInRunsOnTheBoardClock) {
    uint32_t t0 = GetTickCount();
    EXPECT_EQ(GetTickCount(), t0 + 1);
    Sleep(0);
    EXPECT_EQ(GetTickCount(), t0 + 3);
    Sleep(1000);
    EXPECT_EQ(board().clock().now_ms(), t0 + 1004u);
    sim::clearDebugLines();
    OutputDebugStringA("C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK");
    OutputDebugStringA("Reg50 = 0x0.\n");
    EXPECT_EQ(sim::debugLines(), (std::vector<std::string>{"C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK", "Reg50 = 0x0.\n"}));
}

}  // namespace
