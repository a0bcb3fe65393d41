// Group 0x0B's power-management items: the switch bytes in the setup
// variables, "Set Power Save C-state" over sixteen of them, the in-memory
// "System Performance" byte, "Set Turbo Profile" (never registered) and the
// group's registration order and descriptors.
#include <gtest/gtest.h>

#include "interfaces/morax.h"
#include "plugin/framework/chain.h"
#include "plugin/framework/item_slots.h"
#include "tests/plugin/power_test_support.h"
#include "tests/support/plugin_process.h"

namespace {

using namespace powertest;

// A row of kSwitches ties one item to its variable byte and to the two values the power-save item
// gives it. DistinctSwitchBytes seeds a board from the same rows, so the tests can drive an item
// through PluginProcess and then check the stored byte with SwitchByte, apart from the item's own
// answer. The table's order counts: a row's index sets its seed value and picks its label in the
// registration test. The turbo-profile tests take another route, building the chain in the test
// process and dispatching straight to the item.
struct Switch {
    ItemId id;
    const char16_t* variable;
    const char* variableName;
    const sim::Guid* guid;
    uint32_t offset;
    // The bytes expected after kPowerSave is set to a nonzero value and to 0. Where the two are
    // equal, as in the first row, both settings leave the same byte.
    uint8_t powerSaveOn, powerSaveOff;
};

// Rows stand in registration order, and the descriptor test pairs labels[i] with row i, so a row
// added or moved here needs the same change there. Offsets repeat between variables (0x53 is in
// both Setup and PchSetup), so an offset alone does not identify a switch.
const Switch kSwitches[] = {
    {0x0B070060, u"CpuSetup", "CpuSetup", &kCpuSetupGuid, 0x0A, 1, 1},
    {0x0B070061, u"CpuSetup", "CpuSetup", &kCpuSetupGuid, 0x15, 1, 0xFF},
    {0x0B070062, u"CpuSetup", "CpuSetup", &kCpuSetupGuid, 0x4C, 6, 0xFF},
    {0x0B070063, u"Setup", "Setup", &kSetupGuid, 0x53, 1, 1},
    {0x0B070064, u"Setup", "Setup", &kSetupGuid, 0x54, 1, 0},
    {0x0B070065, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x518, 2, 0},
    {0x0B070066, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x11C, 2, 4},
    {0x0B070067, u"SaSetup", "SaSetup", &kSaSetupGuid, 0xAE, 2, 0},
    {0x0B070068, u"SaSetup", "SaSetup", &kSaSetupGuid, 0xAD, 2, 0},
    {0x0B070069, u"SaSetup", "SaSetup", &kSaSetupGuid, 0x37B, 3, 0},
    {0x0B070070, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x53, 0, 0},
    {0x0B070071, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x54, 0, 0},
    {0x0B070072, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x55, 0, 0},
    {0x0B070073, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x56, 0, 0},
    {0x0B070074, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x57, 0, 0},
    {0x0B070075, u"PchSetup", "PchSetup", &kPchSetupGuid, 0x58, 0, 0},
};

// Two of the switches, named because kPowerSave works out its own reading from them.
constexpr ItemId kCStates = 0x0B070061, kPackageCStateLimit = 0x0B070062;
constexpr ItemId kPowerSave = 0x0B060055, kSystemPerformance = 0x0B060001, kTurboProfile = 0x0B060024;

// Reads the board's variable store directly, so a stale value cached in the plugin cannot hide a
// missing write.
uint32_t SwitchByte(const Switch& s) { return Field(s.variable, *s.guid, s.offset); }

// Every switch byte set to a value of its own (0x40 + its index).
json DistinctSwitchBytes() {
    json vars = json::object();
    // Indexing creates the nested objects on first use, so rows that share a variable add to one
    // "bytes" object. Keys are decimal offsets: row 1 (0x15) becomes CpuSetup byte "21" with value
    // 0x41.
    for (size_t i = 0; i < std::size(kSwitches); ++i)
        vars[kSwitches[i].variableName]["bytes"][std::to_string(kSwitches[i].offset)] = 0x40 + i;
    return {{"variables", vars}};
}

// Counts all SMIs in the trace so far. Tests compare two counts, or start from a cleared trace, to
// isolate one call.
size_t Smis() {
    size_t n = 0;
    for (const sim::TraceEvent& e : sim::board().trace().events()) n += e.kind == sim::TraceKind::Smi;
    return n;
}

// Seeds run from 0x40 to 0x4F and new values from 0x90 to 0x9F. The ranges do not overlap, so an
// item that reads or writes another item's byte shows up as a wrong number.
TEST(PowerSwitches, EachReportsAndAppliesItsOwnByte) {
    PluginProcess plugin(DistinctSwitchBytes());
    for (size_t i = 0; i < std::size(kSwitches); ++i) {
        const Switch& s = kSwitches[i];
        ItemStatus got = plugin.get(s.id);
        EXPECT_EQ(got.status, STATUS_OK) << std::hex << s.id;
        EXPECT_EQ(got.value, 0x40 + i) << std::hex << s.id;

        EXPECT_EQ(plugin.set(s.id, 0x90 + i, 0).status, STATUS_OK);  // not applied: nothing written
        EXPECT_EQ(SwitchByte(s), 0x40 + i) << std::hex << s.id;
        EXPECT_EQ(plugin.set(s.id, 0x90 + i, OPERATION_APPLY).status, STATUS_OK);
        EXPECT_EQ(SwitchByte(s), 0x90 + i) << std::hex << s.id;
        EXPECT_EQ(plugin.get(s.id).value, 0x90 + i) << std::hex << s.id;
    }
    // The neighbours of every field are untouched: each item wrote one byte.
    for (size_t i = 0; i < std::size(kSwitches); ++i) EXPECT_EQ(SwitchByte(kSwitches[i]), 0x90 + i);
}

// A switch that reads its default of 0 adds STATUS_DEFAULT to the status, while one that reads 1
// returns plain STATUS_OK.
TEST(PowerSwitches, ZeroIsTheDefault) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.get(0x0B070070).status, STATUS_OK + STATUS_DEFAULT);  // Hot Plug 1 reads 0
    EXPECT_EQ(plugin.get(0x0B070060).status, STATUS_OK);                   // SpeedStep reads 1
}

TEST(PowerSaveCState, OnWritesTheSixteenPowerSaveValuesAndReportsOne) {
    // 5 shows that 1 is not the only value taken as on: the debug line echoes the 5, but the item
    // reads back as 1.
    for (uint32_t on : {1u, 5u}) {
        PluginProcess plugin(DistinctSwitchBytes());
        // Startup has already logged lines, so this index marks the first line the set will add.
        size_t before = plugin.debugLines().size();
        ItemStatus s = plugin.set(kPowerSave, on, 0);  // applied whatever the host's operation
        EXPECT_EQ(s.status, STATUS_OK);
        for (const Switch& sw : kSwitches) EXPECT_EQ(SwitchByte(sw), sw.powerSaveOn) << std::hex << sw.id;
        EXPECT_EQ(plugin.debugLines()[before], "C_POWER_SAVE_C_STATE set =" + std::to_string(on) + "\r\n");

        // Answered from the switch items' caches: no variable is read again.
        size_t smis = Smis();
        ItemStatus got = plugin.get(kPowerSave);
        EXPECT_EQ(Smis(), smis);
        EXPECT_EQ(got.status, STATUS_OK);
        EXPECT_EQ(got.value, 1u);
        // The line shows 0x6, the value just written for the package C-state limit, and not the 1
        // that the item reports.
        EXPECT_EQ(plugin.debugLines().back(), "C_POWER_SAVE_C_STATE get =0x6\r\n");
        for (const Switch& sw : kSwitches) EXPECT_EQ(plugin.get(sw.id).value, sw.powerSaveOn) << std::hex << sw.id;
    }
}

TEST(PowerSaveCState, OffWritesTheNormalValuesAndReportsZero) {
    PluginProcess plugin(DistinctSwitchBytes());
    // Turning the setting on first means the off values have to replace the power-save values, not
    // just the seeds.
    plugin.set(kPowerSave, 1, OPERATION_APPLY);
    EXPECT_EQ(plugin.set(kPowerSave, 0, OPERATION_APPLY).status, STATUS_OK);
    for (const Switch& sw : kSwitches) EXPECT_EQ(SwitchByte(sw), sw.powerSaveOff) << std::hex << sw.id;
    EXPECT_EQ(Field(u"PchSetup", kPchSetupGuid, 0x11C), 4u);  // "ASPM"
    ItemStatus got = plugin.get(kPowerSave);
    EXPECT_EQ(got.value, 0u);
    // 0xFF is the off value of both C-state items, and the reported value is still 0.
    EXPECT_EQ(plugin.debugLines().back(), "C_POWER_SAVE_C_STATE get =0xFF\r\n");
}

TEST(PowerSaveCState, ReportsFromTheTwoCStateItems) {
    struct Case {
        uint32_t cStates, packageLimit, reported;
    };
    // Only the pair 1 and 6 reads as on. The next two cases change one half each, so a check of a
    // single item would fail, and the last is the pair that switching off writes.
    for (Case c : {Case{1, 6, 1}, Case{2, 6, 0}, Case{1, 7, 0}, Case{0xFF, 0xFF, 0}}) {
        PluginProcess plugin;
        plugin.set(kCStates, c.cStates, OPERATION_APPLY);
        plugin.set(kPackageCStateLimit, c.packageLimit, OPERATION_APPLY);
        EXPECT_EQ(plugin.get(kPowerSave).value, c.reported) << c.cStates << "/" << c.packageLimit;
    }
    // As the firmware keeps them: C-states 1, package limit 8.
    PluginProcess plugin;
    EXPECT_EQ(plugin.get(kPowerSave).value, 0u);
}

// Values are cut to eight bits: 0x1FF reads back as 0xFF and 0x1234 as 0x34.
TEST(SystemPerformance, KeepsTheLowByteInMemoryOnly) {
    PluginProcess plugin;
    EXPECT_EQ(plugin.get(kSystemPerformance).value, 0u);
    size_t smis = Smis();
    EXPECT_EQ(plugin.set(kSystemPerformance, 0x1FF, 0).status, STATUS_OK);
    ItemStatus got = plugin.get(kSystemPerformance);
    EXPECT_EQ(got.status, STATUS_OK);
    EXPECT_EQ(got.value, 0xFFu);
    plugin.set(kSystemPerformance, 0x1234, OPERATION_APPLY);
    EXPECT_EQ(plugin.get(kSystemPerformance).value, 0x34u);
    // The count spans a set without the apply operation and one with it, so neither raises an SMI.
    EXPECT_EQ(Smis(), smis);
}

TEST(TurboProfile, IsBuiltButNeverRegistered) {
    PluginProcess plugin;
    // The lookup finds nothing although the debug lines below show that the constructor ran.
    EXPECT_EQ(plugin.find(kTurboProfile), nullptr);
    std::vector<std::string> lines = plugin.debugLines();
    auto at = std::find(lines.begin(), lines.end(), "to initialize item 0B060024\r\n");
    ASSERT_NE(at, lines.end());
    // Guards the reads of at[1] and at[2] against running past the end of the log.
    ASSERT_GE(lines.end() - at, 3);
    EXPECT_EQ(at[1], "C_TURBO_PROFILE::C_TURBO_PROFILE\r\n");
    EXPECT_EQ(at[2], "register internal item 0B060024\r\n");
}

// The turbo-profile item is reachable only through its slot: the group's
// chain is built here, in this process, as the entry point builds it.
class TurboProfileSlot : public ::testing::Test {
protected:
    // The board comes first because the chain is built against it, and the slot is read after the
    // chain has run. The seeds 7 and 9 match no value the tests expect to be stored, so an
    // untouched byte is easy to tell from a written one.
    void SetUp() override {
        sim::resetBoard(OcmrBytes({{"0x31", 7}, {"0x32", 9}}));
        MoraxReset();
        RunChain(&StartGroup0BChain);
        item = Slot<kTurboProfile>();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dispatches to a
        // null item.
        ASSERT_NE(item, nullptr);
        // Drops what building the chain logged and traced, which lets tests use absolute line
        // indexes and an SMI count of zero.
        sim::clearDebugLines();
        sim::board().trace().clear();
    }
    // Runs even when SetUp fails, so the state built in this process is not left for the next
    // test.
    void TearDown() override { MoraxReset(); }
    // The dispatcher writes its answer into the request it is given, so the returned struct holds
    // the resulting status and value, not the input.
    ItemStatus set(uint32_t value, uint32_t operation) {
        ItemStatus s{};
        s.value = value;
        s.operation = operation;
        DispatchSet(item, &s);
        return s;
    }
    // Borrowed from the slot; the fixture does not delete it.
    C_ITEM* item = nullptr;
};

TEST_F(TurboProfileSlot, AppliedSetStoresTheProfileAndItsFlag) {
    struct Case {
        uint32_t value, profile, flag;
    };
    // The low hex digit is stored as the profile: 0x13 gives 3. The flag is 1 just for 0x10, where
    // that digit is 0; 0x13 shows that the bit 0x10 does not set it alone.
    for (Case c : {Case{0x13, 3, 0}, Case{0x10, 0, 1}, Case{0x2, 2, 0}}) {
        ItemStatus s = set(c.value, OPERATION_APPLY);
        EXPECT_EQ(s.status, STATUS_OK);
        EXPECT_EQ(OcmrSetting(0x31), c.profile) << std::hex << c.value;
        EXPECT_EQ(OcmrSetting(0x32), c.flag) << std::hex << c.value;
        EXPECT_EQ(s.value, c.flag);  // the host's request ends holding the flag
    }
    EXPECT_EQ(sim::debugLines()[0], "C_TURBO_PROFILE::SetItem\r\n");
    EXPECT_EQ(sim::debugLines()[1], "apply TURBO_PROFILE_SETTINGS Done\r\n");
}

TEST_F(TurboProfileSlot, SetWithoutApplyStoresNothing) {
    ItemStatus s = set(0x13, 0);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(Smis(), 0u);
    EXPECT_EQ(OcmrSetting(0x31), 7u);
    EXPECT_EQ(OcmrSetting(0x32), 9u);
    // Both lines appear even though nothing was stored, so the "Done" line is no proof of a write.
    EXPECT_EQ(sim::debugLines(),
              (std::vector<std::string>{"C_TURBO_PROFILE::SetItem\r\n", "apply TURBO_PROFILE_SETTINGS Done\r\n"}));
}

// The set before it leaves profile 3 and flag 0, so the 1 read back is neither stored value.
TEST_F(TurboProfileSlot, GetAlwaysReportsOne) {
    set(0x13, OPERATION_APPLY);
    ItemStatus s{};
    s.value = 0xDEAD;
    DispatchGet(item, &s);
    EXPECT_EQ(s.status, STATUS_OK);
    EXPECT_EQ(s.value, 1u);
    EXPECT_EQ(sim::debugLines().back(), "C_TURBO_PROFILE::GetItem\r\n");
}

struct Descriptor {
    ItemId id;
    const char* label;
    uint32_t flags, minimum, step, count;
};

TEST(Group0B, RegistersItsItemsInOrderWithTheirDescriptors) {
    std::vector<Descriptor> expected = {{0x0B0600A0, nullptr, ITEM_FLAG_DISABLED, 0, 0, 0},
                                        {0x0B060001, "System Performance", 0x08000000, 0, 0, 0}};
    // One label for each kSwitches row, in the same order.
    const char* labels[] = {"Intel(R) SpeedStep(tm)", "CPU C states", "Package C State Limit",
                            "PCI Express Native Power Management", "Native ASPM", "DMI Link ASPM Control", "ASPM",
                            "DMI ASPM", "DMI Gen3 ASPM", "PEG - ASPM", "Hot Plug 1", "Hot Plug 2", "Hot Plug 3",
                            "Hot Plug 4", "Hot Plug 5", "Hot Plug 6"};
    for (size_t i = 0; i < std::size(kSwitches); ++i) expected.push_back({kSwitches[i].id, labels[i], 0, 0, 0, 0});
    expected.push_back({kPowerSave, "Set Power Save C-state", 0x08000000, 0, 0, 0});
    expected.push_back({0x0B060080, "PPT Ctrl", 0x08000000, 0, 1, 2});
    expected.push_back({0x0B060081, "PPT Limit[W]", 0x08000000, 0, 1, 4096});
    expected.push_back({0x0B060082, "PPT Value[W]", 0, 0xFF000000, 100, 40951});
    expected.push_back({0x0B060083, "PPT PS Flag", 0, 0, 1, 2});

    PluginProcess plugin;
    std::vector<ItemInfo> registered;
    for (const MoraxTriple& t : plugin.triples()) {
        ItemInfo info{};
        t.info(&info);
        // The top byte of an id is its group. Filtering keeps the order of the triples, so the
        // comparison below also checks registration order.
        if (info.id >> 24 == 0x0B) registered.push_back(info);
    }
    // Stops the test before the loop could index past a shorter list. An extra item, such as the
    // turbo profile, would fail here too.
    ASSERT_EQ(registered.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ItemInfo& got = registered[i];
        const Descriptor& want = expected[i];
        EXPECT_EQ(got.id, want.id) << i;
        // Accepts two null pointers as equal, which the unlabelled first item needs.
        EXPECT_STREQ(got.label, want.label) << std::hex << want.id;
        EXPECT_EQ(got.flags, want.flags) << std::hex << want.id;
        EXPECT_EQ(got.minimum, want.minimum) << std::hex << want.id;
        EXPECT_EQ(got.step, want.step) << std::hex << want.id;
        EXPECT_EQ(got.count, want.count) << std::hex << want.id;
        EXPECT_EQ(got.defaultValue, want.id == 0x0B0600A0 ? 3u : 0u) << std::hex << want.id;
        EXPECT_EQ(got.options, nullptr);
    }
    EXPECT_EQ(plugin.get(0x0B0600A0).value, 3u);
}

}  // namespace
