// Board voltage items of group 0x03 on the board: the regulator's core and
// graphics rails in code and offset mode, the rail controller's trimmed
// rails and the pad-switched rails, as registers, variable bytes and the
// voltages the board's rails then carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim/board.h"
#include "tests/support/plugin_process.h"

namespace {

using nlohmann::json;

// Drives the voltage items through get and set and compares three results: the device registers,
// the stored variable fields and the millivolts on the simulated rails. Three encodings are
// covered: regulator codes or signed offsets, sign-and-magnitude steps in the rail controller, and
// pads that switch a rail between two levels. Each PluginProcess is built before the helpers are
// used, since they read the global board it runs against. Register presets go into its profile
// because the regulator's mode at construction decides the range an item publishes.
constexpr ItemId kVrmCore = 0x03020027;
constexpr ItemId kDram = 0x0302001B;
constexpr ItemId kCpuInput = 0x03020034;
constexpr ItemId kSmallRail = 0x03020035;
constexpr ItemId kPll = 0x03020036;
constexpr ItemId kPchCore = 0x03020037;
constexpr ItemId kPch105 = 0x03020038;
constexpr ItemId kPch18 = 0x03020039;
constexpr ItemId kVrmGraphics = 0x03020061;
// OPERATION_IMMEDIATE acts on the hardware and OPERATION_APPLY on the stored variable, for the
// items that have a field there; the tests use them apart to show that neither implies the other.
constexpr uint32_t kBoth = OPERATION_APPLY | OPERATION_IMMEDIATE;

const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");

// A failed read still returns 0, which many tests expect as a value, so the EXPECT inside is what
// tells a missing field from an untouched one.
uint32_t OcmrField(uint32_t offset, uint32_t size) {
    uint32_t v = 0;
    EXPECT_EQ(sim::board().variables().readField(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, offset, size, v),
              sim::FieldResult::Ok);
    return v;
}

sim::VrController& Vr() { return sim::board().vr(); }
uint8_t Rail(uint8_t reg) { return sim::board().railController().reg(reg); }
// An empty result becomes -1, which matches none of the expected voltages, so an unknown rail name
// fails the comparison.
int32_t Millivolts(const char* rail) { return sim::board().rails().millivolts(rail).value_or(-1); }

json VrRegisters(json registers) { return {{"smbus", {{"vr", {{"registers", std::move(registers)}}}}}}; }

// Lines are compared whole, so the expected text must include the trailing \r\n.
bool HasLine(const PluginProcess& plugin, const std::string& line) {
    auto lines = plugin.debugLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// --- C_VRM_VOLTAGE ---------------------------------------------------------

TEST(VrmVoltage, CodeModePublishesTheVidRange) {
    // The 221 indices run from 0 to 220 in 5 mV steps, so the range ends at 600 + 5 * 220 = 1700
    // mV.
    PluginProcess plugin;  // the regulator's mode 1 reads 0x40: code mode
    ItemInfo core = plugin.info(kVrmCore);
    EXPECT_STREQ(core.label, "Actual VRM Core Voltage");
    EXPECT_EQ(core.flags, ITEM_FLAG_08000000);
    EXPECT_EQ(core.minimum, 600u);
    EXPECT_EQ(core.step, 5u);
    EXPECT_EQ(core.count, 221u);
    EXPECT_EQ(core.defaultValue, 0u);
    EXPECT_TRUE(HasLine(plugin, "C_VRM_VOLTAGE::C_VRM_VOLTAGE ModeReg1 = 0x1D, ModeReg2 = 0x1E\r\n"));
    EXPECT_TRUE(HasLine(plugin, "C_VRM_VOLTAGE::C_VRM_VOLTAGE ModeValue1 = 0x40, ModeValue2 = 0x0, item 03020027\r\n"));
    EXPECT_TRUE(HasLine(plugin, "C_VRM_VOLTAGE::C_VRM_VOLTAGE ModeReg1 = 0x39, ModeReg2 = 0x3A\r\n"));
    EXPECT_EQ(plugin.info(kVrmGraphics).count, 221u);
}

// The index is the register code minus 71: 0x8C is 140, and 140 - 71 = 69, logged as 0x45.
TEST(VrmVoltage, CodeModeGetIsTheCodeAbove71) {
    PluginProcess plugin(VrRegisters({{"0x14", "0x8C"}}));
    ItemStatus s = plugin.get(kVrmCore);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 69u);
    EXPECT_TRUE(HasLine(plugin, "C_VRM_VOLTAGE::GetItem value = 0x45\r\n"));
}

// With bit 0x20 set in register 0x1E the offset counts too: 255 + 16 - 71 = 200. This is the
// reading side of a set that goes past code 255.
TEST(VrmVoltage, CodeModeGetAddsTheOffsetWhenModeTwoEnablesIt) {
    PluginProcess plugin(VrRegisters({{"0x14", "0xFF"}, {"0x1E", "0x20"}, {"0x07", 16}}));
    EXPECT_EQ(plugin.get(kVrmCore).value, 200u);
}

// The offset enable is preset so that the set has something to clear; an offset left active would
// be added to the new code. Index 69 becomes code 69 + 71 = 140, and the rail carries 945 mV.
TEST(VrmVoltage, CodeModeSetWritesTheCodeAndTakesOverTheRail) {
    PluginProcess plugin(VrRegisters({{"0x1E", "0x20"}}));
    ItemStatus s = plugin.set(kVrmCore, 69, OPERATION_IMMEDIATE);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x14), 140);
    EXPECT_EQ(Vr().reg(0x1D), 0x50);  // gains the VID override
    EXPECT_EQ(Vr().reg(0x1E), 0x00);  // loses the offset enable
    EXPECT_EQ(Millivolts("vcore"), 600 + 5 * 69);
    EXPECT_TRUE(HasLine(plugin, "C_VRM_VOLTAGE::SetItem code = 0x8C\r\n"));
    EXPECT_EQ(plugin.get(kVrmCore).value, 69u);
}

// Index 200 needs code 271, more than the 8-bit register holds. The code stops at 255, the
// remaining 16 goes into all four offset registers, and bit 0x20 enables them, so get can add the
// parts up to 200 again.
TEST(VrmVoltage, CodeModeSetPastCode255SpillsIntoTheOffsets) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.set(kVrmCore, 200, OPERATION_IMMEDIATE).status, STATUS_OK);
    for (uint8_t r = 0x07; r <= 0x0A; ++r) EXPECT_EQ(Vr().reg(r), 16) << int(r);
    EXPECT_EQ(Vr().reg(0x14), 255);
    EXPECT_EQ(Vr().reg(0x1E) & 0x20, 0x20);
    EXPECT_EQ(Millivolts("vcore"), 600 + 5 * 200);
    EXPECT_EQ(plugin.get(kVrmCore).value, 200u);
}

// The highest index, 220, needs code 291, split into 255 and an offset of 36. The core rail keeps
// code 0xBF, or 191, which is index 120 and therefore still 1200 mV.
TEST(VrmVoltage, GraphicsCodeModeUsesItsOwnRegisters) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.set(kVrmGraphics, 220, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x32), 255);
    EXPECT_EQ(Vr().reg(0x2B), 36);
    EXPECT_EQ(Vr().reg(0x2C), 36);
    EXPECT_EQ(Vr().reg(0x2D), 0);
    EXPECT_EQ(Vr().reg(0x39), 0x50);
    EXPECT_EQ(Vr().reg(0x14), 0xBF);  // the core rail is untouched
    EXPECT_EQ(Millivolts("vgfx"), 600 + 5 * 220);
    EXPECT_EQ(Millivolts("vcore"), 1200);
}

// Clearing bit 0x40 in register 0x1D selects offset mode. The minimum is -635 as a 24-bit signed
// number, which is 127 steps of 5 mV below zero; index 127 is no offset and index 254 is +635 mV.
TEST(VrmVoltage, OffsetModePublishesTheSignedRange) {
    PluginProcess plugin(VrRegisters({{"0x1D", 0}}));
    ItemInfo core = plugin.info(kVrmCore);
    EXPECT_EQ(core.minimum, 0x00FFFD85u);
    EXPECT_EQ(core.step, 5u);
    EXPECT_EQ(core.count, 255u);
    EXPECT_EQ(core.defaultValue, 127u);
}

struct OffsetRead {
    uint8_t reg07;
    uint32_t value;
};

// The register is a two's complement byte: 0xFB is -5, giving 127 - 5 = 122. 0x80 would be -128
// and fall below index 0, so it reads as no offset, index 127.
TEST(VrmVoltage, OffsetModeGetIsTheSignedOffsetAbove127) {
    for (OffsetRead c : {OffsetRead{0xFB, 122}, OffsetRead{0x00, 127}, OffsetRead{0x7F, 254}, OffsetRead{0x81, 0},
                         OffsetRead{0x80, 127}, OffsetRead{0x05, 132}}) {
        PluginProcess plugin(VrRegisters({{"0x1D", 0}, {"0x07", c.reg07}}));
        ItemStatus s = plugin.get(kVrmCore);
        EXPECT_EQ(s.value, c.value) << std::hex << int(c.reg07);
        // 127 is the default index.
        EXPECT_EQ(s.status, STATUS_OK);
    }
}

// Index 122 is an offset of -5, or 0xFB, and lowers the rail by 25 mV. The override bit 0x10 must
// go, because with it on the rail would not follow the processor's voltage. Index 0 gives -127, or
// 0x81, and lowers it by 635 mV.
TEST(VrmVoltage, OffsetModeSetWritesEveryOffsetRegister) {
    PluginProcess plugin(VrRegisters({{"0x1D", "0x10"}}));  // offset mode, override left on
    EXPECT_EQ(plugin.set(kVrmCore, 122, OPERATION_IMMEDIATE).status, STATUS_OK);
    for (uint8_t r = 0x07; r <= 0x0A; ++r) EXPECT_EQ(Vr().reg(r), 0xFB) << int(r);
    EXPECT_EQ(Vr().reg(0x1D), 0x00);  // override off: the rail follows the processor
    EXPECT_EQ(Vr().reg(0x1E), 0x20);
    EXPECT_EQ(Millivolts("vcore"), 1200 - 25);
    EXPECT_EQ(plugin.set(kVrmCore, 127, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x07), 0x00);
    EXPECT_EQ(plugin.set(kVrmCore, 0, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_EQ(Vr().reg(0x07), 0x81);
    EXPECT_EQ(Millivolts("vcore"), 1200 - 635);
}

// The profile picks the mode and with it the limit: 221 is the first bad index in code mode, 255
// in offset mode. The huge values cover wrap-around, since 0xFFFFFFFF + 71 in 32 bits is 70, which
// looks like an ordinary code.
struct RangeCase {
    json profile;
    ItemId id;
    uint32_t value;
};

// A value outside the published range never reaches a regulator register.
TEST(VrmVoltage, AValueOutsideTheRangeIsRefused) {
    for (RangeCase c : {RangeCase{json::object(), kVrmCore, 221}, RangeCase{json::object(), kVrmGraphics, 0xFFFFFFFF},
                        RangeCase{VrRegisters({{"0x1D", 0}}), kVrmCore, 255},
                        RangeCase{VrRegisters({{"0x1D", 0}}), kVrmCore, 0x80000000}}) {
        PluginProcess plugin(c.profile);
        // Counted after construction, so that register traffic during start-up cannot affect the
        // comparison.
        uint64_t writes = Vr().writes();
        ItemStatus s = plugin.set(c.id, c.value, kBoth);
        EXPECT_EQ(s.status, STATUS_OUT_OF_RANGE) << std::hex << c.id << " " << c.value;
        EXPECT_EQ(Vr().writes(), writes);
        EXPECT_EQ(Vr().reg(0x14), 0xBF);
        EXPECT_EQ(Vr().reg(0x07), 0x00);
    }
}

// An apply-only set succeeds without a single regulator write, and even a set with both operations
// leaves the checked variable bytes at 0.
TEST(VrmVoltage, OnlyAnImmediateSetTouchesTheRegulatorAndNeverTheVariable) {
    PluginProcess plugin;
    uint64_t writes = Vr().writes();
    EXPECT_EQ(plugin.set(kVrmCore, 69, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(Vr().writes(), writes);
    EXPECT_EQ(plugin.set(kVrmCore, 69, kBoth).status, STATUS_OK);
    EXPECT_EQ(OcmrField(334, 1), 0u);
    EXPECT_EQ(OcmrField(352, 1), 0u);
}

// The fault is armed after construction, so the items have already been set up with a working
// regulator, and armed again before the set so that this request meets a failure too.
TEST(VrmVoltage, ARegulatorThatDoesNotAnswerFailsInsteadOfReportingAValue) {
    PluginProcess plugin;
    sim::board().faults().failSmbusCycles(sim::SmbusFault::Nak, 1, 0x20);
    ItemStatus s = plugin.get(kVrmCore);
    EXPECT_EQ(s.status, STATUS_FAILED);
    EXPECT_EQ(s.value, 0xDEADBEEFu);
    sim::board().faults().failSmbusCycles(sim::SmbusFault::Nak, 1, 0x20);
    EXPECT_EQ(plugin.set(kVrmCore, 69, OPERATION_IMMEDIATE).status, STATUS_FAILED);
    // The mode register's read failed: nothing was written at all.
    EXPECT_EQ(Vr().reg(0x1D), 0x40);
    EXPECT_EQ(Vr().reg(0x14), 0xBF);
}

// The item stays published with the disabled flag, unlike an internal item, which cannot be found.
TEST(VrmVoltage, AnAbsentRegulatorLeavesTheItemsDisabled) {
    PluginProcess plugin(json{{"smbus", {{"vr", {{"present", false}}}}}});
    EXPECT_TRUE(plugin.info(kVrmCore).flags & ITEM_FLAG_DISABLED);
    EXPECT_EQ(plugin.get(kVrmCore).status, STATUS_FAILED);
}

TEST(VrmVoltage, GraphicsVoltageIsInternalWithoutIntelGraphics) {
    PluginProcess plugin(json{{"cpu", {{"integratedGraphics", false}}}});
    EXPECT_EQ(plugin.find(kVrmGraphics), nullptr);
    EXPECT_NE(plugin.find(kVrmCore), nullptr);
    EXPECT_TRUE(HasLine(plugin, "register internal item 03020061\r\n"));
    EXPECT_TRUE(HasLine(plugin, "IGD Present = 0xFFFF.\r\n"));
}

// --- C_MISC_VOLTAGE --------------------------------------------------------

struct MiscRead {
    uint8_t code;
    uint32_t value;
};

// Bit 0x80 is the sign and the low bits count steps from default index 40: 0x85 is -5 and gives
// 35, 0x0A gives 50. Both 0x00 and 0x80 mean no step. This differs from the regulator's two's
// complement offsets.
TEST(MiscVoltage, DramReadsStepsAwayFromItsDefault) {
    for (MiscRead c : {MiscRead{0x85, 35}, MiscRead{0x0A, 50}, MiscRead{0x00, 40}, MiscRead{0x80, 40}}) {
        PluginProcess plugin(json{{"smbus", {{"railController", {{"registers", {{"0x03", c.code}}}}}}}});
        ItemStatus s = plugin.get(kDram);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, c.value) << std::hex << int(c.code);
        char line[64];
        snprintf(line, sizeof line, "C_MISC_VOLTAGE::GetItem: pStatus->value = 0x%X\r\n", c.value);
        EXPECT_TRUE(HasLine(plugin, "C_MISC_VOLTAGE::GetItem Start...\r\n"));
        EXPECT_TRUE(HasLine(plugin, line)) << line;
    }
}

// Index 30 lies ten steps below 40, so the code is 0x80 | 10 = 0x8A. The variable holds 31, one
// more than the index, which keeps a chosen index 0 distinct from an untouched field. The low 24
// bits of the minimum are 100000, the 1000 mV base in hundredths of a millivolt.
TEST(MiscVoltage, DramSetStoresValuePlusOneAndWritesTheStepCode) {
    PluginProcess plugin;
    ItemInfo info = plugin.info(kDram);
    EXPECT_EQ(info.minimum, 0xFE0186A0u);
    EXPECT_EQ(info.defaultValue, 40u);
    EXPECT_EQ(plugin.set(kDram, 30, kBoth).status, STATUS_OK);
    EXPECT_EQ(OcmrField(402, 2), 31u);
    EXPECT_EQ(Rail(0x03), 0x8A);
    EXPECT_EQ(Millivolts("vdram"), 1000 + 5 * 30);
    EXPECT_TRUE(HasLine(plugin, "C_MISC_VOLTAGE::SetItem Start...\r\n"));
    EXPECT_TRUE(HasLine(plugin, "C_MISC_VOLTAGE::SetItem nVolIndex = 8A\r\n"));
    EXPECT_EQ(plugin.get(kDram).value, 30u);
}

struct MiscSet {
    ItemId id;
    uint32_t value;
    uint32_t operation;
    uint8_t reg;
    uint8_t code;  // the register afterwards
    uint32_t variableOffset;
    uint32_t variable;  // the field afterwards
    const char* rail;
    int32_t millivolts;
};

// The codes follow from each item's default index: 30 for the CPU input, 25 for the PLL, 40 for
// DRAM. CPU input 0 is thirty steps down, 0x80 | 30 = 0x9E, and is stored as 1. Rows lacking an
// operation expect the register or the field to keep its 0.
TEST(MiscVoltage, EachRailTakesItsCodeAndOnlyTheOperationsAsked) {
    for (MiscSet c : {MiscSet{kCpuInput, 35, OPERATION_IMMEDIATE, 0x01, 5, 382, 0, "vccin", 1500 + 10 * 35},
                      MiscSet{kCpuInput, 0, kBoth, 0x01, 0x9E, 382, 1, "vccin", 1500},
                      MiscSet{kPll, 20, kBoth, 0x02, 0x85, 394, 21, "vccpll", 800 + 10 * 20},
                      MiscSet{kPll, 100, OPERATION_APPLY, 0x02, 0, 394, 101, "vccpll", 1050},
                      MiscSet{kDram, 160, kBoth, 0x03, 120, 402, 161, "vdram", 1000 + 5 * 160},
                      MiscSet{kDram, 41, 0, 0x03, 0, 402, 0, "vdram", 1200}}) {
        PluginProcess plugin;
        EXPECT_EQ(plugin.set(c.id, c.value, c.operation).status, STATUS_OK) << std::hex << c.id;
        EXPECT_EQ(Rail(c.reg), c.code) << std::hex << c.id << " " << c.value;
        EXPECT_EQ(OcmrField(c.variableOffset, 2), c.variable) << std::hex << c.id << " " << c.value;
        EXPECT_EQ(Millivolts(c.rail), c.millivolts) << std::hex << c.id << " " << c.value;
    }
}

// One more than 0xFFFFFFFF wraps to 0, so the range check has to come before the value is turned
// into its stored form. ORing the three fields checks that all of them are still 0.
TEST(MiscVoltage, AValueOutsideTheRangeIsRefusedAndNothingIsStored) {
    for (auto [id, value] : {std::pair{kDram, 161u}, std::pair{kCpuInput, 61u}, std::pair{kPll, 0xFFFFFFFFu}}) {
        PluginProcess plugin;
        uint64_t writes = sim::board().railController().writes();
        EXPECT_EQ(plugin.set(id, value, kBoth).status, STATUS_OUT_OF_RANGE) << std::hex << id;
        EXPECT_EQ(sim::board().railController().writes(), writes);
        EXPECT_EQ(OcmrField(382, 2) | OcmrField(394, 2) | OcmrField(402, 2), 0u);
    }
}

TEST(MiscVoltage, ARailControllerThatDoesNotAnswerFailsTheRequest) {
    PluginProcess plugin(json{{"smbus", {{"railController", {{"present", false}}}}}});
    EXPECT_EQ(plugin.get(kDram).status, STATUS_FAILED);
    EXPECT_EQ(plugin.set(kDram, 30, OPERATION_IMMEDIATE).status, STATUS_FAILED);
}

// --- C_GPIO_VOLTAGE --------------------------------------------------------

struct SwitchedRail {
    ItemId id;
    uint32_t pad;
    uint32_t variableOffset;
    const char* rail;
    int32_t baseMv;
    // The low 24 bits give the base voltage in hundredths of a millivolt: 0x014050 is 82000, or
    // 820 mV. In the same unit the step of 10000 is the 100 mV that a high pad adds.
    uint32_t minimum;
};

class GpioVoltage : public ::testing::TestWithParam<SwitchedRail> {};

// Get reports the pad's level, not the stored number: after a set of 2 it returns 0 while the
// field holds 3. The closing apply-only set stores 2 but leaves the pad an input, so the rail
// stays at its base voltage.
TEST_P(GpioVoltage, AnOddValueDrivesThePadHighAndAnEvenOneMakesItAnInput) {
    const SwitchedRail& c = GetParam();
    PluginProcess plugin;
    EXPECT_EQ(plugin.info(c.id).minimum, c.minimum);
    EXPECT_EQ(plugin.info(c.id).step, 10000u);
    sim::board().pchGpio().setDw0(c.pad, 0x44000200);  // output, driving low
    EXPECT_EQ(plugin.get(c.id).value, 0u);

    EXPECT_EQ(plugin.set(c.id, 1, OPERATION_IMMEDIATE).status, STATUS_OK);
    EXPECT_TRUE(sim::board().pchGpio().drivesHigh(c.pad));
    EXPECT_EQ(Millivolts(c.rail), c.baseMv + 100);
    EXPECT_EQ(plugin.get(c.id).value, 1u);
    EXPECT_EQ(OcmrField(c.variableOffset, 2), 0u);

    EXPECT_EQ(plugin.set(c.id, 2, kBoth).status, STATUS_OK);
    EXPECT_EQ(sim::board().pchGpio().dw0(c.pad) & 0x300, 0x100u);  // input
    EXPECT_EQ(Millivolts(c.rail), c.baseMv);
    EXPECT_EQ(plugin.get(c.id).value, 0u);
    EXPECT_EQ(OcmrField(c.variableOffset, 2), 3u);

    EXPECT_EQ(plugin.set(c.id, 1, OPERATION_APPLY).status, STATUS_OK);
    EXPECT_EQ(OcmrField(c.variableOffset, 2), 2u);
    EXPECT_EQ(Millivolts(c.rail), c.baseMv);
}

INSTANTIATE_TEST_SUITE_P(Rails, GpioVoltage,
                         ::testing::Values(SwitchedRail{kSmallRail, 0x14, 392, "cpu_1v8_small", 1800, 0xFE02BF20},
                                           SwitchedRail{kPchCore, 0x13, 521, "pch_core", 820, 0xFE014050},
                                           SwitchedRail{kPch105, 0x15, 519, "pch_1v05_primary", 1050, 0xFE019A28},
                                           SwitchedRail{kPch18, 0x110015, 523, "pch_1v8_primary", 1800, 0xFE02BF20}));

// The top byte of an id is its group. The order of the list matters here, not just its content.
TEST(BoardVoltage, TheNineItemsEndTheGroup03Chain) {
    PluginProcess plugin;
    std::vector<ItemId> group03;
    for (const MoraxTriple& t : plugin.triples()) {
        ItemInfo info{};
        t.info(&info);
        if (info.id >> 24 == 0x03) group03.push_back(info.id);
    }
    const std::vector<ItemId> tail = {kVrmCore, kDram, kCpuInput, kSmallRail, kPll, kPchCore, kPch105, kPch18,
                                      kVrmGraphics};
    // Must stop the test on failure, because stepping back from end() by more elements than the
    // vector holds would be undefined.
    ASSERT_GE(group03.size(), tail.size());
    EXPECT_EQ(std::vector<ItemId>(group03.end() - long(tail.size()), group03.end()), tail);
}

}  // namespace
