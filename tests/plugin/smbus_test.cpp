// SMBus transactions against the board's host controller: the port
// sequence of one cycle, results of failed cycles, block chunking, the
// polling budgets and the clean-up every cycle ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plugin/platform/smbus.h"
#include "sim/board.h"
#include "tests/support/plugin_process.h"

namespace {

using sim::SmbusHost;
using sim::TraceKind;

// Offsets 0x00 to 0x1F from here are the controller's window: 0x00 is status, 0x02 control, 0x03
// command, 0x04 address, 0x05 data 0 and 0x0D auxiliary control. The cases that call
// SmbusTransaction directly pass this base themselves, so it must match the I/O base of the
// simulated board.
constexpr uint16_t kBase = 0xEFA0;
// Read once before each completion poll, so counting reads here counts polls. The byte-done waits
// of a block write use it the other way round and write to it.
constexpr uint16_t kDelayPort = 0xED;
constexpr uint16_t kBlockPort = 0x406;

struct PortAccess {
    bool out;
    uint16_t port;
    uint32_t value;
    // Member-wise equality lets a case compare a whole recorded sequence with one EXPECT_EQ.
    bool operator==(const PortAccess&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PortAccess& a) {
    return os << (a.out ? "out " : "in  ") << std::hex << a.port << " = " << a.value;
}

// The controller's, the delay port's and port 0x406's accesses, in order.
std::vector<PortAccess> SmbusAccesses() {
    // The count and order checks mean nothing if events were lost, so this is verified on each
    // call. It is an EXPECT because the ASSERT macros work only in functions that return void.
    EXPECT_EQ(sim::board().trace().dropped(), 0u) << "the trace let events go: the sequence is incomplete";
    std::vector<PortAccess> out;
    for (const auto& e : sim::board().trace().events()) {
        if (e.kind != TraceKind::PortIn && e.kind != TraceKind::PortOut) continue;
        uint16_t port = uint16_t(e.address);
        // The window is half open: 0xEFA0 to 0xEFBF belong to the controller, 0xEFC0 does not.
        bool ours = (port >= kBase && port < kBase + 0x20) || port == kDelayPort || port == kBlockPort;
        if (ours) out.push_back({e.kind == TraceKind::PortOut, port, uint32_t(e.value)});
    }
    return out;
}

// In and Out take an offset from kBase, InPort and OutPort an absolute port. Out(0x04, 0x40)
// therefore stands for a write of 0x40 to 0xEFA4.
PortAccess In(uint8_t offset, uint32_t value) { return {false, uint16_t(kBase + offset), value}; }
PortAccess Out(uint8_t offset, uint32_t value) { return {true, uint16_t(kBase + offset), value}; }
PortAccess InPort(uint16_t port, uint32_t value) { return {false, port, value}; }
PortAccess OutPort(uint16_t port, uint32_t value) { return {true, port, value}; }

// Matches direction and port only; the value is ignored.
size_t Count(const std::vector<PortAccess>& a, bool out, uint16_t port) {
    return size_t(std::count_if(a.begin(), a.end(), [&](const PortAccess& x) { return x.out == out && x.port == port; }));
}

// Starts of cycles: (command, data 0 written before the start) per START.
struct CycleStart {
    uint8_t command;
    uint8_t data0;
    bool operator==(const CycleStart&) const = default;
};
// Replays the writes and keeps the latest command and data 0, as the registers do, then takes a
// snapshot when a control write carries the START bit. A control write of 0x14 only sets the
// protocol and adds nothing, while 0x54 adds an entry. If a cycle does not load data 0, its entry
// shows the value left by an earlier one, or 0.
std::vector<CycleStart> Starts(const std::vector<PortAccess>& a) {
    std::vector<CycleStart> out;
    uint8_t command = 0, data0 = 0;
    for (const PortAccess& x : a) {
        if (!x.out) continue;
        if (x.port == kBase + SmbusHost::kHstCmd) command = uint8_t(x.value);
        if (x.port == kBase + SmbusHost::kHstD0) data0 = uint8_t(x.value);
        if (x.port == kBase + SmbusHost::kHstCnt && (x.value & SmbusHost::kStart)) out.push_back({command, data0});
    }
    return out;
}

// A board for one case; the trace starts empty.
// A cycle that runs out its polling budgets makes some 0xA000 accesses.
constexpr size_t kTraceEvents = 1 << 17;

// The trace is cleared last, so nothing the set-up does can appear in a case's sequence. Anything
// a case changes through the ports after this call is recorded, unless it clears the trace again.
void Board(const nlohmann::json& changes = nlohmann::json::object()) {
    sim::resetBoard(changes);
    sim::board().trace().setCapacity(kTraceEvents);
    sim::board().trace().clear();
}

// With no busy reads the first completion poll already sees the result, which keeps exact
// sequences short and their indices fixed. The default board answers busy twice.
const nlohmann::json kNoBusyReads = {{"smbus", {{"busyStatusReads", 0}}}};

TEST(Smbus, WriteByteLoadsCommandAddressAndDataThenStarts) {
    Board(kNoBusyReads);
    EXPECT_EQ(SmbusWriteByte(0x20, 0x21, 0x3F), kSmbusOk);
    // The first status read claims the semaphore, so the next one shows 0x40. The clearing write
    // is 0xBF, all bits except 0x40, because writing that bit back would release the semaphore;
    // the very last write does just that. Address 0x20 is shifted left to make room for the
    // direction bit: 0x20 << 1 = 0x40 for a write. The protocol 0x08 is loaded first and then
    // repeated with START, 0x08 | 0x40 = 0x48. A final status of 0x42 is the semaphore bit plus
    // done, 0x02.
    const std::vector<PortAccess> expected = {
        In(0x00, 0x00),  // semaphore free: claimed
        In(0x00, 0x40), Out(0x00, 0xBF),
        Out(0x03, 0x21), Out(0x04, 0x40), Out(0x05, 0x3F),
        Out(0x02, 0x08), Out(0x02, 0x48),
        InPort(kDelayPort, 0xFF), In(0x00, 0x42),  // done at the first poll
        In(0x00, 0x42),                            // finish: done shows
        Out(0x00, 0xBF), In(0x0D, 0x00), Out(0x0D, 0x00), Out(0x00, 0x40),
    };
    EXPECT_EQ(SmbusAccesses(), expected);
    EXPECT_EQ(sim::board().vr().reg(0x21), 0x3F);
}

TEST(Smbus, ReadByteSendsTheReadAddressAndReturnsDataZero) {
    Board(kNoBusyReads);
    sim::board().vr().setReg(0x21, 0x8C);
    EXPECT_EQ(SmbusReadByte(0x20, 0x21), 0x8C);
    auto a = SmbusAccesses();
    // Guards the fixed indices below. A read loads no data 0 before the start, so its completion
    // poll sits at index 8, one earlier than in the write sequence.
    ASSERT_GE(a.size(), 10u);
    // The shifted address with the read bit set: (0x20 << 1) | 1 = 0x41.
    EXPECT_EQ(a[4], Out(0x04, 0x41));
    EXPECT_EQ(a[8], In(0x00, 0x42));
    EXPECT_EQ(a[9], In(0x05, 0x8C));  // data 0 after the done bit
    EXPECT_EQ(Count(a, true, kBlockPort), 0u);
}

TEST(Smbus, PollsUntilTheControllerReportsDone) {
    Board();  // two busy reads before the result
    EXPECT_EQ(SmbusReadByte(0x20, 0x1D), 0x40);
    auto a = SmbusAccesses();
    // Two busy polls and the one that sees done, each preceded by one delay read.
    EXPECT_EQ(Count(a, false, kDelayPort), 3u);
}

TEST(Smbus, WordsTravelLowByteFirst) {
    Board();
    EXPECT_EQ(SmbusWriteWord(0x10, 0x20, 0x1234), kSmbusOk);
    // This cycle addresses 0x10, the rail controller, not the regulator at 0x20. The low byte 0x34
    // lands in the named register and the high byte 0x12 in the next one; the read puts them
    // together again.
    EXPECT_EQ(sim::board().railController().reg(0x20), 0x34);
    EXPECT_EQ(sim::board().railController().reg(0x21), 0x12);
    EXPECT_EQ(SmbusReadWord(0x10, 0x20), 0x1234);
}

struct FailCase {
    const char* what;
    // Changes handed to Board; an empty object keeps the default board.
    nlohmann::json profile;
    // Empty when the failure comes from the address or the profile, so nothing has to be injected.
    std::optional<sim::SmbusFault> fault;
    uint8_t address;
};

class SmbusFailures : public ::testing::TestWithParam<FailCase> {};

// Every failed cycle gives 0x80000007, a read of 0, and leaves the register
// untouched.
TEST_P(SmbusFailures, FailedCyclesGive0x80000007AndReadsOfZero) {
    const FailCase& c = GetParam();
    Board(c.profile);
    // A known value that differs from the 0x12 written below, so a write that got through would
    // show.
    sim::board().vr().setReg(0x14, 0x77);
    // Two faults, one for the write and one for the plain read that follow. The status read needs
    // its own, which is armed just before it; a wrong count here would let one of the three cycles
    // succeed.
    if (c.fault) sim::board().faults().failSmbusCycles(*c.fault, 2);
    EXPECT_EQ(SmbusWriteByte(c.address, 0x14, 0x12), kSmbusFailed) << c.what;
    EXPECT_EQ(SmbusReadByte(c.address, 0x14), 0) << c.what;
    // Neither 0 nor the register's 0x77, so the check for 0 proves that the failed read stored it.
    uint8_t v = 0xEE;
    if (c.fault) sim::board().faults().failSmbusCycles(*c.fault, 1);
    EXPECT_EQ(SmbusReadByteStatus(c.address, 0x14, &v), kSmbusFailed) << c.what;
    EXPECT_EQ(v, 0) << c.what;
    EXPECT_EQ(sim::board().vr().reg(0x14), 0x77) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmbusFailures,
    ::testing::Values(FailCase{"NAK", nlohmann::json::object(), sim::SmbusFault::Nak, 0x20},
                      FailCase{"no device at the address", nlohmann::json::object(), std::nullopt, 0x21},
                      FailCase{"regulator absent", {{"smbus", {{"vr", {{"present", false}}}}}}, std::nullopt, 0x20},
                      FailCase{"bus error", nlohmann::json::object(), sim::SmbusFault::BusError, 0x20},
                      FailCase{"failed", nlohmann::json::object(), sim::SmbusFault::Failed, 0x20}));

TEST(Smbus, ANakReportsDeviceErrorWithDone) {
    Board(kNoBusyReads);
    sim::board().faults().failSmbusCycles(sim::SmbusFault::Nak, 1);
    EXPECT_EQ(SmbusReadByte(0x20, 0x14), 0);
    auto a = SmbusAccesses();
    // The completion poll saw DEV_ERR and no data was read.
    EXPECT_EQ(Count(a, false, uint16_t(kBase + SmbusHost::kHstD0)), 0u);
}

TEST(Smbus, BlockWriteOf70BytesGoesIn31_31_8ByteChunks) {
    Board();
    std::vector<uint8_t> data(70);
    // Distinct values from 0x80 to 0xC5 make a byte that lands in the wrong register visible.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x80 + i);
    EXPECT_EQ(SmbusWriteBlock(0x20, 0x10, uint32_t(data.size()), data.data()), kSmbusOk);
    auto a = SmbusAccesses();
    // 70 = 31 + 31 + 8. The command advances by what was sent: 0x10, 0x10 + 31 = 0x2F, 0x2F + 31 =
    // 0x4E. Data 0 carries the byte count of each chunk.
    EXPECT_EQ(Starts(a), (std::vector<CycleStart>{{0x10, 31}, {0x2F, 31}, {0x4E, 8}}));
    // Each chunk: protocol, then port 0x406 = 2, then the start.
    size_t starts = 0;
    // Starts at 2 because each match looks two accesses back. 0x54 is the block protocol 0x14 with
    // START added.
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == Out(0x02, 0x54)) {
            ++starts;
            EXPECT_EQ(a[i - 1], OutPort(kBlockPort, 2));
            EXPECT_EQ(a[i - 2], Out(0x02, 0x14));
        }
    }
    // Without this count the loop would also pass if it never found a start.
    EXPECT_EQ(starts, 3u);
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(sim::board().vr().reg(uint8_t(0x10 + i)), data[i]) << i;
}

TEST(Smbus, BlockReadOf70BytesReadsWhatTheDeviceHolds) {
    Board();
    // The XOR gives each of the 256 registers a different value, so an offset error between chunks
    // cannot go unnoticed.
    for (int r = 0; r < 256; ++r) sim::board().vr().setReg(uint8_t(r), uint8_t(r ^ 0x5A));
    // Two bytes longer than the request; the 0xCC tail shows whether the last chunk writes past
    // byte 70.
    std::vector<uint8_t> buffer(72, 0xCC);
    EXPECT_EQ(SmbusReadBlock(0x20, 0x40, 70, buffer.data()), kSmbusOk);
    for (size_t i = 0; i < 70; ++i) EXPECT_EQ(buffer[i], uint8_t((0x40 + i) ^ 0x5A)) << i;
    EXPECT_EQ(buffer[70], 0xCC);
    EXPECT_EQ(buffer[71], 0xCC);
    // The regulator announces 32 bytes; each chunk takes the 31 it asked for.
    auto starts = Starts(SmbusAccesses());
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0].command, 0x40);
    EXPECT_EQ(starts[1].command, 0x40 + 31);
    EXPECT_EQ(starts[2].command, 0x40 + 62);
}

TEST(Smbus, ACountOf40Moves32Bytes) {
    Board();
    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
    // The count goes in and comes back: 40 is cut to 32 and the caller reads 32 afterwards. Unlike
    // SmbusWriteBlock, SmbusTransaction runs a single cycle and does not split the rest into
    // another chunk.
    uint32_t count = 40;
    EXPECT_EQ(SmbusTransaction(kBase, 0x20, 0x60, SMBUS_WRITE_BLOCK, 0, &count, data.data()), kSmbusOk);
    EXPECT_EQ(count, 32u);
    EXPECT_EQ(Starts(SmbusAccesses()), (std::vector<CycleStart>{{0x60, 32}}));
    // data[31] = 32 is the last byte moved; the register after it still holds 0, so byte 33 was
    // not sent.
    EXPECT_EQ(sim::board().vr().reg(0x60 + 31), 32);
    EXPECT_EQ(sim::board().vr().reg(0x60 + 32), 0);
}

TEST(Smbus, AnOverLongBlockReadStopsAtTheBufferAndEndsWithLastByte) {
    Board({{"smbus", {{"vr", {{"blockReadLength", 40}}}}}});
    for (int r = 0; r < 64; ++r) sim::board().vr().setReg(uint8_t(r), uint8_t(r + 1));
    std::vector<uint8_t> buffer(40, 0xCC);
    uint32_t count = 40;
    EXPECT_EQ(SmbusTransaction(kBase, 0x20, 0x00, SMBUS_READ_BLOCK, 0, &count, buffer.data()), kSmbusOk);
    EXPECT_EQ(count, 32u);  // what moved, not the 40 the device announced
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(buffer[i], i + 1) << i;
    for (size_t i = 32; i < 40; ++i) EXPECT_EQ(buffer[i], 0xCC) << i;
    auto a = SmbusAccesses();
    // The reads stop at 32 even though the device has 40 to give, so the surplus is never fetched
    // and thrown away.
    EXPECT_EQ(Count(a, false, uint16_t(kBase + SmbusHost::kBlockDb)), 32u);
    EXPECT_EQ(Count(a, true, uint16_t(kBase + SmbusHost::kHstCnt)), 3u);  // protocol, start, last byte
    // The device still had bytes to send, so the cycle ends only because the last-byte write told
    // the controller to stop.
    EXPECT_EQ(sim::board().smbus()->status() & SmbusHost::kHostBusy, 0);
}

TEST(Smbus, AChunkOfZeroBytesFailsTheTransfer) {
    Board({{"smbus", {{"vr", {{"blockReadLength", 0}}}}}});
    std::vector<uint8_t> buffer(10, 0xCC);
    EXPECT_EQ(SmbusReadBlock(0x20, 0x00, 10, buffer.data()), kSmbusFailed);
    // A chunk that moves nothing cannot advance the transfer, so it ends after one start instead
    // of asking for the same register again.
    EXPECT_EQ(Starts(SmbusAccesses()).size(), 1u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(10, 0xCC));
}

TEST(Smbus, AFailedChunkEndsTheTransferWithItsStatus) {
    Board();
    // One bus error for address 0x20, raised after 5 block bytes, so it strikes in the middle of
    // the first 31-byte chunk.
    sim::board().faults().failSmbusCycles(sim::SmbusFault::BusError, 1, 0x20, 5);
    std::vector<uint8_t> data(70, 0x42);
    EXPECT_EQ(SmbusWriteBlock(0x20, 0x10, 70, data.data()), kSmbusFailed);
    // The remaining 31 and 8 bytes are not attempted once a chunk has failed.
    EXPECT_EQ(sim::board().smbus()->cyclesTo(0x20), 1u);
}

TEST(Smbus, ZeroCountAndUnknownTypesTouchNoPort) {
    Board();
    uint8_t data[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(SmbusTransaction(kBase, 0x20, 0, SMBUS_WRITE_BLOCK, 0, &count, data), kSmbusBadCount);
    // 0x100 & 0xFF = 0, so this is refused like a plain zero.
    count = 0x100;  // only the low 8 bits count
    EXPECT_EQ(SmbusTransaction(kBase, 0x20, 0, SMBUS_READ_BYTE, 0, &count, data), kSmbusBadCount);
    count = 1;
    EXPECT_EQ(SmbusTransaction(kBase, 0x20, 0, 2, 0, &count, data), kSmbusBadType);
    EXPECT_EQ(SmbusTransaction(kBase, 0x20, 0, 10, 0, &count, data), kSmbusBadType);
    EXPECT_EQ(SmbusReadBlock(0x20, 0, 0, data), kSmbusBadCount);
    // The arguments are checked before the semaphore is claimed; a refused call has nothing to
    // release.
    EXPECT_TRUE(SmbusAccesses().empty());
}

TEST(Smbus, SendByteGoesOutAsTheCommand) {
    Board();
    uint8_t data[1] = {0x21};
    uint32_t count = 1;
    // The register argument 0x99 is not used for this type: the data byte 0x21 goes into the
    // command register. The start is then 0x04 | 0x40 = 0x44.
    EXPECT_EQ(SmbusTransaction(kBase, 0x10, 0x99, SMBUS_SEND_BYTE, 0, &count, data), kSmbusOk);
    auto a = SmbusAccesses();
    EXPECT_NE(std::find(a.begin(), a.end(), Out(0x03, 0x21)), a.end());
    EXPECT_NE(std::find(a.begin(), a.end(), Out(0x02, 0x44)), a.end());
}

TEST(Smbus, PacketErrorCheckingSetsAndClearsTheAuxiliaryBit) {
    Board();
    uint8_t data[1] = {0x5};
    uint32_t count = 1;
    EXPECT_EQ(SmbusTransaction(kBase, 0x20, 0x30, SMBUS_WRITE_BYTE, 1, &count, data), kSmbusOk);
    auto a = SmbusAccesses();
    EXPECT_NE(std::find(a.begin(), a.end(), Out(0x0D, 0x01)), a.end());
    // Error checking adds 0x80 to the control value: 0x80 | 0x08 = 0x88 for the protocol, then
    // 0xC8 with START. Bit 0 of the auxiliary register goes on for the cycle and is off again
    // afterwards.
    EXPECT_NE(std::find(a.begin(), a.end(), Out(0x02, 0x88)), a.end());
    EXPECT_NE(std::find(a.begin(), a.end(), Out(0x02, 0xC8)), a.end());
    EXPECT_EQ(sim::board().smbus()->auxControl() & 1, 0);
}

// What every cycle leaves behind, whatever happened to it.
struct EndCase {
    const char* what;
    std::optional<sim::SmbusFault> fault;
    // Block bytes that pass before the fault strikes; unused when no fault is given.
    unsigned afterBytes;
    bool block;
};

class SmbusCleanup : public ::testing::TestWithParam<EndCase> {};

TEST_P(SmbusCleanup, EveryCycleEndsClearedWithAuxOffAndTheSemaphoreFree) {
    const EndCase& c = GetParam();
    Board();
    // Sets bits 0 and 1 together, so the case can tell clearing bit 0 from writing the whole
    // register to zero: 0x03 must become 0x02. The trace is cleared after this write to keep it
    // out of the sequence.
    SetPortVal(kBase + SmbusHost::kAuxCtl, 0x03, 1);  // PEC append left on by someone
    if (c.fault) sim::board().faults().failSmbusCycles(*c.fault, 1, 0x20, c.afterBytes);
    sim::board().trace().clear();
    std::vector<uint8_t> data(8, 0x11);
    // The results are ignored because some cases succeed and others fail; only the state left
    // behind matters.
    if (c.block)
        SmbusWriteBlock(0x20, 0x70, uint32_t(data.size()), data.data());
    else
        SmbusWriteByte(0x20, 0x70, 0x11);
    auto a = SmbusAccesses();
    // The four closing accesses are indexed from the end, which needs at least four entries.
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[a.size() - 4], Out(0x00, 0xBF)) << c.what;
    EXPECT_EQ(a[a.size() - 3].port, kBase + SmbusHost::kAuxCtl) << c.what;
    EXPECT_EQ(a[a.size() - 2], Out(0x0D, 0x02)) << c.what;  // bit 0 off, E32B kept
    EXPECT_EQ(a[a.size() - 1], Out(0x00, 0x40)) << c.what;
    sim::SmbusHost& host = *sim::board().smbus();
    // 0xBE leaves out bit 0, busy, and bit 6, the semaphore, which has its own check below.
    EXPECT_EQ(host.status() & 0xBE, 0) << c.what;
    EXPECT_EQ(host.auxControl() & 1, 0) << c.what;
    EXPECT_FALSE(host.semaphoreHeld()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, SmbusCleanup,
                         ::testing::Values(EndCase{"byte write", std::nullopt, 0, false},
                                           EndCase{"NAK", sim::SmbusFault::Nak, 0, false},
                                           EndCase{"block write", std::nullopt, 0, true},
                                           EndCase{"bus error after 3 block bytes", sim::SmbusFault::BusError, 3,
                                                   true},
                                           EndCase{"no completion", sim::SmbusFault::NoCompletion, 0, false}));

TEST(Smbus, ACycleThatNeverCompletesRunsOutItsPollingBudgets) {
    Board();
    sim::board().faults().failSmbusCycles(sim::SmbusFault::NoCompletion, 1);
    EXPECT_EQ(SmbusWriteByte(0x20, 0x14, 0x01), kSmbusFailed);
    auto a = SmbusAccesses();
    // One delay read per completion poll, 0x6000 = 24576 in all. Together with the 2 + 24576 +
    // 16383 = 40961 status reads that makes 65537 events before a single write is counted, just
    // over 1 << 16, so the trace needs the larger capacity set in Board.
    EXPECT_EQ(Count(a, false, kDelayPort), 0x6000u);
    // Claim and once more, the completion wait, the finish reads.
    EXPECT_EQ(Count(a, false, kBase), 2u + 0x6000u + 0x3FFFu);
    // 0xBF is what the register held from the start and has nothing to do with the status clearing
    // value; the 0x01 never arrived.
    EXPECT_EQ(sim::board().vr().reg(0x14), 0xBF);
}

TEST(Smbus, ABlockByteThatNeverComesRunsOutTheByteDoneBudget) {
    Board(kNoBusyReads);
    // The controller goes silent after two of the five bytes.
    sim::board().faults().failSmbusCycles(sim::SmbusFault::NoCompletion, 1, 0x20, 2);
    std::vector<uint8_t> data(5, 0x11);
    EXPECT_EQ(SmbusWriteBlock(0x20, 0x70, 5, data.data()), kSmbusFailed);
    auto a = SmbusAccesses();
    // Byte-done polls write what they read to the delay port.
    EXPECT_EQ(Count(a, true, kDelayPort), 2u + 0x6000u);
}

TEST(Smbus, ASemaphoreHeldElsewhereDelaysTheCycleByAtMost1000Reads) {
    Board();
    // Nobody gives this semaphore back, so the wait has to run to its limit. The cycle then goes
    // ahead regardless and its closing write frees the semaphore, as the last check shows.
    sim::board().smbus()->takeSemaphore();
    uint64_t before = sim::board().clock().now_ms();
    EXPECT_EQ(SmbusWriteByte(0x20, 0x14, 0x90), kSmbusOk);
    EXPECT_GE(sim::board().clock().now_ms() - before, 1000u);
    auto a = SmbusAccesses();
    // The first status clear marks the end of the claim phase; counting only up to it keeps the
    // completion polls out. The 1001 reads are the 1000 of the wait and the one extra read that
    // precedes the clear.
    auto clear = std::find(a.begin(), a.end(), Out(0x00, 0xBF));
    EXPECT_EQ(std::count_if(a.begin(), clear, [](const PortAccess& x) { return !x.out && x.port == kBase; }), 1001);
    EXPECT_EQ(sim::board().vr().reg(0x14), 0x90);
    EXPECT_FALSE(sim::board().smbus()->semaphoreHeld());
}

// A board whose SMBus function has no I/O base: the plug-in's regulator
// items touch no port of the controller.
TEST(Smbus, NoBaseMeansNoPortAccess) {
    PluginProcess plugin(nlohmann::json{{"smbus", {{"ioBase", 0}}}});
    ItemInfo info = plugin.info(0x03020027);
    EXPECT_TRUE(info.flags & ITEM_FLAG_DISABLED);
    EXPECT_EQ(plugin.get(0x03020027).status, STATUS_FAILED);
    EXPECT_EQ(plugin.set(0x0302001B, 41, OPERATION_IMMEDIATE).status, STATUS_FAILED);
    // The trace is not cleared after the process is created in this case, so the info, get and set
    // calls above are all covered.
    auto a = SmbusAccesses();
    EXPECT_EQ(Count(a, true, kDelayPort) + Count(a, false, kDelayPort) + Count(a, true, kBlockPort), 0u);
    EXPECT_TRUE(a.empty());
}

}  // namespace
