// torvik save / load over a small host-side catalogue of fake items whose
// gets and sets the cases control: what the file holds, what a load sets
// and in which order, what it refuses before setting anything, and how it
// sets back what it changed when a set fails or reads back differently.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/torvik/settings.h"

namespace {

using namespace torvik;
using nlohmann::json;

constexpr uint32_t kEnd = ITEM_LIST_END;

// One fake item: its descriptor, what its get answers and how its set behaves.
struct Fake {
    ItemInfo info;
    uint32_t value = 0;
    int32_t getStatus = STATUS_OK;
    int32_t setStatus = STATUS_OK;  // what a set answers
    bool setStores = true;          // whether a set stores its value
    bool storesWrongValue = false;  // a set keeps value + 1
    bool record = false;            // sub-values 0 and 1 (range 100 each) instead of a value
    uint32_t sub[2] = {0, 0};
    int followsItem = -1;    // this item's value is that item's value (a reading of it)
    int movesItem = -1;      // a set of this item also sets that item's value to 7
    int sets = 0;
};

std::vector<Fake> g_fakes;
std::vector<ItemId> g_setLog;  // every set, in order

uint32_t CurrentValue(size_t i) {
    const Fake& f = g_fakes[i];
    return f.followsItem >= 0 ? g_fakes[size_t(f.followsItem)].value : f.value;
}

template <size_t I>
void KALO_CDECL FakeInfo(ItemInfo* out) { *out = g_fakes[I].info; }

template <size_t I>
ItemStatus* KALO_CDECL FakeGet(ItemStatus* s) {
    Fake& f = g_fakes[I];
    s->status = f.getStatus;
    s->value = CurrentValue(I);
    if (f.record) {
        const uint32_t block[] = {0, f.sub[0], 0, 0, 0, 1, 100, 1, f.sub[1], 0, 0, 0, 1, 100, kEnd};
        EXPECT_GE(s->bufferSize, sizeof block);
        std::copy(std::begin(block), std::end(block), s->buffer);
        s->bufferSize = sizeof block;
    }
    return s;
}

template <size_t I>
ItemStatus* KALO_CDECL FakeSet(ItemStatus* s) {
    Fake& f = g_fakes[I];
    g_setLog.push_back(f.info.id);
    s->status = f.setStatus;
    if (!f.setStores) return s;
    ++f.sets;
    if (f.record) {
        for (uint32_t k = 0; k + 1 < s->bufferSize / 4 && s->buffer[k] != kEnd; k += 2)
            if (s->buffer[k] < 2) f.sub[s->buffer[k]] = s->buffer[k + 1];
    } else {
        f.value = s->value + (f.storesWrongValue ? 1 : 0);
    }
    if (f.movesItem >= 0) g_fakes[size_t(f.movesItem)].value = 7;
    return s;
}

template <size_t... I>
std::vector<HostItem> HostItems(std::index_sequence<I...>) {
    std::vector<HostItem> items;
    ((I < g_fakes.size() ? items.push_back({{&FakeInfo<I>, &FakeGet<I>, &FakeSet<I>}, g_fakes[I].info}) : void()), ...);
    return items;
}
std::vector<HostItem> Items() { return HostItems(std::make_index_sequence<16>()); }

// The catalogue: two identity items, then settings and the other kinds.
enum : size_t { kItemFlag = 1, kSpeedStep = 2, kRatio = 3, kVoltage = 4, kSensor = 5, kLocked = 6, kWatchdog = 7,
                kPower = 8, kLed = 9 };

void Reset() {
    g_setLog.clear();
    g_fakes = {
        {.info = {.id = 0x000600A0, .flags = ITEM_FLAG_DISABLED}},
        {.info = {.id = 0x00060001, .label = "Item flag", .flags = ITEM_FLAG_DISABLED}, .value = 0x40},
        {.info = {.id = 0x0B070060, .label = "SpeedStep"}, .value = 1},
        {.info = {.id = 0x030600FD, .label = "Ratio", .count = 73}, .value = 42},
        {.info = {.id = 0x030D0012, .label = "Voltage"}, .record = true, .sub = {10, 20}},
        {.info = {.id = 0x06030012, .label = "CPU", .flags = ITEM_FLAG_READ_ONLY}, .value = 590},
        {.info = {.id = 0x03060013, .label = "Locked ratio", .flags = ITEM_FLAG_DISABLED, .count = 56}, .value = 28},
        {.info = {.id = 0x11060007, .label = "Watch Dog Timer"}, .getStatus = STATUS_UNSUPPORTED},
        {.info = {.id = 0x0B060082, .label = "PPT Value[W]"}, .value = 650},
        {.info = {.id = 0x13060040, .label = "LED", .count = 2}, .value = 1},
    };
}


bool HasLine(const LoadResult& r, const std::string& text) {
    for (const std::string& l : r.lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

json Saved() { return json::parse(SaveSettings(Items()).dump()); }

json& Entry(json& file, const char* id) {
    for (json& e : file["items"])
        if (e["id"] == id) return e;
    ADD_FAILURE() << "no " << id;
    return file;
}

TEST(SettingsSave, IdentityItemsAndEveryOtherItemWithItsRole) {
    Reset();
    json file = Saved();
    EXPECT_EQ(file["format"], kSettingsFormat);
    EXPECT_EQ(file["plugin"], json({{"000600A0", 0}, {"00060001", 0x40}}));
    struct Want { const char* id; const char* role; };
    const Want want[] = {{"0B070060", "setting"}, {"030600FD", "setting"},  {"030D0012", "setting"},
                         {"06030012", "reading"}, {"03060013", "disabled"}, {"11060007", "unreadable"},
                         {"0B060082", "reading"}, {"13060040", "setting"}};
    ASSERT_EQ(file["items"].size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(file["items"][i]["id"], want[i].id);
        EXPECT_EQ(file["items"][i]["role"], want[i].role) << want[i].id;
    }
    EXPECT_EQ(Entry(file, "030600FD")["value"], 42);
    EXPECT_EQ(Entry(file, "030600FD")["label"], "Ratio");
    EXPECT_EQ(Entry(file, "030D0012")["subValues"],
              json::parse(R"([{"subIndex":0,"value":10},{"subIndex":1,"value":20}])"));
    EXPECT_EQ(Entry(file, "11060007")["status"], "UNSUPPORTED");
    EXPECT_FALSE(Entry(file, "11060007").contains("value"));
    EXPECT_TRUE(g_setLog.empty());
}

TEST(SettingsLoad, SetsOnlyTheDifferingSettingsInCatalogueOrder) {
    Reset();
    json file = Saved();
    g_fakes[kLed].value = 0;
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kVoltage].sub[1] = 33;
    g_fakes[kSensor].value = 612;  // readings differ all the time: not set
    g_fakes[kPower].value = 655;
    // The file's order does not matter.
    std::reverse(file["items"].begin(), file["items"].end());
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B070060, 0x030D0012, 0x13060040}));
    EXPECT_EQ(g_fakes[kSpeedStep].value, 1u);
    EXPECT_EQ(g_fakes[kVoltage].sub[1], 20u);
    EXPECT_EQ(g_fakes[kLed].value, 1u);
    EXPECT_EQ(g_fakes[kSensor].value, 612u);
    EXPECT_EQ(r.lines.front(), "change 0B070060 SpeedStep: 0x0 -> 0x1");
    EXPECT_TRUE(HasLine(r, "change 030D0012 Voltage: [0:10 1:33] -> [0:10 1:20]"));
    EXPECT_EQ(r.lines.back(), "loaded: 3 item(s) changed");

    // Loading again changes nothing.
    g_setLog.clear();
    r = LoadSettings(Items(), file, false);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(g_setLog.empty());
    EXPECT_EQ(r.lines, std::vector<std::string>{"the board already holds the file's settings"});
}

TEST(SettingsLoad, DryRunListsTheChangesAndSetsNothing) {
    Reset();
    json file = Saved();
    g_fakes[kRatio].value = 40;
    LoadResult r = LoadSettings(Items(), file, true);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(g_setLog.empty());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"would change 030600FD Ratio: 0x28 -> 0x2A",
                                                 "dry run: 1 item(s) would change; nothing was set"}));
}

struct Refusal {
    const char* what;
    void (*edit)(json& file);
    const char* reason;
};

TEST(SettingsLoad, RefusesBadFilesBeforeSettingAnything) {
    const Refusal cases[] = {
        {"another plug-in", [](json& f) { f["plugin"]["00060001"] = 0x41; },
         "the file is from another plug-in: item 00060001 is 0x40 here, 0x41 in the file"},
        {"identity missing", [](json& f) { f["plugin"].erase("000600A0"); }, "no value for item 000600A0"},
        {"identity extra", [](json& f) { f["plugin"]["00060008"] = 0; }, "its group 0x00 items differ"},
        {"unknown item", [](json& f) { f["items"].push_back({{"id", "0B0600FF"}, {"label", "Nothing"}, {"role", "setting"}, {"value", 1}}); },
         "unknown item 0B0600FF \"Nothing\""},
        {"out of range", [](json& f) { Entry(f, "030600FD")["value"] = 73; },
         "030600FD Ratio: value 0x49 outside its range 0..0x48"},
        {"sub-value out of range", [](json& f) { Entry(f, "030D0012")["subValues"][1]["value"] = 100; },
         "sub-value 1 0x64 outside its range 0..0x63"},
        {"no such sub-value", [](json& f) { Entry(f, "030D0012")["subValues"].push_back({{"subIndex", 5}, {"value", 1}}); },
         "no sub-value 5"},
        {"disabled here", [](json& f) { Entry(f, "03060013")["role"] = "setting"; Entry(f, "03060013")["value"] = 30; },
         "03060013 Locked ratio cannot be set on this board (disabled on this board)"},
        {"malformed value", [](json& f) { Entry(f, "0B070060")["value"] = "twelve"; }, "0B070060 SpeedStep: malformed value"},
        {"twice", [](json& f) { f["items"].push_back(Entry(f, "13060040")); }, "item 13060040 appears twice"},
        {"format", [](json& f) { f["format"] = "something else"; }, "not a torvik settings file"},
    };
    for (const Refusal& c : cases) {
        Reset();
        json file = Saved();
        g_fakes[kSpeedStep].value = 0;  // a change the load would make
        c.edit(file);
        LoadResult r = LoadSettings(Items(), file, false);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(r.changed) << c.what;
        EXPECT_TRUE(g_setLog.empty()) << c.what;
        ASSERT_EQ(r.lines.size(), 1u) << c.what;
        EXPECT_NE(r.lines[0].find(c.reason), std::string::npos) << c.what << ": " << r.lines[0];
        EXPECT_EQ(r.lines[0].rfind("refused: ", 0), 0u) << c.what;
    }
}

TEST(SettingsLoad, ValuesTheBoardAlreadyHoldsAreNotRangeChecked) {
    Reset();
    g_fakes[kVoltage].sub[0] = uint32_t(-20);  // a negative offset, below the declared range
    json file = Saved();
    g_fakes[kVoltage].sub[1] = 30;
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_TRUE(r.ok) << r.lines[0];
    EXPECT_EQ(g_fakes[kVoltage].sub[1], 20u);
}

TEST(SettingsLoad, FailedSetSetsBackWhatWasChangedInReverseOrder) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kRatio].value = 40;
    g_fakes[kLed].value = 0;
    g_fakes[kLed].setStatus = STATUS_FAILED;
    g_fakes[kLed].setStores = false;
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.changed);
    // The failed item changed nothing, so only the two before it are set back.
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B070060, 0x030600FD, 0x13060040, 0x030600FD, 0x0B070060}));
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    EXPECT_EQ(g_fakes[kRatio].value, 40u);
    EXPECT_EQ(g_fakes[kLed].value, 0u);
    std::vector<std::string> tail(r.lines.end() - 4, r.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"failed: 13060040 LED: the set answered FAILED",
                                              "set back 030600FD Ratio to 0x28", "set back 0B070060 SpeedStep to 0x0",
                                              "the board is as it was before the load"}));
}

TEST(SettingsLoad, FailedSetThatChangedItsItemIsSetBackToo) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kLed].value = 0;
    g_fakes[kLed].setStatus = STATUS_FAILED;  // answers FAILED, but stores all the same
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B070060, 0x13060040, 0x13060040, 0x0B070060}));
    EXPECT_EQ(g_fakes[kLed].value, 0u);
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    EXPECT_TRUE(HasLine(r, "set back 13060040 LED to 0x0"));
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
}

TEST(SettingsLoad, ReadBackThatDiffersIsAFailureAndIsUndone) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kRatio].value = 40;
    g_fakes[kRatio].storesWrongValue = true;  // stores 43 for 42, 41 for 40
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "failed: 030600FD Ratio: set to 0x2A but reads back 0x2B"));
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    EXPECT_EQ(g_fakes[kRatio].value, 41u);  // its own set back reads back wrong as well
    EXPECT_EQ(r.lines.back(), "the board is NOT as it was before the load: see the lines above");
    EXPECT_TRUE(r.changed);
}

TEST(SettingsLoad, FollowingItemsAreNotSetAndALaterSetThatMovesAnEarlierOneIsCaught) {
    // A setting whose value follows an earlier one reads right once that one
    // is set; its own set would be refused.
    Reset();
    g_fakes[kLed].followsItem = int(kSpeedStep);
    g_fakes[kLed].setStatus = STATUS_UNSUPPORTED;
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(g_setLog, std::vector<ItemId>{0x0B070060});

    // A set that moves an item already set leaves the board off the file:
    // the load is undone.
    Reset();
    g_fakes[kLed].movesItem = int(kSpeedStep);
    json again = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kLed].value = 0;
    r = LoadSettings(Items(), again, false);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "failed: 0B070060 SpeedStep: reads 0x7 after the load, the file holds 0x1"));
    EXPECT_EQ(g_fakes[kLed].value, 0u);
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
}

}  // namespace
