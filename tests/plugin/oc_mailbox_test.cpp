// The overclocking mailbox from the plug-in's side, against the board's
// processor: the codecs, the command words of the typed operations, the
// transaction's polls and read-backs, busy, slow and unstable mailboxes.
#include <gtest/gtest.h>

#include "plugin/platform/oc_mailbox.h"
#include "tests/plugin/oc_test_support.h"

namespace {

using namespace octest;
using sim::TraceKind;

// --- codecs ------------------------------------------------------------------

struct VoltageCase {
    // Millivolts for direction 0, units of 1/1024 V for direction 1; the result is in the other
    // unit.
    uint16_t value;
    uint8_t direction;
    uint16_t result;
};

TEST(OcCodecs, VoltageBothDirectionsAndTheClamp) {
    // Both directions round to the nearest: 0x40A is 1034 units or 1009.8 mV and gives 1010.
    // Direction 0 limits its input to 4095 mV, which is 4193 units, so 9000 gives 4193 too. That
    // is more than a 12-bit field holds; the limit of the field is applied when the command is
    // packed, not here.
    for (VoltageCase c : {VoltageCase{1000, 0, 1024}, VoltageCase{1024, 1, 1000}, VoltageCase{3999, 0, 4095},
                          VoltageCase{4095, 0, 4193}, VoltageCase{9000, 0, 4193}, VoltageCase{0, 0, 0},
                          VoltageCase{0, 1, 0}, VoltageCase{1229, 1, 1200}, VoltageCase{0x40A, 1, 1010},
                          VoltageCase{1, 0, 1}, VoltageCase{0xFFF, 1, 3999}}) {
        uint16_t out = 0xBEEF;
        ConvertOcVoltage(c.value, &out, c.direction);
        EXPECT_EQ(out, c.result) << c.value << " direction " << int(c.direction);
    }
    // The start value surviving shows that nothing is written for other directions, so a caller's
    // variable keeps whatever it held before.
    for (uint8_t direction : {2, 7, 255}) {
        uint16_t out = 0xBEEF;
        ConvertOcVoltage(1000, &out, direction);
        EXPECT_EQ(out, 0xBEEF) << "direction " << int(direction) << " leaves the result";
    }
}

struct OffsetCase {
    // For direction 1 this is the raw 11-bit field, not a sign-extended number: 0x600 is 1536 -
    // 2048 = -512 units, which gives -500 mV.
    int16_t value;
    uint8_t direction;
    int16_t result;
};

TEST(OcCodecs, OffsetBothDirectionsAndTheClamp) {
    // Millivolts are held to 1000 either way before scaling, so 2000 gives the same 1024 units as
    // 1000. An 11-bit signed field ends at 1023, so +1024 still has to be saturated when the word
    // is packed, while -1024 fits. -32768 has no positive counterpart in 16 bits, so negating it
    // in an int16_t would not give its magnitude.
    for (OffsetCase c : {
             OffsetCase{-500, 0, -512}, OffsetCase{0x600, 1, -500}, OffsetCase{999, 0, 1023},
             OffsetCase{0x401, 1, -999}, OffsetCase{-50, 0, -51}, OffsetCase{50, 0, 51},
             OffsetCase{0x7CD, 1, -50}, OffsetCase{0x3FF, 1, 999}, OffsetCase{0, 0, 0}, OffsetCase{0, 1, 0},
             OffsetCase{1000, 0, 1024}, OffsetCase{2000, 0, 1024}, OffsetCase{-2000, 0, -1024},
             // The two extremes keep their sign and size.
             OffsetCase{-32768, 0, -1024}, OffsetCase{0x400, 1, -1000},
         }) {
        int16_t out = 0x7777;
        ConvertOcOffset(c.value, &out, c.direction);
        EXPECT_EQ(out, c.result) << c.value << " direction " << int(c.direction);
    }
    for (uint8_t direction : {2, 7}) {
        int16_t out = 0x7777;
        ConvertOcOffset(-500, &out, direction);
        // Unlike the voltage codec, which leaves the result alone, this one overwrites it with 0,
        // so code that handles both cannot expect the same fallback.
        EXPECT_EQ(out, 0) << "direction " << int(direction) << " yields 0";
    }
}

// --- command words -----------------------------------------------------------

TEST(OcCommands, EachRecordBuildsOnlyItsOwnCommands) {
    OcMailboxCommand c;
    OcCapabilities caps{.MaxRatioLimit = 9, .RatioOcSupported = 1, .CapabilityBit9 = 1, .CapabilityBit10 = 1,
                        .DomainId = 2};
    OcMailboxBuildCommand(caps, &c, kOcCmdGetCapabilities);
    EXPECT_EQ(c.data, 0u);
    EXPECT_EQ(c.command, 0x01);
    EXPECT_EQ(c.param1, 2);
    EXPECT_EQ(c.param2, 0);

    VfItem vf{.VfSettings = {.MaxOcRatio = 50, .VoltageTargetMode = 1, .VoltageTarget = 1000, .VoltageOffset = -50},
              .Param2 = 3, .DomainId = 5};
    OcMailboxBuildCommand(vf, &c, kOcCmdGetVfSettings);
    EXPECT_EQ(c.data, 0u) << "a read sends no data";
    EXPECT_EQ(c.command, 0x10);
    EXPECT_EQ(c.param1, 5);
    EXPECT_EQ(c.param2, 3);
    OcMailboxBuildCommand(vf, &c, kOcCmdSetVfSettings);
    // Ratio sits in bits 0 to 7, target in 8 to 19, mode in bit 20 and offset from bit 21 up: 0x32
    // + (0x400 << 8) + (1 << 20) + (0x7CD << 21) = 0xF9B40032.
    EXPECT_EQ(c.data, 0xF9B40032u);  // offset -51 units, mode 1, target 1024 units, ratio 50
    EXPECT_EQ(c.command, 0x11);

    FivrConfig fivr{.ConfigBit2 = 3, .ConfigBit3 = 1};
    OcMailboxBuildCommand(fivr, &c, kOcCmdSetFivrConfig);
    EXPECT_EQ(c.data, 0x0000000Cu);
    EXPECT_EQ(c.command, 0x15);
    // With ConfigBit2 at 3, an unmasked shift would give 3 << 2 = 0xC and look right as long as
    // bit 3 is set as well. Clearing ConfigBit3 tells the two apart: only a masked field yields
    // 0x4.
    fivr.ConfigBit3 = 0;
    OcMailboxBuildCommand(fivr, &c, kOcCmdSetFivrConfig);
    EXPECT_EQ(c.data, 0x00000004u) << "only bit 0 of each field counts";

    // A command the record does not carry leaves the whole buffer zero.
    for (uint8_t command : {kOcCmdSetVfSettings, kOcCmdAvxRatioOffset, uint8_t(0x14)}) {
        OcMailboxCommand z;
        // Filled with ones first, so that a builder returning without clearing the buffer would be
        // caught.
        z.data = 0xFFFFFFFF, z.command = z.param1 = z.param2 = z.reserved = 0xFF;
        OcMailboxBuildCommand(caps, &z, command);
        EXPECT_EQ(z.data | z.command | z.param1 | z.param2 | z.reserved, 0u) << int(command);
    }
    OcMailboxCommand z;
    OcMailboxBuildCommand(vf, &z, kOcCmdGetFivrConfig);
    EXPECT_EQ(z.data | z.command | z.param1 | z.param2, 0u);
    OcMailboxBuildCommand(fivr, &z, kOcCmdGetVfSettings);
    EXPECT_EQ(z.data | z.command | z.param1 | z.param2, 0u);
}

TEST(OcCommands, SetVfSettingsSendsTheCommandWordAndData) {
    sim::resetBoard();
    VfItem vf{.VfSettings = {.MaxOcRatio = 50, .VoltageTargetMode = 0, .VoltageTarget = 0, .VoltageOffset = -50},
              .Param2 = 0, .DomainId = 2};
    // Starting from 0xEE, a 0 after the call proves that a completion code was really delivered.
    uint32_t code = 0xEE;
    EXPECT_EQ(SetVfSettings(vf, &code), 0u);
    EXPECT_EQ(code, 0u);
    ASSERT_EQ(MsrWrites(kMailboxMsr).size(), 1u);
    // The upper half holds the run bit at the top, domain 2 in its second byte and command 0x11 in
    // its lowest; the lower half is the data, offset -51 units and ratio 50.
    EXPECT_EQ(MsrWrites(kMailboxMsr)[0], 0x80000211F9A00032u);
    EXPECT_EQ(Domain(2).voltageOffset, 0x7CDu);
    EXPECT_EQ(Domain(2).maxOcRatio, 50);
}

TEST(OcCommands, FieldsSaturateInsteadOfWrapping) {
    sim::resetBoard();
    // 4095 mV converts to 4193 units, 0x1061, whose low 12 bits are 0x061 or 97. +1000 mV converts
    // to 1024, 0x400, which an 11-bit signed field reads as -1024. Merely cutting off the extra
    // bits would turn a high request into a low one.
    VfItem vf{.VfSettings = {.MaxOcRatio = 50, .VoltageTargetMode = 1, .VoltageTarget = 4095, .VoltageOffset = 1000},
              .Param2 = 0, .DomainId = 2};
    uint32_t code = 0xEE;
    ASSERT_EQ(SetVfSettings(vf, &code), 0u);
    EXPECT_EQ(Domain(2).voltageTarget, 0xFFFu) << "4095 mV is the field's top, not 97 units";
    EXPECT_EQ(Domain(2).voltageOffset, 0x3FFu) << "+1000 mV is +1023 units, not -1024";
    vf.VfSettings.VoltageOffset = -1000;
    ASSERT_EQ(SetVfSettings(vf, &code), 0u);
    EXPECT_EQ(Domain(2).voltageOffset, 0x400u);
}

TEST(OcCommands, GetVfSettingsDecodesTheReply) {
    // Reply data 0x00140A2C: ratio 0x2C, target field 0x40A, mode bit 20, offset 0.
    sim::resetBoard(MailboxDomain("cores", {{"maxOcRatio", 0x2C}, {"voltageTarget", 0x40A}, {"voltageTargetMode", 1}}));
    VfItem vf{.VfSettings = {}, .Param2 = 0, .DomainId = 0};
    uint32_t code = 0xEE;
    ASSERT_EQ(GetVfSettings(&vf, &code), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(vf.VfSettings.MaxOcRatio, 44);
    EXPECT_EQ(vf.VfSettings.VoltageTargetMode, 1);
    EXPECT_EQ(vf.VfSettings.VoltageTarget, 1010);
    EXPECT_EQ(vf.VfSettings.VoltageOffset, 0);
    EXPECT_EQ(MsrWrites(kMailboxMsr), std::vector<uint64_t>{0x8000001000000000u});
}

TEST(OcCommands, CapabilitiesAndFivrConfiguration) {
    // This value has bit 3 set and bit 2 clear, and the record below starts with 7 in both fields,
    // so a get that skipped either of them would be noticed.
    sim::resetBoard({{"cpu", {{"ocMailbox", {{"fivrConfig", "0xFFFFFFF8"}}}}}});
    OcCapabilities caps{.MaxRatioLimit = 0, .RatioOcSupported = 0, .CapabilityBit9 = 0, .CapabilityBit10 = 0,
                        .DomainId = 2};
    uint32_t code = 0xEE;
    ASSERT_EQ(GetOcCapabilities(&caps, &code), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(caps.MaxRatioLimit, 80);
    EXPECT_EQ(caps.RatioOcSupported, 1);
    EXPECT_EQ(caps.CapabilityBit9, 1);
    EXPECT_EQ(caps.CapabilityBit10, 1);

    FivrConfig fivr{.ConfigBit2 = 7, .ConfigBit3 = 7};
    ASSERT_EQ(GetFivrConfig(&fivr, &code), 0u);
    EXPECT_EQ(fivr.ConfigBit2, 0);
    EXPECT_EQ(fivr.ConfigBit3, 1);
    fivr.ConfigBit2 = 1;
    fivr.ConfigBit3 = 0;
    ASSERT_EQ(SetFivrConfig(fivr, &code), 0u);
    EXPECT_EQ(sim::board().cpu().ocMailbox().fivrConfig(), 0x4u) << "every other bit goes out as 0";
}

TEST(OcCommands, ARefusedCommandLeavesTheRecord) {
    sim::resetBoard();
    OcCapabilities caps{.MaxRatioLimit = 0xAA, .RatioOcSupported = 0xAA, .CapabilityBit9 = 0xAA,
                        .CapabilityBit10 = 0xAA, .DomainId = 3};
    uint32_t code = 0;
    // A caller has two results to check: the return value covers the transaction, code covers the
    // processor's answer. OcSucceeded takes both and is false here although the first is 0.
    EXPECT_EQ(GetOcCapabilities(&caps, &code), 0u) << "the transaction itself went through";
    EXPECT_EQ(code, 0x02u) << "no domain 3";
    EXPECT_EQ(caps.MaxRatioLimit, 0xAA);
    EXPECT_EQ(caps.RatioOcSupported, 0xAA);
    EXPECT_FALSE(OcSucceeded(0, code));
}

// --- the transaction ---------------------------------------------------------

TEST(OcTransaction, PollsWritesPollsAndReadsBackTwiceTenMillisecondsApart) {
    sim::resetBoard();
    sim::board().trace().clear();
    uint32_t data = 0;
    uint32_t code = 0xEE;
    // 0x0010 is command 0x10 for domain 0. The reply 0x3A is ratio 58 with target, mode and offset
    // all 0.
    ASSERT_EQ(OcMailboxRead(kOcMailboxType, 0x0010, &data, &code), 0u);
    EXPECT_EQ(data, 0x0000003Au);
    EXPECT_EQ(code, 0u);

    std::vector<sim::TraceEvent> msr;
    // Accesses to any register are gathered, not just the mailbox's, so a stray one would break
    // the count of five: idle poll, command write, completion poll and two read-backs.
    for (const sim::TraceEvent& e : sim::board().trace().events())
        if (e.kind == TraceKind::MsrRead || e.kind == TraceKind::MsrWrite) msr.push_back(e);
    ASSERT_EQ(msr.size(), 5u);
    const TraceKind kinds[] = {TraceKind::MsrRead, TraceKind::MsrWrite, TraceKind::MsrRead, TraceKind::MsrRead,
                               TraceKind::MsrRead};
    for (size_t i = 0; i < msr.size(); ++i) {
        EXPECT_EQ(msr[i].kind, kinds[i]) << i;
        EXPECT_EQ(msr[i].address, kMailboxMsr) << i;
    }
    EXPECT_EQ(msr[1].value, 0x8000001000000000u) << "run bit set by the transaction";
    EXPECT_GE(msr[1].time_ms - msr[0].time_ms, 1u) << "1 ms after the first poll";
    EXPECT_GE(msr[3].time_ms - msr[2].time_ms, 1u) << "1 ms after the second poll";
    EXPECT_GE(msr[4].time_ms - msr[3].time_ms, 10u) << "10 ms between the read-backs";
}

TEST(OcTransaction, AnotherMailboxTypeSendsNothing) {
    sim::resetBoard();
    sim::board().trace().clear();
    uint32_t data = 0x1234;
    uint32_t code = 0xEE;
    // The type is checked before any register access; the call returns 1 and leaves data and code
    // as they were.
    EXPECT_EQ(OcMailboxRead(1, 0x0010, &data, &code), 1u);
    EXPECT_EQ(OcMailboxWrite(3, 0x0011, 0, &code), 1u);
    EXPECT_EQ(data, 0x1234u);
    EXPECT_EQ(code, 0xEEu);
    EXPECT_TRUE(sim::board().trace().events().empty());
}

TEST(OcTransaction, ABusyMailboxIsNeverWritten) {
    sim::resetBoard();
    sim::board().faults().holdOcMailbox(UINT64_MAX);
    sim::board().trace().clear();
    const uint64_t start = sim::board().clock().now_ms();
    uint32_t data = 0x1234;
    uint32_t code = 0xEE;
    // Giving up returns 0x80000012 without storing data or code, so a caller must look at the
    // return value before using either.
    EXPECT_EQ(OcMailboxRead(kOcMailboxType, 0x0010, &data, &code), 0x80000012u);
    EXPECT_EQ(MsrAccesses(TraceKind::MsrRead, kMailboxMsr).size(), 1000u);
    EXPECT_TRUE(MsrWrites(kMailboxMsr).empty());
    EXPECT_GE(sim::board().clock().now_ms() - start, 1000u) << "1000 polls of 1 ms";
    EXPECT_EQ(data, 0x1234u);
    EXPECT_EQ(code, 0xEEu);
}

TEST(OcTransaction, AMailboxThatFreesOnTheLastPollIsUsed) {
    sim::resetBoard();
    // After 999 busy polls the 1000th, the last one allowed, finds the mailbox free; holding it
    // for 1000 leaves none.
    sim::board().faults().holdOcMailbox(999);
    uint32_t data = 0;
    uint32_t code = 0xEE;
    EXPECT_EQ(OcMailboxRead(kOcMailboxType, 0x0010, &data, &code), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(data, 0x3Au);
    EXPECT_EQ(MsrWrites(kMailboxMsr).size(), 1u);

    // The reset also empties the trace; otherwise the write counted above would fail the check
    // that nothing was sent.
    sim::resetBoard();
    sim::board().faults().holdOcMailbox(1000);
    EXPECT_EQ(OcMailboxRead(kOcMailboxType, 0x0010, &data, &code), 0x80000012u);
    EXPECT_TRUE(MsrWrites(kMailboxMsr).empty());
}

TEST(OcTransaction, ACommandThatStaysBusyShowsItsCommandByteAsTheCode) {
    sim::resetBoard();
    sim::board().faults().slowOcMailbox(5, 1);
    VfItem vf{};
    vf.VfSettings.MaxOcRatio = 0xAA;
    uint32_t code = 0xEE;
    EXPECT_EQ(GetVfSettings(&vf, &code), 0u) << "a few busy polls are waited out";
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(vf.VfSettings.MaxOcRatio, 58);

    // While a command runs, the byte that later carries the completion code still holds the
    // command, 0x10. 5000 busy polls outlast the second wait, so that byte is delivered as a
    // nonzero code, and this keeps GetVfSettings from decoding the reply.
    sim::board().faults().slowOcMailbox(5000, 1);
    vf.VfSettings.MaxOcRatio = 0xAA;
    EXPECT_EQ(GetVfSettings(&vf, &code), 0u) << "the second wait never fails the transaction";
    EXPECT_EQ(code, 0x10u) << "the read-backs still carry the command";
    EXPECT_EQ(vf.VfSettings.MaxOcRatio, 0xAA) << "record untouched";
}

TEST(OcTransaction, ReadBacksDifferingInOneHalfAreAccepted) {
    // Masks 1 and 2 each disturb one half of the 64-bit value. The transaction is refused only
    // when both halves differ, as mask 3 shows in the next test.
    for (uint32_t halves : {1u, 2u}) {
        sim::resetBoard();
        sim::board().faults().unstableOcMailbox(halves, 1);
        sim::board().trace().clear();
        uint32_t data = 0;
        uint32_t code = 0xEE;
        ASSERT_EQ(OcMailboxRead(kOcMailboxType, 0x0010, &data, &code), 0u) << halves;
        std::vector<sim::TraceEvent> reads = MsrAccesses(TraceKind::MsrRead, kMailboxMsr);
        ASSERT_EQ(reads.size(), 4u);
        // Entries 0 and 1 are the polls before and after the command write; 2 and 3 are the
        // read-backs.
        const uint64_t first = reads[2].value, second = reads[3].value;
        EXPECT_NE(first, second) << halves;
        EXPECT_EQ(data, uint32_t(first)) << "the first read-back's data";
        EXPECT_EQ(code, uint32_t(first >> 32) & 0xFF);
        EXPECT_EQ(code, 0u);
    }
}

TEST(OcTransaction, ReadBacksDifferingInBothHalvesAreRefused) {
    sim::resetBoard();
    sim::board().faults().unstableOcMailbox(3, 1);
    VfItem vf{};
    vf.VfSettings.MaxOcRatio = 0xAA;
    uint32_t code = 0xEE;
    // The mismatch is found before anything is stored, so both code and the record keep their
    // start values, and the return value alone reports the failure.
    EXPECT_EQ(GetVfSettings(&vf, &code), 0x80000002u);
    EXPECT_EQ(code, 0xEEu) << "no completion code delivered";
    EXPECT_EQ(vf.VfSettings.MaxOcRatio, 0xAA);
}

}  // namespace
