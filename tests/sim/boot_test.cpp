// Reboots and POST: a reset returns the devices' volatile state to its reset
// values, POST programs the hardware from the stored settings (and refuses
// what the hardware would not take), writes its codes to port 0x80, and the
// boot is recorded: cause, fast or full, setup requested by OsIndications.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "sim/firmware/setup_fields.h"
#include "tests/sim/sim_test_util.h"

namespace {

using nlohmann::json;
using sim::SioReading;

// Looks the board up at each use, so the lambdas in the case tables, which are built before a test
// has made its board, act on whichever board is current when the test calls them.
sim::Board& B() { return sim::board(); }
uint64_t Msr(uint32_t index) { return B().cpu().readMsr(index).value(); }
const sim::OcDomainState& Domain(uint8_t id) { return B().cpu().ocMailbox().domain(id); }

// The keys are byte offsets into the variable, decimal or with 0x for hex. A number stores one
// byte and an array stores consecutive bytes from that offset, so {"55", {64, 62}} puts 64 at 55
// and 62 at 56.
json Ocmr(json bytes) { return {{"VARSTORE_OCMR_SETTINGS_NAME", {{"bytes", std::move(bytes)}}}}; }
json Var(const char* name, json bytes) { return {{name, {{"bytes", std::move(bytes)}}}}; }
// A board whose stored settings are patched so; the hardware starts at the
// profile's reset values.
void BoardWith(json variables, json more = json::object()) {
    json profile = {{"variables", std::move(variables)}};
    // The merge is recursive, so a "variables" object in more adds to the one built above instead
    // of replacing it. The is_object test matters because a case that gives {} for its profile
    // passes a null json, and merging a non-object patch would overwrite the whole profile with
    // it.
    if (more.is_object()) profile.merge_patch(more);
    sim::resetBoard(profile);
}

bool Has(const std::vector<std::string>& lines, const std::string& start) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The tables can therefore leave off the tail of a record's line, such as the
    // rest of a register value.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// --- what POST applies -----------------------------------------------------------

struct ApplyCase {
    const char* what;
    json variables;
    std::function<bool()> live;  // true once the hardware holds the stored setting
    const char* applied;         // the start of the record's line
};

class PostApplies : public ::testing::TestWithParam<ApplyCase> {};

// The check runs before and after the boot. A case whose stored setting equals the hardware's
// reset value fails at the first expectation, because it could not show that POST did the work.
TEST_P(PostApplies, AStoredSettingReachesTheHardwareAtTheNextBoot) {
    const ApplyCase& c = GetParam();
    BoardWith(c.variables);
    EXPECT_FALSE(c.live()) << c.what << ": stored, not yet in force";
    const sim::BootRecord& r = B().reboot();
    EXPECT_TRUE(c.live()) << c.what << "\napplied:\n" << Joined(r.applied) << "refused:\n" << Joined(r.refused);
    EXPECT_TRUE(Has(r.applied, c.applied)) << c.what << "\n" << Joined(r.applied);
    // A boot can apply one setting and refuse another, so the empty list also shows that the
    // patched bytes upset no neighbouring setting.
    EXPECT_TRUE(r.refused.empty()) << Joined(r.refused);
}

// Multi-byte values are little-endian: 70 8E 01 00 is 0x18E70, or 102000 kHz. Ratio registers hold
// one byte per group, group 0 lowest, so 64 and 62 read as 0x3E40. The mailbox counts voltage in
// 1/1024 V: 1200 mV becomes 1229, and -50 mV becomes -51, which is 0x7CD in 11-bit two's
// complement. Rail indexes and the AVX offset are stored one higher than their value, so a stored
// 31 is index 30.
INSTANTIATE_TEST_SUITE_P(
    Fields, PostApplies,
    ::testing::Values(
        ApplyCase{"P-core ratios: groups 0 and 1, control byte 2", Ocmr({{"54", 2}, {"55", {64, 62}}}),
                  [] { return Msr(0x1AD) == 0x373737373737'3E40ull && Domain(0).maxOcRatio == 64; },
                  "P-core ratio limits (MSR 0x1AD): 0x373737373737"},
        ApplyCase{"E-core ratio of group 7", Ocmr({{"72", 2}, {"80", 48}}),
                  [] { return Msr(0x650) == 0x302B2B2B2B2B2B2Bull; }, "E-core ratio limits (MSR 0x650)"},
        ApplyCase{"graphics ratio 40", Ocmr({{"52", 40}}),
                  [] { return Domain(1).maxOcRatio == 40 && B().cpu().graphicsRatio()->request() == 40; },
                  "graphics ratio: 40"},
        ApplyCase{"ring ratio 45", Ocmr({{"0x540", 45}}),
                  [] { return Msr(0x620) == 0x2D2D && Domain(2).maxOcRatio == 45; }, "ring ratio: 45"},
        ApplyCase{"AVX offset 5", Ocmr({{"0x541", 6}}),
                  [] { return (B().cpu().ocMailbox().avxOffsetWord() >> 5 & 0x1F) == 5; }, "AVX offset: 5"},
        ApplyCase{"core voltage: -50 mV, 1200 mV, mode 1", Ocmr({{"0x548", {1, 0xCE, 0xFF, 0xB0, 0x04, 1}}}),
                  [] { return Domain(0).voltageOffset == 0x7CD && Domain(0).voltageTarget == 1229 &&
                              Domain(0).voltageTargetMode == 1; },
                  "core voltage: offset -50 mV, target 1200 mV, mode 1"},
        ApplyCase{"L2 voltage offset +30 mV", Ocmr({{"0x560", {1, 30, 0, 0, 0, 0}}}),
                  [] { return Domain(5).voltageOffset == 31; }, "L2 voltage: offset 30 mV"},
        ApplyCase{"BCLK 102 MHz", Ocmr({{"1", {0x70, 0x8E, 0x01, 0}}}),
                  [] { return B().clockGenerator().bclkKhz() == 102000; }, "BCLK: 102000 kHz"},
        ApplyCase{"SpeedStep off", Var("CpuSetup", {{"0xA", 0}}), [] { return !(Msr(0x1A0) & 1ull << 16); },
                  "Intel(R) SpeedStep(tm): off"},
        ApplyCase{"C-states off", Var("CpuSetup", {{"0x15", 0}}), [] { return (Msr(0xE2) & 0xF) == 0; },
                  "package C-state limit (MSR 0xE2): 0"},
        ApplyCase{"package C-state limit 6", Var("CpuSetup", {{"0x4C", 6}}), [] { return (Msr(0xE2) & 0xF) == 6; },
                  "package C-state limit (MSR 0xE2): 6"},
        ApplyCase{"PL1 95 W, PL2 200 W", Ocmr({{"0x3F1", {95, 0}}, {"0x3F5", {200, 0}}}),
                  [] {
                      // Limits are in eighths of a watt with bit 15 set beside them, PL1 in the
                      // low 16 bits and PL2 from bit 32. 95 W is 760, so its field reads 0x82F8;
                      // 200 W is 1600 and reads 0x8640.
                      const uint64_t l = B().packagePower().powerLimitRegister();
                      return (l & 0xFFFF) == (0x8000 | 95 * 8) && (l >> 32 & 0xFFFF) == (0x8000 | 200 * 8);
                  },
                  "PL1: 95 W"},
        ApplyCase{"load-line level 1", Ocmr({{"0x4A3", 1}}),
                  [] { return B().vr().reg(0x0D) == 0xEE && B().vr().reg(0x0E) == 0xEE; },
                  "CPU Load-line Calibration: level 1"},
        ApplyCase{"phase control Extreme", Ocmr({{"0x4AC", 2}}),
                  [] {
                      // This one setting spreads over four regulator registers, and it counts as
                      // live only when all four hold their values, so a half-written row fails the
                      // case.
                      const auto& vr = B().vr();
                      return vr.reg(0x1D) == 0x60 && vr.reg(0x1E) == 0x10 && vr.reg(0x01) == 0x33 && vr.reg(0x03) == 0x19;
                  },
                  "CPU Power Phase Control: Extreme"},
        ApplyCase{"graphics load-line level 8", Ocmr({{"0x4B0", 8}}), [] { return B().vr().reg(0x2E) == 0x00; },
                  "CPU Graphics Load-line Calibration: level 8"},
        ApplyCase{"DRAM index 30 (10 steps down)", Ocmr({{"402", {31, 0}}}),
                  [] { return B().railController().reg(0x03) == 0x8A && B().rails().millivolts("vdram") == 1150; },
                  "DRAM Voltage: index 30"},
        ApplyCase{"CPU input index 45", Ocmr({{"382", {46, 0}}}),
                  [] { return B().rails().millivolts("vccin") == 1950; }, "CPU Input Voltage: index 45"},
        ApplyCase{"PLL termination index 20", Ocmr({{"394", {21, 0}}}),
                  [] { return B().rails().millivolts("vccpll") == 1000; }, "PLL Termination Voltage: index 20"},
        ApplyCase{"CPU 1.8 V small rail raised", Ocmr({{"392", {2, 0}}}),
                  [] { return B().rails().millivolts("cpu_1v8_small") == 1900; }, "CPU 1.8V Small Rail: raised"},
        ApplyCase{"PCH 1.8 V rail raised", Ocmr({{"523", {2, 0}}}),
                  [] { return B().rails().millivolts("pch_1v8_primary") == 1900; }, "PCH 1.8V Primary Voltage: raised"},
        ApplyCase{"SYS fan DC", Var("OrvaAiroSetupData", {{"28", 1}}),
                  [] { return !B().fanHeaders().drivesPwm(SioReading::Chassis1Fan); }, "chassis fan 1 mode: DC"},
        ApplyCase{"pump DC", Var("OrvaAiroSetupData", {{"112", 1}}),
                  [] { return !B().fanHeaders().drivesPwm(SioReading::PumpFan); }, "pump mode: DC"},
        ApplyCase{"RGB LED S0 off (mode 1)", Var("SetupLedData", {{"3", 1}}),
                  [] { return B().superio().configRegister(0x12, 0xF0) == 0x00; }, "RGB LED S0: 1"},
        ApplyCase{"RGB LED S5 mode 3", Var("SetupLedData", {{"4", 3}}),
                  [] { return B().superio().configRegister(0x12, 0xF1) == 0x02; }, "RGB LED S5: 3"}));

// A header set to PWM after DC stays there; DC from the plug-in's switch
// is replaced by what the firmware stores.
TEST(Post, AFanSetToPwmIsDrivenPwmEvenAfterTheSwitchesSaidDc) {
    // The fan settings lie 28 bytes apart: 0 for the CPU fan, 28, 56 and 84 for chassis fans 1 to
    // 3, and 112 for the pump. A stored 1 asks for DC and 2 for PWM.
    BoardWith(Var("OrvaAiroSetupData", {{"56", 2}}));
    B().superio().setConfigRegister(0x0D, 0xE1, 0x08);  // chassis 2 on the chip's low-speed control
    // Without this the test could pass on a header that had been PWM all along. It stops here
    // unless the register write really turned the header to DC.
    ASSERT_FALSE(B().fanHeaders().drivesPwm(SioReading::Chassis2Fan));
    B().superio().setGpioPin(26, true, false);
    // A reboot resets the chip, and POST drives the header PWM itself.
    B().reboot();
    EXPECT_TRUE(B().fanHeaders().drivesPwm(SioReading::Chassis2Fan));
    // Bits 6 and 7 of this direction byte are pins 26 and 27. A clear bit means output and a set
    // bit means input, so 0x80 is the pair with 26 driven and 27 let go.
    EXPECT_EQ(B().superio().gpioDirection(2) & 0xC0, 0x80) << "pin 26 an output, 27 released";
}

// Auto mode: the firmware finds a three-wire fan, drives its header DC and
// says so in "OrvaFanSetupFeatures" at the fan number.
TEST(Post, AutoModeDetectsAThreeWireFan) {
    // No variable is patched, so the mode comes from the default settings. Only the simulated fan
    // differs: it has no PWM input, which is what the detection has to find.
    BoardWith(json::object(), {{"superio", {{"fans", {{"chassisFan2", {{"pwmInput", false}}}}}}}});
    const sim::BootRecord& r = B().reboot();
    EXPECT_FALSE(B().fanHeaders().drivesPwm(SioReading::Chassis2Fan));
    // Chassis fan 1 keeps the profile's own fan and serves as the control: detection must decide
    // for each header and not switch them all to DC.
    EXPECT_TRUE(B().fanHeaders().drivesPwm(SioReading::Chassis1Fan));
    // The last argument is the fan number and not the chassis number, so chassis fan 2 is found at
    // 3. Fan number 1 is read as well to show that the mark is not set for a fan that was not
    // detected as three-wire.
    EXPECT_EQ(sim::setup::read(B().variables(), sim::setup::kFanDetected, 3), 1u) << "fan number 3";
    EXPECT_EQ(sim::setup::read(B().variables(), sim::setup::kFanDetected, 1), 0u);
    EXPECT_TRUE(Has(r.applied, "chassis fan 2 mode: auto: DC"));
}

// --- what POST refuses -----------------------------------------------------------

struct RefuseCase {
    const char* what;
    json variables;
    json profile;  // over the default
    // Called once before and once after the boot. The case without integrated graphics has no
    // register to watch, so its reader returns a constant 0 and the refused line alone carries
    // that case.
    std::function<uint64_t()> hardware;  // what must not change
    const char* refused;
};

class PostRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(PostRefuses, AValueTheHardwareWouldRefuseIsNotAppliedAndReported) {
    const RefuseCase& c = GetParam();
    BoardWith(c.variables, c.profile);
    // Read after BoardWith, so the comparison is with the reset value of this case's own profile.
    // A locked or reduced processor need not start from the same values as the default one.
    const uint64_t before = c.hardware();
    const sim::BootRecord& r = B().reboot();
    EXPECT_EQ(c.hardware(), before) << c.what;
    EXPECT_TRUE(Has(r.refused, c.refused)) << c.what << "\n" << Joined(r.refused);
}

// Most cases sit just past a limit, such as ring ratio 81 against 80 or load-line level 9 against
// 8. The byte arrays decode as in the table above: C4 09 is 2500 mV, 18 FC is -1000 mV, C0 27 09
// 00 is 600000 kHz and 88 13 is 5000 W. The power limit field has 15 bits in eighths of a watt, so
// it ends at 32767 / 8, which is 4095 whole watts. The stored 171 is index 170, ten past the end
// of the range.
INSTANTIATE_TEST_SUITE_P(
    Fields, PostRefuses,
    ::testing::Values(
        RefuseCase{"a P-core ratio above the maximum 85", Ocmr({{"54", 2}, {"55", 90}}), {}, [] { return Msr(0x1AD); },
                   "P-core group 0 ratio: 90: above the processor's maximum 85"},
        RefuseCase{"a locked processor's ratio above its group limit", Ocmr({{"54", 2}, {"57", 0x38}}),
                   {{"cpu", {{"unlocked", false}}}}, [] { return Msr(0x1AD); },
                   "P-core group 2 ratio: 56: above the processor's maximum 55"},
        RefuseCase{"ratio limits on a processor that takes none", Ocmr({{"54", 2}, {"55", 40}}),
                   {{"cpu", {{"programmableRatioLimits", false}}}}, [] { return Msr(0x1AD); },
                   "P-core ratio limits (MSR 0x1AD): 0x373737373737"},
        RefuseCase{"a ring ratio above the domain's 80", Ocmr({{"0x540", 81}}), {}, [] { return Msr(0x620); },
                   "ring ratio: 81: above the processor's maximum 80"},
        RefuseCase{"a graphics ratio above 60", Ocmr({{"52", 61}}), {}, [] { return uint64_t(Domain(1).maxOcRatio); },
                   "graphics ratio: 61: above the graphics' maximum 60"},
        RefuseCase{"a graphics ratio without graphics", Ocmr({{"52", 30}}), {{"cpu", {{"integratedGraphics", false}}}},
                   [] { return uint64_t(0); }, "graphics ratio: 30: the processor has no integrated graphics"},
        RefuseCase{"an AVX offset of 31", Ocmr({{"0x541", 32}}), {},
                   [] { return uint64_t(B().cpu().ocMailbox().avxOffsetWord()); }, "AVX offset: 31: above 30 bins"},
        RefuseCase{"a core voltage target of 2500 mV", Ocmr({{"0x548", {1, 0, 0, 0xC4, 0x09, 1}}}), {},
                   [] { return uint64_t(Domain(0).voltageTarget); }, "core voltage: offset 0 mV, target 2500 mV"},
        RefuseCase{"a system agent offset of -1000 mV", Ocmr({{"0x558", {1, 0x18, 0xFC, 0, 0, 0}}}), {},
                   [] { return uint64_t(Domain(4).voltageOffset); }, "system agent voltage: offset -1000 mV"},
        RefuseCase{"a voltage offset on a domain without offsets", Ocmr({{"0x550", {1, 20, 0, 0, 0, 0}}}),
                   {{"cpu", {{"ocMailbox", {{"ring", {{"voltageOffsets", false}}}}}}}},
                   [] { return uint64_t(Domain(2).voltageOffset); }, "ring voltage: offset 20 mV, target 0 mV, mode 0: the processor refused it (0x5)"},
        RefuseCase{"BCLK 600 MHz", Ocmr({{"1", {0xC0, 0x27, 0x09, 0}}}), {},
                   [] { return uint64_t(B().clockGenerator().bclkKhz()); },
                   "BCLK: 600000 kHz: outside the clock generator's range"},
        RefuseCase{"PL1 5000 W", Ocmr({{"0x3F1", {0x88, 0x13}}}), {},
                   [] { return B().packagePower().powerLimitRegister() & 0xFFFF; }, "PL1: 5000 W: beyond what the limit field holds (4095 W)"},
        RefuseCase{"load-line level 9", Ocmr({{"0x4A3", 9}}), {}, [] { return uint64_t(B().vr().reg(0x0D)); },
                   "CPU Load-line Calibration: level 9: the regulator has levels 1-8"},
        RefuseCase{"phase row 3", Ocmr({{"0x4AC", 3}}), {}, [] { return uint64_t(B().vr().reg(0x1D)); },
                   "CPU Power Phase Control: row 3"},
        RefuseCase{"DRAM index 170", Ocmr({{"402", {171, 0}}}), {}, [] { return uint64_t(B().railController().reg(3)); },
                   "DRAM Voltage: index 170: outside the regulator's range 0-160"},
        RefuseCase{"a two-level rail at index 2", Ocmr({{"521", {3, 0}}}), {},
                   [] { return uint64_t(B().pchGpio().dw0(0x08000013)); }, "PCH Core Voltage: index 2: the rail has two levels"},
        RefuseCase{"the CPU fan in DC", Var("OrvaAiroSetupData", {{"0", 1}}), {},
                   [] { return uint64_t(B().fanHeaders().drivesPwm(SioReading::CpuFan)); },
                   "CPU fan mode: DC: the header has no DC drive"},
        RefuseCase{"a fan mode of 3", Var("OrvaAiroSetupData", {{"84", 3}}), {},
                   [] { return uint64_t(B().fanHeaders().drivesPwm(SioReading::Chassis3Fan)); }, "chassis fan 3 mode: 3"},
        RefuseCase{"an LED mode of 4", Var("SetupLedData", {{"3", 4}}), {},
                   [] { return uint64_t(B().superio().configRegister(0x12, 0xF0)); }, "RGB LED S0: 4: not a mode"},
        RefuseCase{"a package C-state limit of 9", Var("CpuSetup", {{"0x4C", 9}}), {}, [] { return Msr(0xE2); },
                   "C-states: 1, limit 9: not a setting"}));

// Groups the hardware takes are applied beside one it refuses.
TEST(Post, AGroupRefusedLeavesTheOtherGroupsApplied) {
    BoardWith(Ocmr({{"54", 2}, {"55", {60, 99, 59}}}));
    const sim::BootRecord& r = B().reboot();
    // The ratios 60, 99 and 59 are meant for groups 0 to 2. 99 is above the maximum of 85, so byte
    // 1 keeps its reset value 0x3A while bytes 0 and 2 become 0x3C and 0x3B. The other groups stay
    // at 0x37, or 55.
    EXPECT_EQ(Msr(0x1AD), 0x3737373737'3B3A3Cull) << "group 1 keeps its own 58";
    EXPECT_EQ(r.refused.size(), 1u) << Joined(r.refused);
}

// --- the reset itself ---------------------------------------------------------------

TEST(Reset, VolatileStateReturnsToResetValuesAndStoredStateStays) {
    // Both kinds of reset have to give the same hardware and keep the same stored state; only the
    // recorded cause differs. The board is made anew in each round so that the second does not
    // inherit the first one's changes.
    for (bool powerCycle : {false, true}) {
        sim::resetBoard();
        // The running system changed the hardware ...
        ASSERT_TRUE(B().cpu().writeMsr(0x620, 0x2020));
        ASSERT_TRUE(B().cpu().writeMsr(0x1AD, 0x4040404040404040));
        // Bit 63 locks the power limit register until the next reset. It is added to the present
        // value so that the limits themselves do not change.
        B().packagePower().writeMsr(0x610, B().packagePower().powerLimitRegister() | 1ull << 63);
        B().vr().setReg(0x0D, 0x00);
        B().superio().setConfigRegister(0x0D, 0xE1, 0x19);
        B().superio().setHwmRegister(1, 0x00, 0x01);
        B().pchGpio().setDw0(0x08000014, 0x44000201);
        // Sets the mailbox's own copy of the ratio directly. It is held apart from MSR 0x1AD, so
        // the reset must restore both, and both are checked below.
        B().cpu().ocMailbox().domain(0).maxOcRatio = 70;
        // ... and a setting was stored.
        ASSERT_EQ(B().variables().writeField(u"Setup", *sim::Guid::parse(sim::setup::kSetup.guid), 0x53, 1, 0x5A),
                  sim::FieldResult::Ok);
        // The per-group cases store 2 in this control byte. With 0 the boot is expected to leave
        // MSR 0x1AD at its reset ratios, so the check below sees the reset and not a stored
        // override.
        sim::setup::write(B().variables(), sim::setup::kPCoreRatioControl, 0);
        B().flash().cmos().set(0x40, 0x5A);  // CMOS keeps its battery through both
        powerCycle ? B().powerCycle() : B().reboot();
        EXPECT_EQ(B().flash().cmos().at(0x40), 0x5A);
        // The low byte is the highest ring ratio, 0x32 or 50, and the next byte the lowest, 8. The
        // write of 0x2020 had set both to 32, so both halves show the reset.
        EXPECT_EQ(Msr(0x620), 0x0832u);
        // Groups 0 and 1 reset to 0x3A, or 58, and the other six to 0x37, or 55.
        EXPECT_EQ(Msr(0x1AD), 0x3737373737373A3Au);
        EXPECT_EQ(B().packagePower().powerLimitRegister() >> 63, 0u) << "unlocked by the reset";
        EXPECT_EQ(B().vr().reg(0x0D), 0x88);
        EXPECT_EQ(B().superio().configRegister(0x0D, 0xE1), 0x00);
        EXPECT_EQ(B().superio().hwmRegister(1, 0x00), 0x1C);
        // Only the low half of the pad's register is compared; the upper half is left out of the
        // check.
        EXPECT_EQ(B().pchGpio().dw0(0x08000014) & 0xFFFF, 0x0100u);
        EXPECT_EQ(Domain(0).maxOcRatio, 58);
        // Starts at 0 so that a read which delivers nothing shows up as a mismatch with 0x5A.
        uint32_t kept = 0;
        B().variables().readField(u"Setup", *sim::Guid::parse(sim::setup::kSetup.guid), 0x53, 1, kept);
        EXPECT_EQ(kept, 0x5Au) << "variables are non-volatile";
        EXPECT_EQ(B().lastBoot()->cause, powerCycle ? sim::ResetCause::PowerCycle : sim::ResetCause::Reboot);
    }
}

// With the factory settings a boot programs what the hardware has already.
TEST(Reset, FactorySettingsBootToTheProfilesResetValues) {
    sim::resetBoard();
    // Gathers the state in a fixed order, so two snapshots can be compared element by element and
    // a failure names the first position that differs. A register that POST begins to program
    // should be added here, or a wrong default for it goes unnoticed.
    auto snapshot = [] {
        std::vector<uint64_t> s;
        for (uint32_t msr : {0x1ADu, 0x650u, 0x620u, 0x1A0u, 0xE2u, 0x194u}) s.push_back(Msr(msr));
        s.push_back(B().packagePower().powerLimitRegister());
        for (uint8_t d : {0u, 1u, 2u, 4u, 5u})
            s.insert(s.end(), {Domain(d).maxOcRatio, Domain(d).voltageTarget, Domain(d).voltageOffset,
                               Domain(d).voltageTargetMode});
        s.push_back(B().cpu().ocMailbox().avxOffsetWord());
        s.push_back(B().cpu().graphicsRatio()->request());
        // Packs two chips into one entry: the regulator's register in bits 0 to 7 and the rail
        // controller's register of the same number in bits 8 to 15.
        for (unsigned r = 0; r < 256; ++r) s.push_back(B().vr().reg(uint8_t(r)) | B().railController().reg(uint8_t(r)) << 8);
        // Starts at 0x30 because the Super I/O registers below that are global to the chip; those
        // from 0x30 up belong to the selected logical device.
        for (uint8_t dev = 0; dev < 0x20; ++dev)
            for (unsigned r = 0x30; r < 0x100; ++r) s.push_back(B().superio().configRegister(dev, uint8_t(r)));
        for (uint32_t pad : {0x08000013u, 0x08000014u, 0x08000015u, 0x08110015u, 0x080B000Du}) s.push_back(B().pchGpio().dw0(pad));
        s.push_back(B().clockGenerator().bclkKhz());
        return s;
    };
    const std::vector<uint64_t> before = snapshot();
    const sim::BootRecord& r = B().reboot();
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(r.refused.empty()) << Joined(r.refused);
    EXPECT_FALSE(r.stoppedInSetup);
}

TEST(Reset, AWatchdogTimeoutResetsTheBoardWithItsCause) {
    sim::resetBoard();
    ASSERT_TRUE(B().cpu().writeMsr(0x620, 0x2020));
    // This reference is used again after the reset, so a reset has to restore the chip in place.
    // Replacing the object would leave it dangling.
    sim::SuperIo& sio = B().superio();
    sio.setConfigRegister(0x0D, 0xF0, 0x08);  // a timeout asserts the reset
    sio.setConfigRegister(0x08, 0x30, 0x10);
    // The count is in seconds: 3 lets the timer run through 2999 ms and expire at 3000 ms, which
    // the two advances below hit from either side.
    sio.setConfigRegister(0x08, 0xF9, 3);
    // Cleared after the register writes above, so that the first event left in the trace is the
    // reset itself.
    B().trace().clear();
    B().clock().advance(2999);
    // A freshly made board has no boot record, so the mere presence of one later shows that the
    // watchdog caused a boot.
    EXPECT_FALSE(B().lastBoot()) << "not yet";
    B().clock().advance(1);
    ASSERT_TRUE(B().lastBoot());
    EXPECT_EQ(B().lastBoot()->cause, sim::ResetCause::Watchdog);
    // The simulated clock runs on through the reset, so the start time is the moment of the
    // timeout and not 0.
    EXPECT_EQ(B().lastBoot()->startMs, 3000u);
    EXPECT_EQ(Msr(0x620), 0x0832u) << "volatile state back to reset";
    EXPECT_TRUE(sio.watchdog().timedOut()) << "the flag tells the firmware why";
    EXPECT_EQ(sio.configRegister(0x08, 0x30), 0x00) << "the timer stopped";
    const auto& events = B().trace().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, sim::TraceKind::Reset);
    EXPECT_EQ(events.front().note, "watchdog");
    // Ten more minutes pass. Had the reset left the timer running, it would expire again and a
    // later boot would replace this record, moving its start time.
    B().clock().advance(600000);
    EXPECT_EQ(B().lastBoot()->startMs, 3000u) << "one reset";
}

// --- POST codes, fast boot, setup ------------------------------------------------------

std::vector<uint8_t> PostCodesInTrace() {
    // Takes the codes from the port writes in the trace, not from the boot record, so the two can
    // be checked against each other.
    std::vector<uint8_t> codes;
    for (const sim::TraceEvent& e : B().trace().events())
        if (e.kind == sim::TraceKind::PortOut && e.address == 0x80) codes.push_back(uint8_t(e.value));
    return codes;
}

TEST(Post, CodesGoToPort0x80AndTheTraceInOrder) {
    sim::resetBoard();
    // Whatever the trace held before is dropped; otherwise earlier writes to port 0x80 would come
    // ahead of this boot's codes in the comparison.
    B().trace().clear();
    const sim::BootRecord& r = B().reboot();
    const std::vector<uint8_t> full = {0x10, 0x2B, 0x60, 0x61, 0x70, 0x90, 0x92, 0x99, 0x9A, 0xAD};
    EXPECT_EQ(r.postCodes, full);
    EXPECT_EQ(PostCodesInTrace(), full);
    EXPECT_EQ(B().postCode().code(), 0xAD);
    EXPECT_EQ(simtest::portIn(0x80, 1), 0xADu) << "the port reads the last code";
    EXPECT_EQ(r.endMs - r.startMs, 8000u);
    EXPECT_FALSE(r.fastBoot);
}

TEST(Post, FastBootAfterAResetAndTheG3ChoiceAfterPowerLoss) {
    struct Case {
        const char* what;
        int fastBoot, afterG3;
        sim::ResetCause cause;
        bool fast;
    };
    // The two settings are opposite in each row, so a boot that consults the wrong one gets the
    // wrong answer. A reboot follows the first; a power cycle and a power-on follow the second.
    const Case cases[] = {
        {"reboot, Fast Boot Disabled", 0, 1, sim::ResetCause::Reboot, false},
        {"reboot, Fast Boot Auto", 1, 0, sim::ResetCause::Reboot, true},
        {"power cycle, Normal Boot after G3", 1, 0, sim::ResetCause::PowerCycle, false},
        {"power cycle, Fast Boot after G3", 0, 1, sim::ResetCause::PowerCycle, true},
        {"power-on, Fast Boot after G3", 0, 1, sim::ResetCause::PowerOn, true},
    };
    for (const Case& c : cases) {
        BoardWith(Var("Setup", {{"2", c.fastBoot}, {"0xD17", c.afterG3}}));
        const sim::BootRecord& r = c.cause == sim::ResetCause::Reboot      ? B().reboot()
                                   : c.cause == sim::ResetCause::PowerOn ? B().powerOn()
                                                                          : B().powerCycle();
        EXPECT_EQ(r.fastBoot, c.fast) << c.what;
        EXPECT_EQ(r.endMs - r.startMs, c.fast ? 1300u : 8000u) << c.what;
        // A fast boot leaves out 0x92, 0x99 and 0x9A, which makes seven codes instead of ten, and
        // takes 1300 ms instead of 8000 ms.
        const std::vector<uint8_t> fast = {0x10, 0x2B, 0x60, 0x61, 0x70, 0x90, 0xAD};
        if (c.fast) EXPECT_EQ(r.postCodes, fast) << c.what;
        else EXPECT_EQ(r.postCodes.size(), 10u) << c.what;
    }
}

TEST(Post, OsIndicationsBit0StopsTheBootInSetupAndIsCleared) {
    // 0x05 sets bits 0 and 2, so the test can tell clearing one bit from clearing the byte. The
    // second argument merges in Setup with Fast Boot on, so the request must be honoured even when
    // a fast boot is chosen.
    BoardWith(Var("OsIndications", {{"0", 0x05}}), {{"variables", Var("Setup", {{"2", 1}})}});
    const sim::BootRecord& r = B().reboot();
    EXPECT_TRUE(r.stoppedInSetup);
    EXPECT_EQ(r.postCodes.back(), 0xA0);
    EXPECT_EQ(B().postCode().code(), 0xA0) << "the display shows where it stopped";
    EXPECT_EQ(sim::setup::read(B().variables(), sim::setup::kOsIndications), 0x04u) << "bit 0 cleared, bit 2 kept";
    // The request is good for one boot. The second reboot reads the variable as the first left it
    // and must run through to 0xAD.
    const sim::BootRecord& next = B().reboot();
    EXPECT_FALSE(next.stoppedInSetup);
    EXPECT_EQ(next.postCodes.back(), 0xAD);
}

TEST(Post, TheRecordIsKeptInTheStateDirectory) {
    simtest::ScratchDir dir("boot");
    sim::resetBoard({}, dir.str());
    EXPECT_FALSE(B().lastBoot());
    // Level 9 is one the regulator does not have, so the boot records a refusal and the comparison
    // of the refused lists below has something to compare.
    sim::setup::write(B().variables(), sim::setup::kLoadLine, 9);
    B().powerCycle();
    // The first board is still open here, so the record must be on disk once the boot is over and
    // cannot wait for the board to be closed.
    auto reopened = sim::Board::open(dir.str());
    ASSERT_TRUE(reopened->lastBoot());
    EXPECT_EQ(reopened->lastBoot()->cause, sim::ResetCause::PowerCycle);
    EXPECT_EQ(reopened->lastBoot()->refused, B().lastBoot()->refused);
    EXPECT_EQ(reopened->lastBoot()->postCodes, B().lastBoot()->postCodes);
    EXPECT_EQ(reopened->lastBoot()->toJson(), B().lastBoot()->toJson());
}

// --- the firmware's field table ------------------------------------------------------------

// No two fields share a byte, and each lies inside its variable as the
// default profile makes it.
TEST(SetupFields, FieldsDoNotOverlapAndLieInsideTheirVariables) {
    sim::resetBoard();
    // Holds each claimed byte as variable name and offset. The GUID is not part of the key, so two
    // variables of the same name would count as one.
    std::set<std::pair<std::u16string, uint32_t>> bytes;
    for (const sim::setup::Field* f : sim::setup::kAllFields) {
        const sim::Variable* v = B().variables().find(f->variable->name, sim::setup::guidOf(*f->variable));
        // Has to stop the test and not just record a failure, because v is dereferenced below.
        ASSERT_NE(v, nullptr) << f->name;
        for (unsigned i = 0; i < f->count; ++i)
            for (unsigned b = 0; b < f->size; ++b) {
                // Element i starts i strides after the field's offset. A field at offset 10 with
                // count 2, stride 4 and size 2 covers bytes 10, 11, 14 and 15.
                const uint32_t at = f->offset + i * f->stride + b;
                EXPECT_LT(at, v->data.size()) << f->name;
                // insert reports false when the byte is already taken, by another field or by an
                // earlier element of the same one.
                EXPECT_TRUE(bytes.insert({f->variable->name, at}).second) << f->name << " byte " << at;
            }
        // The stride has no effect on a field with a single element, so it may be 0 there. With
        // more elements it must be at least the element's size, or they would run into each other.
        EXPECT_TRUE(f->count == 1 || f->stride >= f->size) << f->name;
    }
}

}  // namespace
