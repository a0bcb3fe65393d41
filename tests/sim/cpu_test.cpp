// The board's processor as the driver sees it: ratio and platform MSRs with
// their access rules, CPUID leaf 6, the overclocking mailbox in MSR 0x150
// (per-domain commands, completion codes, busy and unstable replies from
// the fault plan) and the graphics ratio bytes in MCHBAR.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using nlohmann::json;

// Drives a simulated processor through register reads and writes and compares the results with
// both literal register values and the model's own state. Tests share the global board behind
// sim::board(), so they rebuild it with resetBoard, optionally with profile overrides, before
// touching it. Mailbox traffic is packed by Command, started by WriteMsr and unpacked by Execute.
// Tests that inject a fault poll with Msr directly, because the number of reads is part of what
// they check. Graphics ratio bytes take a separate path, through mapped physical pages.
constexpr uint32_t kPlatformInfo = 0xCE, kFlexRatio = 0x194, kMiscEnable = 0x1A0, kTurboLimits = 0x1AD,
                   kECoreLimits = 0x650, kRingLimit = 0x620, kMailbox = 0x150;
constexpr uint64_t kRun = 1ull << 63;

// A refused read is recorded as a failure but does not stop the test, so the caller still gets a
// value. The starting 0xBAD is one that no test here expects.
uint64_t Msr(uint32_t index) {
    uint64_t v = 0xBAD;
    EXPECT_TRUE(sim::board().msrs().read(index, v)) << std::hex << index;
    return v;
}

// Hands the result back without checking it, because several tests require the write to be
// refused.
bool WriteMsr(uint32_t index, uint64_t value) { return sim::board().msrs().write(index, value); }

// Layout: run bit 63, param2 in bits 48-55, domain in 40-47, command in 32-39, data in 0-31.
// Command(0x11, 2, 0x30) gives 0x8000021100000030. The fields must be widened before the shift,
// since a uint8_t promotes to int and shifting that by 32 or more is undefined.
uint64_t Command(uint8_t command, uint8_t domain, uint32_t data = 0, uint8_t param2 = 0) {
    return kRun | uint64_t(param2) << 48 | uint64_t(domain) << 40 | uint64_t(command) << 32 | data;
}

// The answer half of the register: completion code from bits 32-39, data from bits 0-31.
struct Reply {
    uint8_t code;
    uint32_t data;
};

// Starts a command and reads the register once, as a driver polling it.
Reply Execute(uint64_t command) {
    // Expectations rather than assertions, because gtest's ASSERT macros return without a value
    // and so only fit void functions.
    EXPECT_TRUE(WriteMsr(kMailbox, command));
    uint64_t r = Msr(kMailbox);
    // Only one read is made, so this helper suits commands that finish at once; a slow or held
    // mailbox would fail here.
    EXPECT_EQ(r & kRun, 0u) << "still busy";
    return Reply{uint8_t(r >> 32), uint32_t(r)};
}

// Finds the source root by cutting this file's path at its last "/tests/sim/":
// /src/tests/sim/cpu_test.cpp with "a.json" becomes /src/sim/profiles/a.json. This needs forward
// slashes and a directory in front of "tests" in the path the compiler was given.
std::string ProfilePath(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/sim/")) + "/sim/profiles/" + name;
}

TEST(CpuRegisters, ResetValuesFollowTheProfile) {
    sim::resetBoard();
    EXPECT_EQ(Msr(kPlatformInfo), 0x0000080010001E00u);  // non-turbo 30, programmable limits, efficiency 8
    EXPECT_EQ(Msr(kFlexRatio), 7u << 17);
    EXPECT_EQ(Msr(kMiscEnable) & (1ull << 38), 0u);
    // One ratio per byte: the two lowest are 0x3A (58), the other six 0x37 (55).
    EXPECT_EQ(Msr(kTurboLimits), 0x3737373737373A3Au);
    EXPECT_EQ(Msr(kECoreLimits), 0x2B2B2B2B2B2B2B2Bu);
    // The low byte is the maximum ring ratio, 0x32 = 50, the same value the ring's mailbox domain
    // starts with.
    EXPECT_EQ(Msr(kRingLimit), 0x0832u);
    // Bit 1 of EAX in leaf 6 reports turbo.
    EXPECT_EQ(sim::board().msrs().cpuid(6, 0).eax & 2, 2u);

    sim::resetBoard({{"cpu",
                      {{"unlocked", false},
                       {"programmableRatioLimits", false},
                       {"maxNonTurboRatio", 21},
                       {"flexRatio", 24},
                       {"turboDisabled", true},
                       {"ringRatioLimit", "0x7F7F"}}}});
    // 21 is 0x15 in bits 8-15, and bit 28 is now clear because the ratio limits are not
    // programmable.
    EXPECT_EQ(Msr(kPlatformInfo), 0x0000080000001500u);
    // The flex ratio sits in bits 8-15. Bits 17-19, which read 7 on the unlocked part, are 0 here.
    EXPECT_EQ(Msr(kFlexRatio), 24u << 8);
    EXPECT_EQ(Msr(kMiscEnable) & (1ull << 38), 1ull << 38);
    EXPECT_EQ(Msr(kRingLimit), 0x7F7Fu);
    EXPECT_EQ(sim::board().msrs().cpuid(6, 0).eax & 2, 0u) << "turbo disabled hides it from CPUID";
}

TEST(CpuRegisters, TurboBitOfCpuidFollowsMiscEnable) {
    sim::resetBoard();
    const uint64_t misc = Msr(kMiscEnable);
    // Shifts bind tighter than |, so this sets bit 38, turbo disable, and keeps the rest of the
    // register.
    ASSERT_TRUE(WriteMsr(kMiscEnable, misc | 1ull << 38));
    EXPECT_EQ(sim::board().msrs().cpuid(6, 0).eax & 2, 0u);
    ASSERT_TRUE(WriteMsr(kMiscEnable, misc));
    EXPECT_EQ(sim::board().msrs().cpuid(6, 0).eax & 2, 2u);

    // Here the profile takes turbo away, with no write to the disable bit.
    sim::resetBoard({{"cpu", {{"turboBoost", false}}}});
    EXPECT_EQ(sim::board().msrs().cpuid(6, 0).eax & 2, 0u);
}

TEST(CpuRegisters, AccessRules) {
    sim::resetBoard();
    EXPECT_FALSE(WriteMsr(kPlatformInfo, 0)) << "MSR_PLATFORM_INFO is read-only";
    EXPECT_EQ(Msr(kPlatformInfo), 0x0000080010001E00u);

    // Flex ratio and its enable are writable, the overclocking bins are not.
    EXPECT_TRUE(WriteMsr(kFlexRatio, 0x1200u | 1u << 16));
    // The value written had zeros in bits 17-19, yet they still read 7: the write succeeds and
    // those bits are ignored, unlike the read-only register above, which refuses the whole write.
    EXPECT_EQ(Msr(kFlexRatio), 7u << 17 | 1u << 16 | 0x1200u);

    EXPECT_TRUE(WriteMsr(kTurboLimits, 0x4040404040404040));
    EXPECT_EQ(Msr(kTurboLimits), 0x4040404040404040u);
    EXPECT_TRUE(WriteMsr(kECoreLimits, 0x3030303030303030));
    EXPECT_EQ(Msr(kECoreLimits), 0x3030303030303030u);

    EXPECT_FALSE(WriteMsr(kRingLimit, 0x8028)) << "reserved bit 15";
    // The refusal covers the whole value; the valid low byte 0x28 was not taken either.
    EXPECT_EQ(Msr(kRingLimit), 0x0832u);
    EXPECT_TRUE(WriteMsr(kRingLimit, 0x2828));
    EXPECT_EQ(Msr(kRingLimit), 0x2828u);

    // Turbo ratio limits that the processor does not let software program.
    sim::resetBoard({{"cpu", {{"programmableRatioLimits", false}}}});
    EXPECT_FALSE(WriteMsr(kTurboLimits, 0x4040404040404040));
    EXPECT_FALSE(WriteMsr(kECoreLimits, 0x3030303030303030));
    EXPECT_EQ(Msr(kTurboLimits), 0x3737373737373A3Au);
    EXPECT_EQ(Msr(kECoreLimits), 0x2B2B2B2B2B2B2B2Bu);
}

struct CapabilityCase {
    uint8_t domain;
    uint32_t reply;
};

TEST(OcMailbox, CapabilitiesPerDomain) {
    sim::resetBoard();
    // The low byte is the highest ratio and bit 8 tells whether the ratio can be overclocked. The
    // ring's 0x750 thus means up to 0x50 = 80, while domains 4 and 5 have neither. Domain 3 is
    // left out because it does not exist.
    for (CapabilityCase c : {CapabilityCase{0, 0x755}, CapabilityCase{1, 0x73C}, CapabilityCase{2, 0x750},
                             CapabilityCase{4, 0x600}, CapabilityCase{5, 0x600}}) {
        Reply r = Execute(Command(0x01, c.domain));
        EXPECT_EQ(r.code, 0) << int(c.domain);
        EXPECT_EQ(r.data, c.reply) << int(c.domain);
    }
}

TEST(OcMailbox, VoltageFrequencySettingsAreKeptPerDomain) {
    sim::resetBoard({{"cpu", {{"ocMailbox", {{"cores", {{"voltageTarget", 0x40A}, {"voltageTargetMode", 1}}}}}}}});
    Reply r = Execute(Command(0x10, 0));
    EXPECT_EQ(r.code, 0);
    // Fields from the bottom: ratio in bits 0-7, target in 8-19, mode in bit 20, offset in 21-31.
    // So 0x3A | 0x40A << 8 | 1 << 20 = 0x00140A3A.
    EXPECT_EQ(r.data, 0x00140A3Au);  // ratio 58, target 0x40A, mode 1, offset 0

    // Ring: ratio 50, target 0, mode 0, offset -51 units.
    EXPECT_EQ(Execute(Command(0x11, 2, 0xF9A00032)).code, 0);
    // The offset is 11-bit two's complement: 0xF9A00032 >> 21 = 0x7CD, and 0x7CD - 0x800 = -51.
    EXPECT_EQ(sim::board().cpu().ocMailbox().domain(2).voltageOffset, 0x7CDu);
    EXPECT_EQ(Execute(Command(0x10, 2)).data, 0xF9A00032u);
    EXPECT_EQ(Execute(Command(0x10, 0)).data, 0x00140A3Au) << "other domains untouched";
}

// One command that must be refused, with the profile that makes it so and the completion code
// expected.
struct RefusalCase {
    const char* what;
    json profile;
    uint64_t command;
    uint8_t code;
};

class OcMailboxRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OcMailboxRefusals, AnswerACompletionCodeAndChangeNothing) {
    const RefusalCase& c = GetParam();
    sim::resetBoard(c.profile);
    // The ring domain is read before and after, as most of the set commands below aim at it. Its
    // settings depend on the case's profile, so they are sampled, not hard-coded.
    const uint32_t before = Execute(Command(0x10, 2)).data;
    Reply r = Execute(c.command);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.data, 0u) << c.what;
    EXPECT_EQ(Execute(Command(0x10, 2)).data, before) << c.what;
}

// Codes: 0x01 unknown command, 0x02 bad domain or parameter, 0x03 ratio out of range, 0x05 change
// not permitted. The data words isolate one cause: 0x51 is 81, one above the ring's 80; 0x30
// changes only the ratio; 0xF9A00032 keeps the ratio at 50 and changes only the offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, OcMailboxRefusals,
    ::testing::Values(
        RefusalCase{"unknown command", json::object(), Command(0x7E, 0), 0x01},
        RefusalCase{"domain 3 does not exist", json::object(), Command(0x10, 3), 0x02},
        RefusalCase{"domain 9 does not exist", json::object(), Command(0x01, 9), 0x02},
        RefusalCase{"parameter 2", json::object(), Command(0x11, 2, 0x00000030, 1), 0x02},
        RefusalCase{"FIVR is package-wide", json::object(), Command(0x14, 2), 0x02},
        RefusalCase{"ring ratio above its maximum", json::object(), Command(0x11, 2, 0x00000051), 0x03},
        RefusalCase{"ratio change without ratio overclocking",
                    {{"cpu", {{"ocMailbox", {{"ring", {{"ratioOverclocking", false}}}}}}}},
                    Command(0x11, 2, 0x00000030), 0x05},
        RefusalCase{"offset change without voltage offsets",
                    {{"cpu", {{"ocMailbox", {{"ring", {{"voltageOffsets", false}}}}}}}},
                    Command(0x11, 2, 0xF9A00032), 0x05},
        RefusalCase{"no graphics domain without integrated graphics",
                    {{"cpu", {{"integratedGraphics", false}}}}, Command(0x10, 1), 0x02}));

TEST(OcMailbox, FivrConfigurationAndAvxOffsetWords) {
    sim::resetBoard({{"cpu", {{"ocMailbox", {{"avxOffsetWord", "0x00000460"}}}}}});
    EXPECT_EQ(Execute(Command(0x14, 0)).data, 0x0000000Cu);
    // 0x15 writes the word that 0x14 reads back.
    EXPECT_EQ(Execute(Command(0x15, 0, 0x00000004)).code, 0);
    EXPECT_EQ(Execute(Command(0x14, 0)).data, 0x00000004u);
    EXPECT_EQ(sim::board().cpu().ocMailbox().fivrConfig(), 0x4u);

    EXPECT_EQ(Execute(Command(0x1A, 0)).data, 0x00000460u);
    // 0x1A is a read: the data sent with it change nothing.
    Reply r = Execute(Command(0x1A, 0, 0x000000A0));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data, 0x00000460u);
    EXPECT_EQ(sim::board().cpu().ocMailbox().avxOffsetWord(), 0x460u);
}

TEST(OcMailbox, AWriteWithoutTheRunBitOnlyLoadsTheRegister) {
    sim::resetBoard();
    const uint64_t executed = sim::board().cpu().ocMailbox().commandsExecuted();
    // A complete command to set domain 0 to ratio 0x33 (51), lacking only bit 63. Were it run, the
    // ratio checked below would no longer be 58.
    ASSERT_TRUE(WriteMsr(kMailbox, 0x0000001100000033));
    EXPECT_EQ(Msr(kMailbox), 0x0000001100000033u);
    EXPECT_EQ(sim::board().cpu().ocMailbox().commandsExecuted(), executed);
    EXPECT_EQ(sim::board().cpu().ocMailbox().domain(0).maxOcRatio, 58);
}

TEST(OcMailbox, ASlowCommandShowsBusyForTheGivenPolls) {
    sim::resetBoard();
    // Three busy reads, for one command.
    sim::board().faults().slowOcMailbox(3, 1);
    ASSERT_TRUE(WriteMsr(kMailbox, Command(0x11, 2, 0x00000030)));
    for (int i = 0; i < 3; ++i) {
        uint64_t r = Msr(kMailbox);
        EXPECT_EQ(r, Command(0x11, 2, 0x00000030)) << "poll " << i << ": the command as written";
        // The command takes effect when the busy period ends, not when it is written.
        EXPECT_EQ(sim::board().cpu().ocMailbox().domain(2).maxOcRatio, 50) << "not run yet";
    }
    EXPECT_EQ(Msr(kMailbox), 0u) << "done: completion 0, no data";
    EXPECT_EQ(sim::board().cpu().ocMailbox().domain(2).maxOcRatio, 0x30);
    // The fault counted down: the next command runs at once.
    EXPECT_EQ(Execute(Command(0x10, 2)).data, 0x30u);
}

TEST(OcMailbox, AMailboxHeldByAnotherAgentDropsWrites) {
    sim::resetBoard();
    sim::board().faults().holdOcMailbox(2);
    // The write reports success although it is dropped, so a driver can't tell from the result; it
    // has to see the run bit clear before it writes.
    EXPECT_TRUE(WriteMsr(kMailbox, Command(0x11, 2, 0x00000030)));
    // Each read uses up one of the two held polls, so the number and order of these reads matter.
    EXPECT_NE(Msr(kMailbox) & kRun, 0u);
    EXPECT_NE(Msr(kMailbox) & kRun, 0u);
    EXPECT_EQ(Msr(kMailbox) & kRun, 0u) << "released after two reads";
    EXPECT_EQ(sim::board().cpu().ocMailbox().domain(2).maxOcRatio, 50) << "the write while held was dropped";
    EXPECT_EQ(Execute(Command(0x11, 2, 0x00000030)).code, 0);
    EXPECT_EQ(sim::board().cpu().ocMailbox().domain(2).maxOcRatio, 0x30);
}

// halves is a bit mask: 1 disturbs the low 32 bits of the reply, 2 the high 32, 3 both.
// disturbance holds the bits that flip.
struct UnstableCase {
    uint32_t halves;
    uint64_t disturbance;
};

TEST(OcMailbox, UnstableRepliesAlternateFromTheTrueOne) {
    // In the high half only bits 40-55 flip. The completion code and the run bit stay intact, so a
    // disturbed reply still looks finished and successful, and only comparing two reads exposes
    // it.
    for (UnstableCase c : {UnstableCase{1, 0xFFFFFFFFull}, UnstableCase{2, 0x00FFFF00ull << 32},
                           UnstableCase{3, 0x00FFFF00FFFFFFFFull}}) {
        sim::resetBoard();
        sim::board().faults().unstableOcMailbox(c.halves, 1);
        ASSERT_TRUE(WriteMsr(kMailbox, Command(0x10, 0)));
        // Domain 0 at reset: ratio 58, no voltage settings, completion code 0.
        const uint64_t reply = 0x0000003A;
        EXPECT_EQ(Msr(kMailbox), reply);
        EXPECT_EQ(Msr(kMailbox), reply ^ c.disturbance) << c.halves;
        EXPECT_EQ(Msr(kMailbox), reply);
        EXPECT_EQ(Msr(kMailbox), reply ^ c.disturbance) << c.halves;
        // Only the next reply was unstable.
        ASSERT_TRUE(WriteMsr(kMailbox, Command(0x10, 0)));
        EXPECT_EQ(Msr(kMailbox), reply);
        EXPECT_EQ(Msr(kMailbox), reply);
    }
}

// Maps the 4 KiB page around the address and indexes into it: 0xFEDC5994 is offset 0x994 of page
// 0xFEDC5000. If the mapping fails, the test fails and 0 is returned instead of dereferencing
// null.
uint8_t ReadPhysByte(uint64_t phys) {
    simtest::Mapping m(phys & ~0xFFFull, 0x1000);
    EXPECT_NE(m.p, nullptr);
    return m.p ? m.p[phys & 0xFFF] : 0;
}

void WritePhysByte(uint64_t phys, uint8_t v) {
    simtest::Mapping m(phys & ~0xFFFull, 0x1000);
    ASSERT_NE(m.p, nullptr);
    m.p[phys & 0xFFF] = v;
}

TEST(GraphicsRatio, RequestByteIsWritableAndTheDefaultIsNot) {
    sim::resetBoard({{"cpu", {{"graphicsRatio", "0xFF"}, {"graphicsDefaultRatio", 22}}}});
    EXPECT_EQ(ReadPhysByte(0xFEDC5994), 0xFF);
    EXPECT_EQ(ReadPhysByte(0xFEDC5998), 22);
    EXPECT_EQ(ReadPhysByte(0xFEDC5995), 0) << "reserved";
    WritePhysByte(0xFEDC5994, 30);
    // The store has no result to check; that it was ignored shows only when the byte is read back
    // as 22.
    WritePhysByte(0xFEDC5998, 40);
    EXPECT_EQ(ReadPhysByte(0xFEDC5994), 30);
    EXPECT_EQ(ReadPhysByte(0xFEDC5998), 22);
    EXPECT_EQ(sim::board().cpu().graphicsRatio()->request(), 30);

    sim::resetBoard({{"cpu", {{"integratedGraphics", false}}}});
    EXPECT_EQ(sim::board().cpu().graphicsRatio(), nullptr);
    // The page still maps without integrated graphics, but nothing answers at this address.
    EXPECT_EQ(ReadPhysByte(0xFEDC5998), 0xFF) << "open bus";
}

// The numbers overflow their fields: 0x8080 sets bit 7 of both ring bytes, 256 exceeds a byte,
// 0x1000 exceeds the 12-bit target, 0x800 the 11-bit offset and 2 the one-bit mode. The last
// profile names a domain that is not known.
TEST(CpuProfile, ValuesMustFitTheirFields) {
    for (json bad : {json{{"cpu", {{"ringRatioLimit", "0x8080"}}}}, json{{"cpu", {{"maxNonTurboRatio", 256}}}},
                     json{{"cpu", {{"ocMailbox", {{"cores", {{"voltageTarget", "0x1000"}}}}}}}},
                     json{{"cpu", {{"ocMailbox", {{"l2", {{"voltageOffset", "0x800"}}}}}}}},
                     json{{"cpu", {{"ocMailbox", {{"ring", {{"voltageTargetMode", 2}}}}}}}},
                     json{{"cpu", {{"ocMailbox", {{"uncore", json::object()}}}}}}}) {
        EXPECT_THROW(sim::resetBoard(bad), sim::ProfileError) << bad.dump();
    }
}

TEST(CpuProfile, TheShippedProfilesDescribeTheirProcessors) {
    sim::resetBoard(sim::loadProfileFile(ProfilePath("cpu-unlocked.json")));
    EXPECT_EQ((Msr(kFlexRatio) >> 17) & 7, 7u);
    // Bit 28: the turbo ratio limits are programmable.
    EXPECT_NE(Msr(kPlatformInfo) & 1ull << 28, 0u);

    sim::resetBoard(sim::loadProfileFile(ProfilePath("cpu-locked.json")));
    EXPECT_EQ((Msr(kFlexRatio) >> 17) & 7, 0u);
    EXPECT_EQ(Msr(kPlatformInfo) & 1ull << 28, 0u);
    EXPECT_EQ(Execute(Command(0x01, 0)).data & 0x100, 0u) << "no ratio overclocking";
    EXPECT_EQ(Execute(Command(0x01, 2)).data & 0x100, 0u);

    sim::resetBoard(sim::loadProfileFile(ProfilePath("no-integrated-graphics.json")));
    // Bus 0, device 2, function 0 is where the integrated graphics would appear; the device and
    // its ratio registers must vanish together.
    EXPECT_EQ(sim::board().pci().find({0, 2, 0}), nullptr);
    EXPECT_EQ(sim::board().cpu().graphicsRatio(), nullptr);
}

}  // namespace
