// torvik save / load over a small host-side catalogue of fake items whose
// gets and sets the cases control: what the file holds, what a load sets
// and in which order, what it refuses before setting anything (values the
// item does not take, files of the wrong shape), what it keeps before the
// first set, and how it sets back everything that moved when a set fails or
// the board, read anew, does not hold what was set.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/torvik/settings.h"

namespace {

using namespace torvik;
using nlohmann::json;

// Runs saves and loads against callbacks that work on one global table, g_fakes, and log each set
// in g_setLog. A typical load test calls Reset, takes a file with Saved, makes the fakes or the
// file differ, loads, and then checks the table, the log and the reported lines. Reset has to come
// first, because both globals keep their contents from one test to the next. Items and FreshItems
// read the same table; they differ only in whether the store mask is applied.
constexpr uint32_t kEnd = ITEM_LIST_END;

// One fake item: its descriptor, what its get answers and how its set behaves.
struct Fake {
    ItemInfo info;
    // A get answers this unless followsItem or setsItems redirects it. A set of an item without
    // sub-values stores here even then.
    uint32_t value = 0;
    int32_t getStatus = STATUS_OK;
    int32_t setStatus = STATUS_OK;  // what a set answers
    // False makes FakeSet return early, so movesItem and setsItems have no effect either. It is
    // separate from setStatus, so that a set can answer FAILED and still store.
    bool setStores = true;          // whether a set stores its value
    bool storesWrongValue = false;  // a set keeps value + 1
    bool record = false;            // sub-values 0 and 1 instead of a value
    uint32_t sub[2] = {0, 0};
    int32_t subMinimum = 0;         // of both sub-values, range 100 each
    // An index into g_fakes, or -1 for none. Only one step is followed: the answer is the other
    // item's stored value, not what that item's own get would say.
    int followsItem = -1;    // this item's value is that item's value (a reading of it)
    // An index into g_fakes, or -1 for none. The set that undoes this item writes the 7 again, so
    // the moved item can only be put right after this one.
    int movesItem = -1;      // a set of this item also sets that item's value to 7
    std::vector<int> setsItems = {};  // a set of this item sets these to its value; its get is 1 when they all are 1
    // Applied by the fresh getters alone; the stored value itself is never cut.
    uint32_t storeMask = 0xFFFFFFFF;  // what the store keeps of a value: a new process reads value & mask
    int sets = 0;
};

// The callbacks look their entry up by index on each call, so a test may change values and
// behaviour after the item list was built. The descriptor is different: each HostItem holds a copy
// of info made at that time.
std::vector<Fake> g_fakes;
// Sets that are refused and sets made to undo a load are logged too, so the log shows the whole
// course of a load.
std::vector<ItemId> g_setLog;  // every set, in order

// Works out what a get answers before any mask. With C states at 1 and Package limit at 8, "Power
// save" reads 0; once a set of 5 has written 1 to both, it reads 1, whatever its own stored value
// is.
uint32_t CurrentValue(size_t i) {
    const Fake& f = g_fakes[i];
    if (f.followsItem >= 0) return g_fakes[size_t(f.followsItem)].value;
    if (!f.setsItems.empty()) {
        bool all = true;
        for (int k : f.setsItems) all = all && g_fakes[size_t(k)].value == 1;
        return all ? 1 : 0;
    }
    return f.value;
}

template <size_t I>
void KALO_CDECL FakeInfo(ItemInfo* out) { *out = g_fakes[I].info; }

// Fresh chooses at compile time between the cached answer and what the store keeps: 0x1FF under a
// mask of 0xFF reads 0x1FF from one and 0xFF from the other. The value is filled in even when the
// status is a failure.
template <size_t I, bool Fresh>
ItemStatus* KALO_CDECL FakeGet(ItemStatus* s) {
    Fake& f = g_fakes[I];
    s->status = f.getStatus;
    s->value = Fresh ? CurrentValue(I) & f.storeMask : CurrentValue(I);
    if (f.record) {
        const uint32_t m = uint32_t(f.subMinimum) & 0x00FFFFFF;
        // Seven words for each sub-value, starting with its index and value and ending with its
        // range, then the end mark: 15 words in all. A minimum of 0 with 100 values makes the raw
        // range 0..99.
        const uint32_t block[] = {0, f.sub[0], 0, 0, m, 1, 100, 1, f.sub[1], 0, 0, m, 1, 100, kEnd};
        EXPECT_GE(s->bufferSize, sizeof block);
        std::copy(std::begin(block), std::end(block), s->buffer);
        // Counted in bytes. On entry this is the room the caller offers, on return the 60 bytes
        // filled.
        s->bufferSize = sizeof block;
    }
    return s;
}

// Logs the call before anything can end it, then sets the status and, if the fake stores, the
// value and its side effects. The status and the storing do not depend on each other, so a load
// cannot learn from the answer alone whether the item moved.
template <size_t I>
ItemStatus* KALO_CDECL FakeSet(ItemStatus* s) {
    Fake& f = g_fakes[I];
    g_setLog.push_back(f.info.id);
    s->status = f.setStatus;
    if (!f.setStores) return s;
    ++f.sets;
    if (f.record) {
        // A set passes pairs of sub-index and value, two words each, not the seven-word runs a get
        // returns. The loop ends at the end mark or when no whole pair is left, and sub-indexes
        // above 1 are skipped.
        for (uint32_t k = 0; k + 1 < s->bufferSize / 4 && s->buffer[k] != kEnd; k += 2)
            if (s->buffer[k] < 2) f.sub[s->buffer[k]] = s->buffer[k + 1];
    } else {
        f.value = s->value + (f.storesWrongValue ? 1 : 0);
    }
    if (f.movesItem >= 0) g_fakes[size_t(f.movesItem)].value = 7;
    // Setting the item back to 0 does not restore the others: it writes 0xFF to them. They come
    // right only if each is set back afterwards.
    for (int k : f.setsItems) g_fakes[size_t(k)].value = s->value ? 1 : 0xFF;
    return s;
}

// Builds the list in the order of g_fakes. The index sequence is fixed at compile time and the
// table's size is not, so indexes past its end are skipped at run time. With sixteen indexes a
// seventeenth fake would be left out silently; both callers would need a longer sequence.
template <bool Fresh, size_t... I>
std::vector<HostItem> HostItems(std::index_sequence<I...>) {
    std::vector<HostItem> items;
    ((I < g_fakes.size() ? items.push_back({{&FakeInfo<I>, &FakeGet<I, Fresh>, &FakeSet<I>}, g_fakes[I].info}) : void()),
     ...);
    return items;
}
std::vector<HostItem> Items() { return HostItems<false>(std::make_index_sequence<16>()); }
// The items as a new process reads them: what the store keeps.
std::shared_ptr<const std::vector<HostItem>> FreshItems() {
    // Each call builds a new list, but its getters still read the live g_fakes, so it shows the
    // sets made up to the moment of reading.
    return std::make_shared<const std::vector<HostItem>>(HostItems<true>(std::make_index_sequence<16>()));
}

// The catalogue: two identity items, then settings and the other kinds.
enum : size_t { kItemFlag = 1, kSpeedStep = 2, kRatio = 3, kVoltage = 4, kSensor = 5, kLocked = 6, kWatchdog = 7,
                kPower = 8, kLed = 9, kCStates = 10, kPackageLimit = 11, kPowerSave = 12, kMemoryByte = 13 };

// Rebuilds the whole table, which also clears every behaviour switch a test turned on. The order
// of the entries must match the index enum above, and it is the catalogue order in which loads are
// expected to set items. Moving an entry therefore changes both the indexes and the expected logs.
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
        {.info = {.id = 0x0B070061, .label = "C states"}, .value = 1},
        {.info = {.id = 0x0B070062, .label = "Package limit"}, .value = 8},
        {.info = {.id = 0x0B060055, .label = "Power save"}, .setsItems = {int(kCStates), int(kPackageLimit)}},
        {.info = {.id = 0x0B060001, .label = "Memory byte"}},
    };
}

// Matches part of a line, so a case can name only the words it cares about.
bool HasLine(const LoadResult& r, const std::string& text) {
    for (const std::string& l : r.lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Goes through text, as a file on disk would, and gives plain json that the tests can edit. It
// captures the fakes as they are now, so a test calls it before changing the values a load should
// bring back.
json Saved() { return json::parse(SaveSettings(Items()).dump()); }

json& Entry(json& file, const char* id) {
    for (json& e : file["items"])
        if (e["id"] == id || e.value("idHex", "") == id) return e;
    ADD_FAILURE() << "no " << id;
    return file;
}

// The entry's value given as the raw index only (its value in units
// removed), as a tool may write it: a number, or a record's sub-values.
void SetRaw(json& entry, const json& raw) {
    entry.erase("value");
    entry[raw.is_array() ? "subValues" : "raw"] = raw;
}

// Gives the load a second way to read the items, which is what lets it notice a value that the
// cached getters report but the store does not keep.
LoadOptions WithFresh() {
    LoadOptions o;
    o.fresh = FreshItems;
    return o;
}

TEST(SettingsSave, TheSettingsInUnitsWithTheRawIndexBesideAndReadingsOnlyWhenAsked) {
    Reset();
    Origin origin{"KORAL-X100-EDGE-M2", "08.10", "2024-05-01T12:00:00Z"};
    json file = json::parse(SaveSettings(Items(), origin).dump());
    EXPECT_EQ(file["format"], kSettingsFormat);
    EXPECT_EQ(file["plugin"], json({{"000600A0", 0}, {"00060001", 0x40}}));
    EXPECT_EQ(file["board"], json({{"model", "KORAL-X100-EDGE-M2"}, {"firmwareVersion", "08.10"}}));
    EXPECT_EQ(file["savedAt"], "2024-05-01T12:00:00Z");
    // Settings only: no reading, no disabled or unreadable item.
    std::vector<std::string> ids;
    for (const json& e : file["items"]) {
        ids.push_back(e["id"]);
        EXPECT_FALSE(e.contains("role")) << e.dump();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"0B070060", "030600FD", "030D0012", "13060040", "0B070061", "0B070062",
                                             "0B060055", "0B060001"}));
    EXPECT_EQ(Entry(file, "030600FD"), json::parse(R"({"id": "030600FD", "label": "Ratio", "value": "42", "raw": 42})"));
    EXPECT_EQ(Entry(file, "0B070060"), json::parse(R"({"id": "0B070060", "label": "SpeedStep", "value": "on", "raw": 1})"));
    EXPECT_EQ(Entry(file, "0B070062")["value"], "8");
    EXPECT_EQ(Entry(file, "030D0012")["value"], "offset=+10mV target=20mV");
    EXPECT_EQ(Entry(file, "030D0012")["subValues"],
              json::parse(R"([{"subIndex":0,"value":10},{"subIndex":1,"value":20}])"));
    // Two saves of the same settings are the same file, while readings move.
    g_fakes[kSensor].value = 612;
    g_fakes[kPower].value = 700;
    EXPECT_EQ(json::parse(SaveSettings(Items(), origin).dump()), file);

    json readings = json::parse(SaveSettings(Items(), origin, true).dump());
    EXPECT_EQ(readings["items"].size(), file["items"].size() + 2);
    EXPECT_EQ(Entry(readings, "06030012"),
              json::parse(R"({"id": "06030012", "label": "CPU", "role": "reading", "value": "612", "raw": 612})"));
    EXPECT_EQ(Entry(readings, "0B060082")["role"], "reading");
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
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.outcome, "loaded");
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B070060, 0x030D0012, 0x13060040}));
    EXPECT_EQ(g_fakes[kSpeedStep].value, 1u);
    EXPECT_EQ(g_fakes[kVoltage].sub[1], 20u);
    EXPECT_EQ(g_fakes[kLed].value, 1u);
    EXPECT_EQ(g_fakes[kSensor].value, 612u);
    // Per place the item keeps: the firmware-kept switch its stored value,
    // the hardware voltage its live one.
    EXPECT_EQ(r.lines.front(), "change SpeedStep (0B070060): stored off \xE2\x86\x92 on");
    EXPECT_TRUE(HasLine(r, "change Voltage (030D0012): live offset +10 mV, target 33 mV \xE2\x86\x92 offset +10 mV, target 20 mV"));
    EXPECT_EQ(r.lines.back(), "loaded: 3 item(s) changed");
    ASSERT_EQ(r.changes.size(), 3u);
    EXPECT_EQ(r.changes[2].before, "0");
    EXPECT_EQ(r.changes[2].after, "1");

    // Loading again changes nothing.
    g_setLog.clear();
    r = LoadSettings(Items(), file, WithFresh());
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(g_setLog.empty());
    EXPECT_EQ(r.lines, std::vector<std::string>{"the board already holds the file's settings, live and stored"});
}

TEST(SettingsLoad, FilesOfTheEarlierFormatsStillLoad) {
    // The second format: raw indexes in "value", a role on every entry; the
    // first: the same with hex IDs.
    const char* const files[] = {
        R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64}, "board": {},
            "items": [{"id": 185008224, "idHex": "0B070060", "label": "SpeedStep", "role": "setting", "value": 1,
                       "display": "1"},
                      {"id": 51183634, "idHex": "030D0012", "role": "setting", "value": 0,
                       "subValues": [{"subIndex": 0, "value": 10}, {"subIndex": 1, "value": 20}]},
                      {"id": 100859922, "idHex": "06030012", "role": "reading", "value": 590},
                      {"id": 50724883, "idHex": "03060013", "role": "disabled", "value": 99}]})",
        R"({"format": "torvik-settings-1", "plugin": {"000600A0": 0, "00060001": 64},
            "items": [{"id": "0B070060", "role": "setting", "value": 1}]})",
    };
    for (const char* text : files) {
        Reset();
        g_fakes[kSpeedStep].value = 0;
        g_fakes[kVoltage].sub[0] = 11;
        LoadResult r = LoadSettings(Items(), json::parse(text), false);
        EXPECT_TRUE(r.ok) << r.lines.back();
        EXPECT_EQ(g_fakes[kSpeedStep].value, 1u);
        EXPECT_EQ(g_fakes[kLocked].value, 28u) << "a disabled entry of those formats is not compared";
    }
    EXPECT_EQ(g_setLog, std::vector<ItemId>{0x0B070060});
    EXPECT_EQ(g_fakes[kVoltage].sub[0], 11u);
}

TEST(SettingsLoad, DryRunListsTheChangesAndSetsNothing) {
    Reset();
    json file = Saved();
    g_fakes[kRatio].value = 40;
    LoadResult r = LoadSettings(Items(), file, true);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.outcome, "would change");
    EXPECT_TRUE(g_setLog.empty());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"would change Ratio (030600FD): live 40 \xE2\x86\x92 42",
                                                 "dry run: 1 item(s) would change; nothing was set"}));
    json j = json::parse(LoadResultJson(r).dump());
    EXPECT_EQ(j["outcome"], "would change");
    EXPECT_EQ(j["changes"], json::parse(R"([{"id": 50725117, "idHex": "030600FD", "label": "Ratio", "old": "40",
                                             "new": "42", "places": {"live": {"old": "40", "new": "42"}}}])"));
}

// One way to spoil a good file. The edit is a plain function pointer, so its lambda cannot capture
// anything, and reason is only a part of the expected line.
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
        {"out of range, raw", [](json& f) { SetRaw(Entry(f, "030600FD"), 73); }, "0x49 is outside Ratio (030600FD)'s 0..72"},
        {"out of range, in units", [](json& f) { Entry(f, "030600FD").erase("raw"); Entry(f, "030600FD")["value"] = "73"; },
         "0x49 is outside Ratio (030600FD)'s 0..72"},
        {"two's complement of -1", [](json& f) { SetRaw(Entry(f, "030600FD"), -1); }, "0xFFFFFFFF is outside Ratio"},
        {"the value and the raw index disagree", [](json& f) { Entry(f, "030600FD")["value"] = "40"; },
         "Ratio (030600FD): the file's value \"40\" (raw 40) and its raw 42 (42) disagree; remove the one you did not "
         "mean, or make them agree"},
        {"sub-values disagree", [](json& f) { Entry(f, "030D0012")["value"] = "offset=+12mV target=20mV"; },
         "Voltage (030D0012): the file's value \"offset=+12mV target=20mV\" (raw 0:12 1:20) and its raw 0:10 1:20 "
         "(offset +10 mV, target 20 mV) disagree"},
        {"sub-value out of range, raw", [](json& f) { Entry(f, "030D0012").erase("value"); Entry(f, "030D0012")["subValues"][1]["value"] = 100; },
         "Voltage (030D0012): target 100 mV is outside none, 1..99 mV (raw 0..99)"},
        {"sub-value out of range, in units", [](json& f) { Entry(f, "030D0012").erase("subValues"); Entry(f, "030D0012")["value"] = "target=100mV"; },
         "Voltage (030D0012): items[2].value \"target=100mV\": target 100 mV is outside none, 1..99 mV"},
        {"no such sub-value", [](json& f) { Entry(f, "030D0012").erase("value"); Entry(f, "030D0012")["subValues"].push_back({{"subIndex", 5}, {"value", 1}}); },
         "Voltage (030D0012) has no sub-value 5"},
        {"disabled here", [](json& f) { f["items"].push_back({{"id", "03060013"}, {"label", "Locked ratio"}, {"value", "30"}, {"raw", 30}}); },
         "Locked ratio (03060013) cannot be set on this board (disabled on this board): the file holds 30, the board 28"},
        {"a byte too wide for the store", [](json& f) { SetRaw(Entry(f, "0B070062"), 0x1FF); },
         "0x1FF does not fit the byte Package limit (0B070062) stores (0..255)"},
        {"a value in units the item does not take", [](json& f) { Entry(f, "0B070060")["value"] = "twelve"; },
         "SpeedStep (0B070060): items[0].value \"twelve\": \"twelve\" is not a value of this switch"},
        {"twice", [](json& f) { f["items"].push_back(Entry(f, "13060040")); }, "item 13060040 appears twice"},
        {"format", [](json& f) { f["format"] = "something else"; }, "not a torvik settings file"},
    };
    for (const Refusal& c : cases) {
        Reset();
        json file = Saved();
        g_fakes[kSpeedStep].value = 0;  // a change the load would make
        c.edit(file);
        LoadResult r = LoadSettings(Items(), file, WithFresh());
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(r.changed) << c.what;
        EXPECT_EQ(r.outcome, "refused") << c.what;
        EXPECT_TRUE(g_setLog.empty()) << c.what;
        ASSERT_EQ(r.lines.size(), 1u) << c.what;
        EXPECT_NE(r.lines[0].find(c.reason), std::string::npos) << c.what << ": " << r.lines[0];
        EXPECT_EQ(r.lines[0].rfind("refused: ", 0), 0u) << c.what;
    }
}

TEST(SettingsLoad, FilesOfTheWrongShapeAreRefusedWithWhereAndWhat) {
    struct ShapeCase {
        const char* file;
        const char* reason;
    };
    const ShapeCase cases[] = {
        {R"({"format": 1})", "malformed settings file: format: expected the text \"torvik-settings-3\""},
        {R"({"format": "torvik-settings-3", "plugin": {"000600A0": 0, "00060001": 64}, "items": [{"id": "0B070060", "value": 1}]})",
         "items[0].value: expected the value in the item's units, as text (\"1.35 V\", \"Auto\", \"on\")"},
        {R"({"format": "torvik-settings-3", "plugin": {"000600A0": 0, "00060001": 64}, "items": [{"id": "0B070060"}]})",
         "items[0].value: expected the value in the item's units (or \"raw\")"},
        {R"({"format": "torvik-settings-3", "plugin": {"000600A0": 0, "00060001": 64},
             "items": [{"id": "0B070060", "value": "on", "raw": "x"}]})",
         "items[0].raw: expected a number"},
        {R"({"format": "torvik-settings-3", "plugin": {"000600A0": 0, "00060001": 64},
             "items": [{"id": "0B070060", "value": "on", "stored": 1}]})",
         "items[0].stored: expected an object {\"value\", \"raw\"}, or null"},
        {R"([1, 2])", "malformed settings file: (top): expected an object"},
        {R"({"format": "torvik-settings-2"})", "plugin: expected an object"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64}, "items": {}})",
         "items: expected an array"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64}, "items": [5]})",
         "items[0]: expected an object"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64}, "items": [{"id": {}}]})",
         "items[0].id: expected an item ID"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64},
             "items": [{"id": 185008224, "role": 5, "value": 1}]})",
         "items[0].role: expected one of \"setting\""},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64},
             "items": [{"id": 185008224, "role": "boss", "value": 1}]})",
         "items[0].role: expected one of"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64},
             "items": [{"id": 185008224, "role": "setting", "value": [1]}]})",
         "items[0].value: expected a number"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64},
             "items": [{"id": 51183634, "role": "setting", "subValues": 3}]})",
         "items[0].subValues: expected an array"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": 64},
             "items": [{"id": 51183634, "role": "setting", "subValues": [{"subIndex": "x", "value": 1}]}]})",
         "items[0].subValues[0].subIndex: expected a number"},
        {R"({"format": "torvik-settings-2", "plugin": {"000600A0": 0, "00060001": "x"}, "items": []})",
         "the file is from another plug-in: it has no value for item 00060001"},
    };
    for (const ShapeCase& c : cases) {
        Reset();
        LoadResult r = LoadSettings(Items(), json::parse(c.file), false);
        EXPECT_FALSE(r.ok) << c.file;
        EXPECT_TRUE(g_setLog.empty()) << c.file;
        ASSERT_EQ(r.lines.size(), 1u) << c.file;
        EXPECT_NE(r.lines[0].find(c.reason), std::string::npos) << c.file << ": " << r.lines[0];
    }
}

TEST(SettingsLoad, ValuesTheBoardAlreadyHoldsAreNotRangeChecked) {
    Reset();
    // Changed before the save, so file and board agree on -120 although offsets end at -99. Only
    // the target differs afterwards, and a range check over the whole item would refuse a file the
    // board itself produced.
    g_fakes[kVoltage].sub[0] = uint32_t(-120);  // far below the declared range
    json file = Saved();
    g_fakes[kVoltage].sub[1] = 30;
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_TRUE(r.ok) << r.lines[0];
    EXPECT_EQ(g_fakes[kVoltage].sub[1], 20u);
}

TEST(SettingsLoad, AnOffsetIsSignedAsTheItemTakesIt) {
    // An offset whose range starts at 0 travels negative as two's complement:
    // -50 mV lies within -99..+99 mV, in units and raw alike.
    for (bool units : {true, false}) {
        Reset();
        json file = Saved();
        if (units) {
            Entry(file, "030D0012").erase("subValues");
            Entry(file, "030D0012")["value"] = "offset=-50mV target=20mV";
        } else {
            SetRaw(Entry(file, "030D0012"), json::parse(R"([{"subIndex": 0, "value": -50}, {"subIndex": 1, "value": 20}])"));
        }
        LoadResult r = LoadSettings(Items(), file, WithFresh());
        EXPECT_TRUE(r.ok) << r.lines[0];
        EXPECT_EQ(g_fakes[kVoltage].sub[0], uint32_t(-50));
        EXPECT_EQ(r.lines.front(),
                  "change Voltage (030D0012): live offset +10 mV, target 20 mV \xE2\x86\x92 offset -50 mV, target 20 mV");
    }
    Reset();
    json file = Saved();
    SetRaw(Entry(file, "030D0012"), json::parse(R"([{"subIndex": 0, "value": -100}])"));
    LoadResult r = LoadSettings(Items(), file, false);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "offset -100 mV is outside -99..+99 mV")) << r.lines[0];
}

TEST(SettingsLoad, FailedSetSetsBackWhatWasChangedInReverseOrder) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kRatio].value = 40;
    g_fakes[kLed].value = 0;
    g_fakes[kLed].setStatus = STATUS_FAILED;
    g_fakes[kLed].setStores = false;
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.changed);
    // The failed item changed nothing, so only the two before it are set back.
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B070060, 0x030600FD, 0x13060040, 0x030600FD, 0x0B070060}));
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    EXPECT_EQ(g_fakes[kRatio].value, 40u);
    EXPECT_EQ(g_fakes[kLed].value, 0u);
    std::vector<std::string> tail(r.lines.end() - 4, r.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"failed: LED (13060040): the set answered FAILED",
                                              "set back Ratio (030600FD) to 40", "set back SpeedStep (0B070060) to off",
                                              "the board is as it was before the load"}));
}

TEST(SettingsLoad, FailedSetThatChangedItsItemIsSetBackToo) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kLed].value = 0;
    g_fakes[kLed].setStatus = STATUS_FAILED;  // answers FAILED, but stores all the same
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    // The LED appears twice: its failed set had stored 1, so it needs a set of its own to go back
    // before SpeedStep does.
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B070060, 0x13060040, 0x13060040, 0x0B070060}));
    EXPECT_EQ(g_fakes[kLed].value, 0u);
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    // The undoing set answers FAILED as well, yet it is reported as set back. What counts is the
    // value read afterwards, not the answer.
    EXPECT_TRUE(HasLine(r, "set back LED (13060040) to 0"));
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
}

TEST(SettingsLoad, ReadBackThatDiffersIsAFailureAndIsUndone) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kRatio].value = 40;
    g_fakes[kRatio].storesWrongValue = true;  // stores 43 for 42, 41 for 40
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "failed: Ratio (030600FD): set to 42 but reads back 43"));
    // One item that cannot be put back must not end the undo: SpeedStep, set before Ratio, is
    // still restored.
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    EXPECT_EQ(g_fakes[kRatio].value, 41u);  // its own set back reads back wrong as well
    EXPECT_TRUE(HasLine(r, "could not set back Ratio (030600FD) to 40: the board holds 41"));
    EXPECT_EQ(r.lines.back(), "the board is NOT as it was before the load: see the lines above");
    ASSERT_EQ(r.unrestored.size(), 1u);
    // In this list "after" is what the board is left with, not what the file asked for.
    EXPECT_EQ(r.unrestored[0].after, "41");
    // A failed load still counts as a change here, because Ratio went from 40 to 41.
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
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(g_setLog, std::vector<ItemId>{0x0B070060});

    // A set that moves an item already set leaves the board off the file:
    // the load is undone.
    Reset();
    g_fakes[kLed].movesItem = int(kSpeedStep);
    json again = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kLed].value = 0;
    r = LoadSettings(Items(), again, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "failed: SpeedStep (0B070060): reads 7 after the load, the file holds on"));
    EXPECT_EQ(g_fakes[kLed].value, 0u);
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
}

TEST(SettingsLoad, AnItemThatSetsOthersIsUndoneWithEverythingItMoved) {
    // "Power save" set to 5 writes the C-state items; it then reads 1, not 5.
    // Those items were in no plan, yet the load must put them back.
    Reset();
    json file = Saved();
    SetRaw(Entry(file, "0B060055"), 5);
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "failed: Power save (0B060055): set to 5 but reads back 1"));
    EXPECT_EQ(g_fakes[kCStates].value, 1u);
    EXPECT_EQ(g_fakes[kPackageLimit].value, 8u);
    EXPECT_EQ(CurrentValue(kPowerSave), 0u);
    // The item that sets others is set back first, then what it moved.
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B060055, 0x0B060055, 0x0B070062, 0x0B070061}));
    EXPECT_TRUE(HasLine(r, "set back Package limit (0B070062) to 8"));
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
    EXPECT_FALSE(r.changed);
}

TEST(SettingsLoad, ADisabledItemASetMovedIsSetBackToo) {
    // The LED's set drags the locked ratio along; a later set fails.
    Reset();
    json file = Saved();
    g_fakes[kLed].value = 0;
    g_fakes[kLed].movesItem = int(kLocked);
    // C states comes right after the LED in the catalogue, so the LED's set has already moved the
    // locked ratio when this one fails.
    g_fakes[kCStates].value = 0;
    g_fakes[kCStates].setStatus = STATUS_FAILED;
    g_fakes[kCStates].setStores = false;
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    // Setting the LED back writes 7 here again, so the locked ratio is restored after it, although
    // it is disabled and was never part of the load.
    EXPECT_EQ(g_fakes[kLocked].value, 28u);
    EXPECT_TRUE(HasLine(r, "set back Locked ratio (03060013) to 28"));
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
}

TEST(SettingsLoad, AnItemTheBoardCannotSetMustStillHoldTheFilesValueAfterTheLoad) {
    // A file from a board where the ratio was a setting: here it is locked,
    // and the load takes it only because the board holds the file's value.
    // The LED's set drags it off that value: the board no longer holds the
    // file, so the load failed (a second load would refuse the file).
    Reset();
    json file = Saved();
    file["items"].push_back({{"id", "03060013"}, {"label", "Locked ratio"}, {"value", "28"}, {"raw", 28}});
    g_fakes[kLed].value = 0;
    g_fakes[kLed].movesItem = int(kLocked);
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "failed: Locked ratio (03060013): reads 7 after the load, the file holds 28"));
    EXPECT_EQ(g_fakes[kLocked].value, 28u);
    EXPECT_EQ(g_fakes[kLed].value, 0u);
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
}

TEST(SettingsLoad, WhatTheStoreCannotHoldIsCaughtByAFreshRead) {
    // The plug-in's cache answers 0x1FF; the byte in the store is 0xFF, and
    // that is what a new process reads.
    Reset();
    g_fakes[kMemoryByte].storeMask = 0xFF;
    json file = Saved();
    SetRaw(Entry(file, "0B060001"), 0x1FF);
    LoadResult r = LoadSettings(Items(), file, WithFresh());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasLine(r, "failed: Memory byte (0B060001): set to 511 but the board keeps 255 (read anew from the board)"))
        << r.lines.back();
    EXPECT_EQ(g_fakes[kMemoryByte].value, 0u);
    EXPECT_EQ(r.lines.back(), "the board is as it was before the load");
}

// A journal in memory: what it was given and told.
struct MemoryJournal : LoadJournal {
    bool refuse = false;
    std::vector<std::string> calls;
    json snapshot;
    // A copy of the set log at the time of begin; if it is empty, the snapshot was handed over
    // before the first set.
    std::vector<ItemId> setsBeforeBegin;
    // Returning false with an error text has to stop the load. The snapshot is converted through
    // text into the plain json that Entry and LoadSettings take here.
    bool begin(const nlohmann::ordered_json& s, std::string& error) override {
        calls.push_back("begin");
        snapshot = json::parse(s.dump());
        setsBeforeBegin = g_setLog;
        if (refuse) error = "disk full";
        return !refuse;
    }
    void held() override { calls.push_back("held"); }
    // The flag tells whether the undo brought everything back, and the two outcomes are logged as
    // different words.
    void undone(bool restored) override { calls.push_back(restored ? "undone" : "undone, not restored"); }
};

TEST(SettingsLoad, EverySettingIsKeptBeforeTheFirstSetAndTheSnapshotLoadsBack) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kRatio].value = 40;
    MemoryJournal journal;
    LoadOptions o = WithFresh();
    o.journal = &journal;
    LoadResult r = LoadSettings(Items(), file, o);
    ASSERT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"begin", "held"}));
    EXPECT_TRUE(journal.setsBeforeBegin.empty());
    // Every setting, not only the two the load changes, and the disabled
    // items a set might reach; no readings.
    std::vector<std::string> ids;
    for (const json& e : journal.snapshot["items"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"0B070060", "030600FD", "030D0012", "03060013", "13060040", "0B070061",
                                             "0B070062", "0B060055", "0B060001"}));
    EXPECT_EQ(Entry(journal.snapshot, "03060013")["role"], "disabled");
    EXPECT_FALSE(Entry(journal.snapshot, "0B070060").contains("role"));
    EXPECT_EQ(Entry(journal.snapshot, "0B070060")["value"], "off");
    EXPECT_EQ(Entry(journal.snapshot, "0B070060")["raw"], 0);
    EXPECT_EQ(Entry(journal.snapshot, "030600FD")["raw"], 40);

    // Loading the snapshot is the undo.
    g_setLog.clear();
    r = LoadSettings(Items(), journal.snapshot, WithFresh());
    EXPECT_TRUE(r.ok) << r.lines.back();
    EXPECT_EQ(g_fakes[kSpeedStep].value, 0u);
    EXPECT_EQ(g_fakes[kRatio].value, 40u);
    EXPECT_EQ(g_setLog, (std::vector<ItemId>{0x0B070060, 0x030600FD}));
}

TEST(SettingsLoad, AJournalThatCannotBeWrittenStopsTheLoadBeforeAnySet) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    MemoryJournal journal;
    journal.refuse = true;
    LoadOptions o;
    // The options hold a plain pointer, so the journal has to outlive the load.
    o.journal = &journal;
    LoadResult r = LoadSettings(Items(), file, o);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(g_setLog.empty());
    EXPECT_EQ(r.lines.back(), "refused: the settings before the load cannot be kept: disk full; nothing was set");

    // A failed load tells its journal whether the board is as before.
    Reset();
    g_fakes[kLed].value = 0;
    // The fake still stores, so the LED has really moved and "undone" below reports an actual
    // restore, not a load that had nothing to put back.
    g_fakes[kLed].setStatus = STATUS_FAILED;
    MemoryJournal second;
    o.journal = &second;
    LoadSettings(Items(), file, o);
    EXPECT_EQ(second.calls, (std::vector<std::string>{"begin", "undone"}));
}

TEST(SettingsLoad, EverySetIsReportedAsItHappens) {
    Reset();
    json file = Saved();
    g_fakes[kSpeedStep].value = 0;
    g_fakes[kLed].value = 0;
    std::vector<ItemId> seen;
    LoadOptions o;
    // Collected by the load's own hook, apart from g_setLog, which the fakes fill. The test thus
    // checks that each set is reported once, in the order it was made.
    o.afterSet = [&seen](ItemId id) { seen.push_back(id); };
    ASSERT_TRUE(LoadSettings(Items(), file, o).ok);
    EXPECT_EQ(seen, (std::vector<ItemId>{0x0B070060, 0x13060040}));
}

}  // namespace
