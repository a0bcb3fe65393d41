// Fan control modes of group 0x04: the five control-mode bytes kept in
// "OrvaAiroSetupData" and the five PWM-DC items worked out from the control
// and detect bytes, against the board's variable store and global lock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "tests/support/plugin_process.h"

namespace {

using nlohmann::json;
using sim::TraceKind;

// Both variables the tests touch are looked up under this one GUID, because a variable is
// identified by name and GUID together.
const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

constexpr ItemId kCpuPwmDc = 0x04060018, kSysPwmDc = 0x04070078, kAux1PwmDc = 0x04070068, kAux2PwmDc = 0x04070058,
                 kAux3PwmDc = 0x04070048;
constexpr ItemId kAux2Fan = 0x04070050;

// Returns a copy, so a snapshot taken before a set stays comparable afterwards. A missing variable
// gives an empty vector, which a caller has to rule out before indexing into the result.
std::vector<uint8_t> Variable(const char* name) {
    const sim::Variable* v = sim::board().variables().find(sim::nameFromUtf8(name).value(), kSetupGuid);
    return v ? v->data : std::vector<uint8_t>{};
}

// Counts the SMI events of value 0x90 since the trace was last cleared, adding each comparison as
// 0 or 1. Clear the trace just before the step under test, or the SMIs from loading the plug-in
// are counted too.
size_t MailboxSmis() {
    size_t n = 0;
    for (const sim::TraceEvent& e : sim::board().trace().events()) n += e.kind == TraceKind::Smi && e.value == 0x90;
    return n;
}

TEST(FanModes, GroupOpensWithItsHeaderModesAndPwmDcItems) {
    PluginProcess p;
    std::vector<ItemId> ids;
    for (const MoraxTriple& t : p.triples()) {
        ItemInfo i{};
        t.info(&i);
        // The top byte of an ID is its group: 0x04070050 >> 24 is 0x04.
        if (i.id >> 24 == 0x04) ids.push_back(i.id);
    }
    const std::vector<ItemId> expected = {0x040600A0, 0x04070010, 0x04070070, 0x04070060, 0x04070050, 0x04070040,
                                          kCpuPwmDc,  kSysPwmDc,  kAux1PwmDc, kAux2PwmDc, kAux3PwmDc};
    // Must stop the test here: with fewer than eleven IDs the iterator range below would run past
    // the end. Just the front of the group is compared, so items registered later do not disturb
    // this test.
    ASSERT_GE(ids.size(), expected.size());
    EXPECT_EQ(std::vector<ItemId>(ids.begin(), ids.begin() + long(expected.size())), expected);
    EXPECT_EQ(p.get(0x040600A0).value, 0x17u);

    ItemInfo mode = p.info(0x04070060);
    EXPECT_STREQ(mode.label, "AUX1 Fan");
    EXPECT_EQ(mode.flags, 0u);
    EXPECT_EQ(mode.step, 1u);
    EXPECT_EQ(mode.count, 2u);
    ItemInfo pwm = p.info(kAux3PwmDc);
    EXPECT_STREQ(pwm.label, "AUX3 fan PWM-DC");
    EXPECT_EQ(pwm.flags, 0x08000000u);
    EXPECT_EQ(pwm.count, 0u);
}

// The two expected values encode the same mode on different scales: DC is 0 for the CPU header and
// 1 for the others, PWM is 1 and 2. In every row otherValue is therefore cpuValue + 1.
struct ModeCase {
    uint8_t control, detect;
    uint32_t cpuValue, otherValue;  // "CPU fan PWM-DC" and the other four
};

class PwmDcMapping : public ::testing::TestWithParam<ModeCase> {};

// Each header gets the same control and detect bytes; the detect byte sits at
// the header's fan number (0, 1, 3, 4, 5), so offset 2 carries a decoy.
TEST_P(PwmDcMapping, ModeFollowsControlThenDetection) {
    const ModeCase& c = GetParam();
    // The decoy at offset 2 says the opposite of the real detect byte. With detect 1 it is 0, so
    // an item that wrongly read offset 2 in automatic mode would report PWM (2) where DC (1) is
    // expected.
    json control, detect = {{"2", c.detect == 1 ? 0 : 1}};
    // The control bytes lie 28 apart: offsets 0, 28, 56, 84 and 112.
    for (int n = 0; n < 5; ++n) control[std::to_string(28 * n)] = c.control;
    for (int f : {0, 1, 3, 4, 5}) detect[std::to_string(f)] = c.detect;
    PluginProcess p(json{{"variables",
                          {{"OrvaAiroSetupData", {{"bytes", control}}}, {"OrvaFanSetupFeatures", {{"bytes", detect}}}}}});
    EXPECT_EQ(p.get(kCpuPwmDc).value, c.cpuValue);
    for (ItemId id : {kSysPwmDc, kAux1PwmDc, kAux2PwmDc, kAux3PwmDc}) {
        ItemStatus s = p.get(id);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(s.value, c.otherValue) << std::hex << id;
    }
}

INSTANTIATE_TEST_SUITE_P(ControlAndDetect, PwmDcMapping,
                         ::testing::Values(ModeCase{0, 1, 0, 1},   // automatic, detected DC
                                           ModeCase{0, 0, 1, 2},   // automatic, detected PWM
                                           ModeCase{0, 2, 1, 2},   // any other detect byte is PWM
                                           ModeCase{1, 0, 0, 1},   // DC whatever was detected
                                           ModeCase{1, 1, 0, 1},
                                           ModeCase{2, 1, 1, 2},   // PWM whatever was detected
                                           ModeCase{2, 0, 1, 2},
                                           ModeCase{7, 1, 0, 1},   // undefined control: as detected
                                           ModeCase{7, 0, 1, 2}));

// Offsets 2 and 3 hold different bytes, so reading the wrong one changes both the value and the
// DetectMode in the log. The log is cleared after loading because the comparison is for the exact
// lines of a single get.
TEST(FanModes, Aux1ReadsDetectOffsetThreeAndLogsBothBytes) {
    PluginProcess p(json{{"variables", {{"OrvaFanSetupFeatures", {{"bytes", {{"2", 0}, {"3", 1}}}}}}}});
    sim::clearDebugLines();
    EXPECT_EQ(p.get(kAux1PwmDc).value, 1u);
    const std::vector<std::string> expected = {"Group04 Auto detect - GetItem 0x4070068.\r\n",
                                               "Group04 GetFanModeFromNVRAM DetectMode = 1, Control = 0\r\n"};
    EXPECT_EQ(p.debugLines(), expected);
}

// Nothing may be cached here: the result depends on a control byte that another item writes. AUX2
// starts as PWM (2), and after its mode item is set to 1 the very next get must give DC (1).
TEST(FanModes, PwmDcItemsReadBothVariablesEveryTimeUnderTheLock) {
    PluginProcess p;
    EXPECT_EQ(p.get(kAux2PwmDc).value, 2u);
    sim::board().trace().clear();
    ItemStatus set = p.set(kAux2Fan, 1, OPERATION_APPLY);  // DC
    EXPECT_EQ(set.status, STATUS_OK);
    EXPECT_EQ(p.get(kAux2PwmDc).value, 1u);  // seen at once
    EXPECT_EQ(MailboxSmis(), 3u);            // the write, then detect and control

    // With the lock held elsewhere the get has to fail before it sends any SMI. The set is refused
    // as unsupported rather than failed, so that answer does not depend on the lock.
    sim::board().faults().holdGlobalLock(std::nullopt);
    sim::board().trace().clear();
    ItemStatus s = p.get(kSysPwmDc);
    EXPECT_EQ(s.status, STATUS_FAILED);
    EXPECT_EQ(MailboxSmis(), 0u);
    EXPECT_EQ(p.set(kSysPwmDc, 1, OPERATION_APPLY).status, STATUS_UNSUPPORTED);
}

// A set without OPERATION_APPLY still answers STATUS_OK, so the status alone cannot tell whether
// anything was stored. The SMI count, the variable's bytes and a following get are all checked
// instead.
TEST(FanModes, ModeSetIsWrittenOnlyWithApply) {
    PluginProcess p;
    const std::vector<uint8_t> before = Variable("OrvaAiroSetupData");
    ASSERT_FALSE(before.empty());
    sim::board().trace().clear();
    EXPECT_EQ(p.set(kAux2Fan, 2, 0).status, STATUS_OK);
    EXPECT_EQ(MailboxSmis(), 0u);
    EXPECT_EQ(Variable("OrvaAiroSetupData"), before);
    EXPECT_EQ(p.get(kAux2Fan).value, 0u);

    EXPECT_EQ(p.set(kAux2Fan, 2, OPERATION_APPLY).status, STATUS_OK);
    // Comparing the whole variable proves that the write changes byte 84 (3 * 28, the AUX2 control
    // byte) and preserves the rest.
    std::vector<uint8_t> after = before;
    after[84] = 2;
    EXPECT_EQ(Variable("OrvaAiroSetupData"), after);
    ItemStatus s = p.get(kAux2Fan);
    EXPECT_EQ(s.value, 2u);
    EXPECT_EQ(s.status, STATUS_OK);  // the default is 0
    EXPECT_EQ(p.get(0x04070010).status, STATUS_OK | STATUS_DEFAULT);
}

}  // namespace
