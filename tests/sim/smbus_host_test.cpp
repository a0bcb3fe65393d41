// The SMBus host controller and the two regulator controllers on its bus,
// driven through the controller's ports as a driver does: the semaphore,
// byte, word and block cycles with their handshakes, errors and faults, and
// the rail voltages the register writes set.
#include <gtest/gtest.h>

#include <vector>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using sim::SmbusHost;

// The tests reach the controller through this fixed base, so it must match the I/O base the
// default profile programs; the BAR test below checks that the two agree.
constexpr uint16_t kBase = 0xEFA0;

// A status read is not passive: it takes the semaphore when it is free, and it uses up one of the
// busy reads of a running cycle. An extra in8 of host status can therefore change what a test sees
// next.
uint8_t in8(uint8_t offset) { return uint8_t(simtest::portIn(uint16_t(kBase + offset), 1)); }
void out8(uint8_t offset, uint8_t value) { SetPortVal(uint16_t(kBase + offset), value, 1); }

// Reads host status until one of `bits` shows (at most `limit` reads);
// returns the last value and how many reads it took.
std::pair<uint8_t, unsigned> poll(uint8_t bits, unsigned limit = 50) {
    uint8_t s = 0;
    // Counting starts at 1, so a bit that shows at once gives a count of 1.
    for (unsigned i = 1; i <= limit; ++i) {
        s = in8(SmbusHost::kHstSts);
        if (s & bits) return {s, i};
    }
    // A timeout returns the same count as a hit on the last allowed read, so callers must check
    // the bits and not the count to tell them apart.
    return {s, limit};
}

// The bits that end a cycle, well or badly. Byte-done is left out because it marks a step inside a
// block, so the block tests add it to the mask themselves.
constexpr uint8_t kDone = SmbusHost::kIntr | SmbusHost::kDevErr | SmbusHost::kBusErr | SmbusHost::kFailed;

// Loads a cycle and starts it.
void startCycle(uint8_t address, bool read, uint8_t command, uint8_t protocol) {
    // Status bits are cleared by writing ones. 0xBF covers each bit except the semaphore, so a
    // result left by an earlier cycle cannot satisfy the next poll, and a held semaphore stays
    // held.
    out8(SmbusHost::kHstSts, 0xBF);
    out8(SmbusHost::kHstCmd, command);
    // The 7-bit address sits above the direction bit: 0x20 becomes 0x40 for a write and 0x41 for a
    // read.
    out8(SmbusHost::kXmitSlva, uint8_t(address << 1 | (read ? 1 : 0)));
    out8(SmbusHost::kHstCnt, protocol);
    // The cycle begins with this write, so callers must load the data registers, and the first
    // block byte, before they call startCycle.
    out8(SmbusHost::kHstCnt, protocol | SmbusHost::kStart);
}

class SmbusHostTest : public ::testing::Test {
protected:
    // A new board for each test keeps registers, a taken semaphore or a pending fault from
    // reaching the next one.
    void SetUp() override { sim::resetBoard(); }
    sim::Board& board() { return sim::board(); }
};

// The function decodes 0x20 ports, 0xEFA0 to 0xEFBF: offset 0x1F is the last that belongs to it
// and 0x20 is already free.
TEST_F(SmbusHostTest, BarOfTheSmbusFunctionNamesTheDecodedPorts) {
    ASSERT_NE(board().smbus(), nullptr);
    EXPECT_EQ(board().smbus()->base(), kBase);
    EXPECT_EQ(board().ports().deviceAt(kBase), board().smbus());
    EXPECT_EQ(board().ports().deviceAt(kBase + 0x1F), board().smbus());
    EXPECT_EQ(board().ports().deviceAt(kBase + 0x20), nullptr);
}

TEST(SmbusHostProfile, UnprogrammedBarDecodesNothing) {
    sim::resetBoard({{"smbus", {{"ioBase", 0}}}});
    EXPECT_EQ(sim::board().smbus(), nullptr);
    EXPECT_EQ(simtest::portIn(kBase, 1), 0xFFu);
    EXPECT_EQ(sim::board().pci().find({0, 31, 4})->read32(0x20), 1u);  // I/O space indicator only
}

// 256 is one past the largest byte, while register 0x15 is refused even with a value that fits.
// The last profile shows that a hex string is accepted as well as a number.
TEST(SmbusHostProfile, RegisterValuesAreBytes) {
    EXPECT_THROW(sim::resetBoard({{"smbus", {{"vr", {{"registers", {{"0x14", 256}}}}}}}}), sim::ProfileError);
    EXPECT_THROW(sim::resetBoard({{"smbus", {{"vr", {{"registers", {{"0x15", 1}}}}}}}}), sim::ProfileError);
    EXPECT_THROW(sim::resetBoard({{"pchGpio", {{"pads", {{"0x08000014", {{"level", 2}}}}}}}}), sim::ProfileError);
    sim::resetBoard({{"smbus", {{"vr", {{"registers", {{"0x14", "0x8C"}}}}}}}});
    EXPECT_EQ(sim::board().vr().reg(0x14), 0x8C);
}

TEST_F(SmbusHostTest, InUseSemaphoreReadsZeroOnceUntilCleared) {
    // This read finds the semaphore free and takes it in the same access, which is why the
    // identical read after it sees the bit set.
    EXPECT_EQ(in8(SmbusHost::kHstSts) & SmbusHost::kInUse, 0);
    EXPECT_EQ(in8(SmbusHost::kHstSts) & SmbusHost::kInUse, SmbusHost::kInUse);
    out8(SmbusHost::kHstSts, 0xBF);  // every other bit: the semaphore stays
    EXPECT_TRUE(board().smbus()->semaphoreHeld());
    out8(SmbusHost::kHstSts, SmbusHost::kInUse);
    EXPECT_FALSE(board().smbus()->semaphoreHeld());
    EXPECT_EQ(in8(SmbusHost::kHstSts) & SmbusHost::kInUse, 0);

    // Releases the semaphore that the read just above took, so that takeSemaphore starts from a
    // free one.
    out8(SmbusHost::kHstSts, SmbusHost::kInUse);
    board().smbus()->takeSemaphore();  // the firmware got there first
    EXPECT_EQ(in8(SmbusHost::kHstSts) & SmbusHost::kInUse, SmbusHost::kInUse);
}

TEST_F(SmbusHostTest, ByteDataWriteReachesTheRegulatorAfterTheBusyReads) {
    out8(SmbusHost::kHstD0, 0x3F);
    startCycle(0x20, false, 0x21, SmbusHost::kByteData);
    auto [s, reads] = poll(kDone);
    // The first poll read took the semaphore, so the later reads carry its bit too; it is masked
    // out to compare the rest of the status exactly.
    EXPECT_EQ(s & ~SmbusHost::kInUse, SmbusHost::kIntr);
    EXPECT_EQ(reads, 3u);  // two busy reads (the default profile), then done
    EXPECT_EQ(board().vr().reg(0x21), 0x3F);
    out8(SmbusHost::kHstSts, SmbusHost::kIntr);
    EXPECT_EQ(in8(SmbusHost::kHstSts) & kDone, 0);
}

TEST(SmbusHostTiming, BusyStatusReadsComeFromTheProfile) {
    sim::resetBoard({{"smbus", {{"busyStatusReads", 0}}}});
    startCycle(0x20, true, 0x1D, SmbusHost::kByteData);
    // With no busy reads configured, the very first status read must already show completion and
    // no busy bit.
    uint8_t s = in8(SmbusHost::kHstSts);
    EXPECT_EQ(s & (SmbusHost::kIntr | SmbusHost::kHostBusy), SmbusHost::kIntr);
    EXPECT_EQ(in8(SmbusHost::kHstD0), 0x40);  // regulator mode 1 from the profile
}

TEST_F(SmbusHostTest, ByteWordAndSendReceiveCycles) {
    // Word write: data 0 low, data 1 high, at command and command + 1.
    out8(SmbusHost::kHstD0, 0x34);
    out8(SmbusHost::kHstD1, 0x12);
    startCycle(0x10, false, 0x20, SmbusHost::kWordData);
    EXPECT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr);
    EXPECT_EQ(board().railController().reg(0x20), 0x34);
    EXPECT_EQ(board().railController().reg(0x21), 0x12);

    // Emptying both data registers proves that the values read back come from the device and are
    // not left over from the write.
    out8(SmbusHost::kHstD0, 0);
    out8(SmbusHost::kHstD1, 0);
    startCycle(0x10, true, 0x20, SmbusHost::kWordData);
    EXPECT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr);
    EXPECT_EQ(in8(SmbusHost::kHstD0), 0x34);
    EXPECT_EQ(in8(SmbusHost::kHstD1), 0x12);

    // Send byte sets the register pointer (the byte goes in HST_CMD);
    // receive byte reads the register it points at.
    startCycle(0x10, false, 0x21, SmbusHost::kByte);
    EXPECT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr);
    startCycle(0x10, true, 0, SmbusHost::kByte);
    EXPECT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr);
    // 0x12 is the high byte of the word written above, which landed in register 0x21. The receive
    // cycle passed command 0, so the address came from the pointer alone.
    EXPECT_EQ(in8(SmbusHost::kHstD0), 0x12);
}

TEST_F(SmbusHostTest, ReadOnlyIdentityKeepsItsValue) {
    out8(SmbusHost::kHstD0, 0x00);
    startCycle(0x20, false, 0x00, SmbusHost::kByteData);
    // The device accepts the write and the cycle ends normally; a driver gets no error from
    // writing the identity register.
    EXPECT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr);
    startCycle(0x20, true, 0x00, SmbusHost::kByteData);
    poll(kDone);
    EXPECT_EQ(in8(SmbusHost::kHstD0), sim::VrController::kDeviceId);
}

struct ErrorCase {
    const char* what;
    nlohmann::json profile;
    // Empty when the profile or the address alone causes the error.
    std::optional<sim::SmbusFault> fault;
    uint8_t address;
    uint8_t expected;
};

class SmbusErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SmbusErrors, ACycleThatGoesWrongSetsTheControllersErrorBitAndWritesNothing) {
    const ErrorCase& c = GetParam();
    sim::resetBoard(c.profile);
    // Limited to one cycle at address 0x20, so the retry below meets a working device.
    if (c.fault) sim::board().faults().failSmbusCycles(*c.fault, 1, 0x20);
    out8(SmbusHost::kHstD0, 0x55);
    startCycle(c.address, false, 0x14, SmbusHost::kByteData);
    EXPECT_EQ(poll(kDone).first & kDone, c.expected) << c.what;
    EXPECT_EQ(sim::board().vr().reg(0x14), 0xBF) << c.what;
    // The fault was for one cycle: the next one goes through.
    if (c.fault) {
        // Data 0 is not loaded again: the retry relies on the 0x55 that survives the failed cycle.
        startCycle(0x20, false, 0x14, SmbusHost::kByteData);
        EXPECT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr) << c.what;
        EXPECT_EQ(sim::board().vr().reg(0x14), 0x55) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmbusErrors,
    ::testing::Values(
        ErrorCase{"nothing at the address", nlohmann::json::object(), std::nullopt, 0x33, SmbusHost::kDevErr},
        ErrorCase{"regulator absent", {{"smbus", {{"vr", {{"present", false}}}}}}, std::nullopt, 0x20,
                  SmbusHost::kDevErr},
        ErrorCase{"device NAKs", nlohmann::json::object(), sim::SmbusFault::Nak, 0x20, SmbusHost::kDevErr},
        ErrorCase{"bus collision", nlohmann::json::object(), sim::SmbusFault::BusError, 0x20, SmbusHost::kBusErr},
        ErrorCase{"cycle failed", nlohmann::json::object(), sim::SmbusFault::Failed, 0x20, SmbusHost::kFailed}));

TEST_F(SmbusHostTest, ACycleThatNeverCompletesStaysBusyUntilKilled) {
    board().faults().failSmbusCycles(sim::SmbusFault::NoCompletion, 1);
    startCycle(0x20, true, 0x1D, SmbusHost::kByteData);
    // 500 reads is far beyond the two busy reads of a normal cycle, so a slow completion cannot
    // pass for a missing one.
    auto [s, reads] = poll(kDone | SmbusHost::kByteDone, 500);
    EXPECT_EQ(reads, 500u);
    EXPECT_EQ(s & (kDone | SmbusHost::kHostBusy), SmbusHost::kHostBusy);
    // Kill ends the stuck cycle: busy drops and the failed bit is the only result shown.
    out8(SmbusHost::kHstCnt, SmbusHost::kKill);
    EXPECT_EQ(in8(SmbusHost::kHstSts) & (kDone | SmbusHost::kHostBusy), SmbusHost::kFailed);
}

TEST_F(SmbusHostTest, BlockWriteMovesOneByteForEveryByteDoneCleared) {
    const std::vector<uint8_t> bytes = {0x11, 0x22, 0x33};
    out8(SmbusHost::kHstD0, uint8_t(bytes.size()));
    // The first byte must be in place before the start; only the later ones are fed from the loop.
    out8(SmbusHost::kBlockDb, bytes[0]);
    startCycle(0x10, false, 0x40, SmbusHost::kBlock);
    for (size_t i = 1; i <= bytes.size(); ++i) {
        uint8_t s = poll(kDone | SmbusHost::kByteDone).first;
        ASSERT_EQ(s & (kDone | SmbusHost::kByteDone), SmbusHost::kByteDone) << "byte " << i;
        if (i < bytes.size()) out8(SmbusHost::kBlockDb, bytes[i]);
        // Nothing reaches the device before the last byte has gone out.
        EXPECT_EQ(board().railController().reg(0x40), 0) << "byte " << i;
        // Clearing byte-done lets the controller move on, so the next byte has to be loaded first.
        // For three bytes, passes 1 and 2 load 0x22 and 0x33, and the clear in pass 3 loads
        // nothing and completes the block.
        out8(SmbusHost::kHstSts, SmbusHost::kByteDone);
    }
    EXPECT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr);
    for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(board().railController().reg(uint8_t(0x40 + i)), bytes[i]);
}

TEST_F(SmbusHostTest, BlockReadAnnouncesTheDevicesCountAndStopsAtLastByte) {
    for (uint8_t i = 0; i < 16; ++i) board().railController().setReg(uint8_t(0x30 + i), uint8_t(0xA0 + i));
    startCycle(0x10, true, 0x30, SmbusHost::kBlock);
    ASSERT_EQ(poll(kDone | SmbusHost::kByteDone).first & (kDone | SmbusHost::kByteDone), SmbusHost::kByteDone);
    EXPECT_EQ(in8(SmbusHost::kHstD0), 16);  // the rail controller's block length
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; ++i) {
        // Byte-done stays set until it is cleared, so the first pass sees the same event as the
        // check above and no byte is lost.
        ASSERT_EQ(poll(kDone | SmbusHost::kByteDone).first & (kDone | SmbusHost::kByteDone), SmbusHost::kByteDone);
        got.push_back(in8(SmbusHost::kBlockDb));
        // Last-byte is set while the third byte is still unacknowledged. Clearing byte-done then
        // ends the cycle with three of the sixteen bytes read.
        if (i == 2) out8(SmbusHost::kHstCnt, SmbusHost::kLastByte | SmbusHost::kBlock);
        out8(SmbusHost::kHstSts, SmbusHost::kByteDone);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2}));
    uint8_t s = poll(kDone | SmbusHost::kByteDone).first;
    EXPECT_EQ(s & (kDone | SmbusHost::kByteDone), SmbusHost::kIntr);
}

TEST_F(SmbusHostTest, ABlockFaultAfterSomeBytesReplacesTheNextByteDone) {
    board().faults().failSmbusCycles(sim::SmbusFault::BusError, 1, 0x10, 2);
    out8(SmbusHost::kHstD0, 4);
    out8(SmbusHost::kBlockDb, 1);
    startCycle(0x10, false, 0x50, SmbusHost::kBlock);
    uint8_t seen = 0;
    // Four passes match the block length: without the fault each would see byte-done, and the
    // check after the loop would fail.
    for (int i = 0; i < 4; ++i) {
        seen = poll(kDone | SmbusHost::kByteDone).first;
        if (!(seen & SmbusHost::kByteDone)) break;
        out8(SmbusHost::kBlockDb, uint8_t(2 + i));
        out8(SmbusHost::kHstSts, SmbusHost::kByteDone);
    }
    EXPECT_EQ(seen & (kDone | SmbusHost::kByteDone), SmbusHost::kBusErr);
    EXPECT_EQ(board().railController().reg(0x50), 0);  // the block never completed
}

struct RailCase {
    const char* what;
    uint8_t address;
    // Register and value pairs, written in order; an empty list checks the rail's default.
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    const char* rail;
    int32_t millivolts;
};

class RailVoltages : public ::testing::TestWithParam<RailCase> {};

TEST_P(RailVoltages, RegisterWritesSetTheRailsTheBoardReports) {
    const RailCase& c = GetParam();
    sim::resetBoard();
    for (auto [reg, value] : c.writes) {
        out8(SmbusHost::kHstD0, value);
        startCycle(c.address, false, reg, SmbusHost::kByteData);
        ASSERT_EQ(poll(kDone).first & kDone, SmbusHost::kIntr) << c.what;
    }
    EXPECT_EQ(sim::board().rails().millivolts(c.rail), c.millivolts) << c.what;
}

// VID codes count 5 mV steps from 250 mV at code 1: 0x8C is 140, so 250 + 139 * 5 = 945 mV.
// Regulator offsets are signed bytes, 0xFB being -5 steps, or 1200 - 25 = 1175. The graphics case
// adds both: 0xAB gives 1100 and 4 steps give 1120. The rail controller instead uses bit 7 for
// down and the low bits as the count, so 0x85 takes 5 steps of 5 mV off 1200, and 0x86 takes 6
// steps of 10 mV off 1800.
INSTANTIATE_TEST_SUITE_P(
    Cases, RailVoltages,
    ::testing::Values(
        RailCase{"core follows the processor's request", 0x20, {}, "vcore", 1200},
        RailCase{"graphics follows the processor's request", 0x20, {}, "vgfx", 1100},
        RailCase{"core VID override 0x8C", 0x20, {{0x14, 0x8C}, {0x1D, 0x50}}, "vcore", 945},
        RailCase{"VID code 0 turns the output off", 0x20, {{0x14, 0x00}, {0x1D, 0x50}}, "vcore", 0},
        RailCase{"core offset -5 steps", 0x20, {{0x07, 0xFB}, {0x1E, 0x20}}, "vcore", 1175},
        RailCase{"offset without its enable bit", 0x20, {{0x07, 0x10}}, "vcore", 1200},
        RailCase{"graphics override and offset", 0x20, {{0x32, 0xAB}, {0x39, 0x10}, {0x2B, 0x04}, {0x3A, 0x20}},
                 "vgfx", 1120},
        RailCase{"DRAM 5 steps down", 0x10, {{0x03, 0x85}}, "vdram", 1175},
        RailCase{"DRAM 10 steps up", 0x10, {{0x03, 0x0A}}, "vdram", 1250},
        RailCase{"CPU input default", 0x10, {}, "vccin", 1800},
        RailCase{"CPU input 6 steps down", 0x10, {{0x01, 0x86}}, "vccin", 1740},
        RailCase{"PLL termination 3 steps up", 0x10, {{0x02, 0x03}}, "vccpll", 1080}));

}  // namespace
