// torvik load over the real plug-in and the virtual board: hardware-backed
// and variable-backed settings come back to the file's values; a set the
// board refuses undoes the ones before it; an item that sets sixteen others
// is undone with all of them, the variable store byte for byte as before;
// a value wider than the byte the firmware stores is refused; a signed
// offset loads; and a load killed after any of its sets is rolled back by
// the next process from its journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/board.h"
#include "tests/support/plugin_process.h"
#include "tools/torvik/history.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/settings.h"

namespace {

using namespace torvik;
using nlohmann::json;

const sim::Guid kCpuSetupGuid = *sim::Guid::parse("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32");
const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

const sim::Guid kOcmrGuid = *sim::Guid::parse("A3A3B874-7636-4182-BA1E-F52C584494E3");

uint32_t Field(const char16_t* name, const sim::Guid& guid, uint32_t offset, uint32_t size = 1) {
    uint32_t v = 0xBAD;
    EXPECT_EQ(sim::board().variables().readField(name, guid, offset, size, v), sim::FieldResult::Ok);
    return v;
}

// Every variable, name, GUID and byte.
std::string VariableStore() { return sim::VariableStore::toJson(sim::board().variables().all()).dump(); }

ItemStatus Set(const PluginProcess& plugin, ItemId id, uint32_t value) {
    return plugin.set(id, value, OPERATION_APPLY | OPERATION_IMMEDIATE);
}

// The items of the process's own instance: take them before a fresh
// instance registers its own (and unloads them again).
std::vector<HostItem> Items() { return ItemsRegisteredFrom(0, MoraxCount()); }

LoadOptions WithFresh() {
    LoadOptions o;
    o.fresh = []() -> std::shared_ptr<const std::vector<HostItem>> {
        std::string error;
        std::shared_ptr<FreshPlugin> fresh(FreshPlugin::Load(error, PLUGIN_PATH).release());
        EXPECT_TRUE(fresh) << error;
        if (!fresh) return nullptr;
        return std::shared_ptr<const std::vector<HostItem>>(fresh, &fresh->items());
    };
    return o;
}

json& Entry(json& file, const char* id) {
    for (json& e : file["items"])
        if (e["id"] == id) return e;
    ADD_FAILURE() << "no " << id;
    return file;
}

constexpr ItemId kCacheRatio = 0x030600FD, kSpeedStep = 0x0B070060, kFastBoot = 0x10080003, kLedS0 = 0x13060040;

TEST(SettingsOnTheBoard, LoadBringsEveryKindOfSettingBack) {
    PluginProcess plugin;
    json file = json::parse(SaveSettings(Items()).dump());
    const uint32_t ratio = plugin.get(kCacheRatio).value;
    ASSERT_EQ(Set(plugin, kCacheRatio, ratio - 2).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kSpeedStep, 0).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kFastBoot, 1).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kLedS0, 0).status, STATUS_OK);

    LoadResult r = LoadSettings(Items(), file, WithFresh());
    ASSERT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(plugin.get(kCacheRatio).value, ratio);
    EXPECT_EQ(Field(u"CpuSetup", kCpuSetupGuid, 0x0A), 1u);
    EXPECT_EQ(Field(u"Setup", kSetupGuid, 2), 0u);
    EXPECT_EQ(Field(u"SetupLedData", kSetupGuid, 3), 0u);  // mode 0 again: on, the second bit carried along
    EXPECT_EQ(r.lines.back(), "loaded: 4 item(s) changed");
    // In units: the ratio with the 100 MHz reference clock.
    char want[128];
    snprintf(want, sizeof want, "change CPU Cache Ratio (030600FD): live %ux (%.2f GHz) \xE2\x86\x92 %ux (%.2f GHz)",
             ratio + 6, (ratio + 6) / 10.0, ratio + 8, (ratio + 8) / 10.0);
    EXPECT_EQ(r.lines.front(), want);
}

// DRAM Voltage reads the rail controller (live) and keeps index + 1 at
// OCMR offset 402 for the next boot (stored): a value stored but not yet
// booted is a change a load must see, and set back, in the store only.
TEST(SettingsOnTheBoard, AValueStoredForTheNextBootIsComparedAndSetBackThere) {
    constexpr ItemId kDram = 0x0302001B;
    constexpr uint8_t kDramRegister = 0x03;  // the rail controller's DRAM rail
    PluginProcess plugin;
    const std::vector<HostItem> items = Items();
    ASSERT_EQ(plugin.set(kDram, 40, OPERATION_APPLY | OPERATION_IMMEDIATE).status, STATUS_OK);  // 1.200 V both
    json file = json::parse(SaveSettings(items).dump());
    EXPECT_EQ(Entry(file, "0302001B"), json::parse(R"({"id": "0302001B", "label": "DRAM Voltage", "value": "1.200 V",
                                                        "raw": 40})"));
    ASSERT_EQ(plugin.set(kDram, 70, OPERATION_APPLY).status, STATUS_OK);  // 1.350 V at the next boot
    ASSERT_EQ(Field(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, 402, 2), 71u);
    const uint8_t rail = sim::board().railController().reg(kDramRegister);

    // The pending value is in the file a save makes now, beside the live one.
    json pending = json::parse(SaveSettings(items).dump());
    EXPECT_EQ(Entry(pending, "0302001B")["stored"], json::parse(R"({"value": "1.350 V", "raw": 70})"));

    LoadResult r = LoadSettings(items, file, WithFresh());
    ASSERT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(r.lines.front(), "change DRAM Voltage (0302001B): stored 1.350 V \xE2\x86\x92 1.200 V");
    EXPECT_EQ(Field(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, 402, 2), 41u);
    EXPECT_EQ(sim::board().railController().reg(kDramRegister), rail) << "the live rail was right already";

    // The pending file brings the stored value back, and only it.
    r = LoadSettings(items, pending, WithFresh());
    ASSERT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(r.lines.front(), "change DRAM Voltage (0302001B): stored 1.200 V \xE2\x86\x92 1.350 V");
    EXPECT_EQ(Field(u"VARSTORE_OCMR_SETTINGS_NAME", kOcmrGuid, 402, 2), 71u);
    EXPECT_EQ(plugin.get(kDram).value, 40u);
}

TEST(SettingsOnTheBoard, ASetTheBoardRefusesUndoesTheEarlierOnes) {
    PluginProcess plugin;
    json file = json::parse(SaveSettings(Items()).dump());
    ASSERT_EQ(Set(plugin, kSpeedStep, 0).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kFastBoot, 1).status, STATUS_OK);
    ASSERT_EQ(Set(plugin, kLedS0, 0).status, STATUS_OK);
    // The firmware keeps the global lock: the LED switch cannot be set.
    sim::board().faults().holdGlobalLock(std::nullopt);

    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.changed);
    std::vector<std::string> tail(r.lines.end() - 4, r.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"failed: RGB LED S0 Switch (13060040): the set answered FAILED",
                                              "set back Fast Boot (10080003) to Auto",
                                              "set back Intel(R) SpeedStep(tm) (0B070060) to off",
                                              "the board is as it was before the load"}));
    EXPECT_EQ(Field(u"CpuSetup", kCpuSetupGuid, 0x0A), 0u);
    EXPECT_EQ(Field(u"Setup", kSetupGuid, 2), 1u);
    EXPECT_EQ(Field(u"SetupLedData", kSetupGuid, 3), 3u);  // off, as the set before the load left it
}

TEST(SettingsOnTheBoard, TheSwitchThatSetsSixteenOthersIsUndoneWithAllOfThem) {
    // "Set Power Save C-state" set to 5 writes the sixteen power-management
    // items and then reads 1: the load fails, and every one of them must
    // come back, not only the item the file named.
    PluginProcess plugin;
    json file = json::parse(SaveSettings(Items()).dump());
    Entry(file, "0B060055").erase("value");
    Entry(file, "0B060055")["raw"] = 5;
    const std::string before = VariableStore();
    const uint32_t cStates = Field(u"CpuSetup", kCpuSetupGuid, 0x15), limit = Field(u"CpuSetup", kCpuSetupGuid, 0x4C);

    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.unrestored.empty());
    EXPECT_EQ(Field(u"CpuSetup", kCpuSetupGuid, 0x15), cStates);
    EXPECT_EQ(Field(u"CpuSetup", kCpuSetupGuid, 0x4C), limit);
    EXPECT_EQ(VariableStore(), before);
}

TEST(SettingsOnTheBoard, AValueWiderThanTheStoredByteIsRefusedAndAnOffsetBelowZeroLoads) {
    PluginProcess plugin;
    json file = json::parse(SaveSettings(Items()).dump());
    const std::string before = VariableStore();
    json wide = file;
    Entry(wide, "0B070062").erase("value");
    Entry(wide, "0B070062")["raw"] = 0x1FF;
    LoadResult r = LoadSettings(Items(), wide, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lines, std::vector<std::string>{"refused: 0x1FF does not fit the byte Package C State Limit (0B070062) "
                                                "stores (0..255); nothing was set"});
    EXPECT_EQ(VariableStore(), before);

    // The system agent takes offsets below zero (its index is the offset).
    json sa = file;
    Entry(sa, "030D0022")["value"] = "offset=-50mV";
    Entry(sa, "030D0022").erase("subValues");
    r = LoadSettings(Items(), sa, WithFresh());
    ASSERT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(r.lines.front(), "change CPU System Agent Voltage (030D0022): live offset 0 mV, target none, mode 0 "
                               "\xE2\x86\x92 offset -50 mV");
}

// A load killed (SIGKILL) right after its k-th set, for every k: the next
// process finds the journal and puts the board back, the variable store
// byte for byte as before the load.
TEST(SettingsOnTheBoard, ALoadKilledAfterAnySetIsRolledBackByTheNextProcess) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("torvik-kill-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    size_t sets = 0;
    for (size_t k = 1; k == 1 || k <= sets; ++k) {
        const std::string dir = (root / ("board" + std::to_string(k))).string();
        json file;
        std::string before;
        {
            PluginProcess plugin({}, dir);
            file = json::parse(SaveSettings(Items()).dump());
            ASSERT_EQ(Set(plugin, kSpeedStep, 0).status, STATUS_OK);
            ASSERT_EQ(Set(plugin, kFastBoot, 1).status, STATUS_OK);
            ASSERT_EQ(Set(plugin, 0x10080004, 1).status, STATUS_OK);  // "Boot mode afer G3"
            ASSERT_EQ(Set(plugin, 0x0B070061, 0).status, STATUS_OK);  // "CPU C states"
            before = VariableStore();
        }
        std::optional<LoadHistory> history = LoadHistory::Open(board_records::At(dir, "0123456789abcdef0123456789abcdef"));
        if (k == 1) {
            // How many sets the load makes when nothing stops it.
            PluginProcess plugin({}, dir + "-count");
            file = json::parse(SaveSettings(Items()).dump());
            Set(plugin, kSpeedStep, 0), Set(plugin, kFastBoot, 1), Set(plugin, 0x10080004, 1), Set(plugin, 0x0B070061, 0);
            LoadOptions o;
            o.afterSet = [&sets](ItemId) { ++sets; };
            ASSERT_TRUE(LoadSettings(Items(), file, o).ok);
            ASSERT_EQ(sets, 4u);
        }

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PluginProcess plugin({}, dir);
            std::optional<LoadHistory> h = history;
            LoadOptions o;
            size_t done = 0;
            o.journal = &*h;
            o.afterSet = [&](ItemId) {
                if (++done == k) raise(SIGKILL);
            };
            LoadSettings(Items(), file, o);
            _exit(3);  // not killed: a failure
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill after set " << k << ": " << status;
        ASSERT_TRUE(history->hasJournal()) << "kill after set " << k;

        PluginProcess next({}, dir);
        const std::vector<HostItem> items = Items();
        EXPECT_NE(VariableStore(), before) << "the load was cut after set " << k << " of " << sets;
        Recovery r = RollBackInterruptedLoad(items, *history, WithFresh());
        EXPECT_TRUE(r.found);
        EXPECT_TRUE(r.ok) << r.note;
        EXPECT_NE(r.note.find("was rolled back: " + std::to_string(k) + " item(s) set back"), std::string::npos)
            << r.note;
        EXPECT_EQ(VariableStore(), before) << "kill after set " << k;
        EXPECT_FALSE(history->hasJournal());
        // A second process finds nothing left to do.
        EXPECT_FALSE(RollBackInterruptedLoad(items, *history, WithFresh()).found);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
