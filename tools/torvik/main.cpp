// torvik: a host for the settings plug-in. It loads the plug-in as the
// tuning application does, and lists, gets and sets its items.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/torvik/board_voltage_view.h"
#include "tools/torvik/item_view.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/power_view.h"
#include "tools/torvik/ratio_groups.h"
#include "tools/torvik/record_view.h"
#include "tools/torvik/settings.h"
#include "tools/torvik/watch.h"

using nlohmann::ordered_json;
using namespace torvik;

namespace {

struct Options {
    std::string plugin;
    bool json = false;
    bool debug = false;
    std::string item;
    std::vector<std::string> values;  // one value, or NAME=VALUE sub-values of a record item
    bool apply = false;
    bool immediate = false;
    std::vector<std::string> words;
    std::optional<uint32_t> group;  // a core ratio item's core-count group
};

// A host buffer for kind-0x0D items: 32-bit entries ended by 0xFFFFFFFF.
constexpr uint32_t kBufferWords = 256;

struct Reading {
    ItemStatus status{};
    std::vector<uint32_t> buffer;
};

Reading GetValue(const HostItem& item) {
    Reading r;
    r.buffer.assign(kBufferWords, ITEM_LIST_END);
    r.status.bufferSize = kBufferWords * 4;
    r.status.buffer = r.buffer.data();
    item.callbacks.get(&r.status);
    r.buffer.resize(std::min<uint32_t>(r.status.bufferSize, kBufferWords * 4) / 4);
    return r;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
    return text;
}

ordered_json ItemJson(const HostItem& item, const Reading& r) {
    const ItemInfo& i = item.info;
    ordered_json j;
    j["id"] = i.id;
    j["label"] = i.label ? ordered_json(i.label) : ordered_json(nullptr);
    j["flags"] = i.flags;
    j["defaultValue"] = i.defaultValue;
    j["minimum"] = i.minimum;
    j["step"] = i.step;
    j["count"] = i.count;
    j["options"] = i.options ? ordered_json(OptionLabels(i)) : ordered_json(nullptr);
    j["lowerLimit"] = i.lowerLimit;
    j["upperLimit"] = i.upperLimit;
    j["idHex"] = Hex8(i.id);
    j["kind"] = KindName(i.id);
    j["flagNames"] = FlagNames(i.flags);
    j["hostCode"] = HostCode(i);
    j["rangeFirst"] = RangeFirst(i);
    j["status"] = r.status.status;
    j["statusName"] = StatusName(r.status.status);
    j["value"] = r.status.value;
    if (((i.id >> 16) & 0xFF) == 0x0D) j["words"] = r.buffer;
    if (auto subValues = RecordJson(i, r.buffer)) j["subValues"] = *subValues;
    if (auto watts = PackageWatts(i, r.status.value)) j["watts"] = *watts;
    if (auto volts = BoardVolts(i, r.status.value)) j["volts"] = *volts;
    if (auto option = PowerDeliveryOption(i, r.status.value)) j["optionLabel"] = *option;
    return j;
}

std::string RangeText(const ItemInfo& i) {
    if (i.count == 0) return "-";
    uint32_t first = RangeFirst(i);
    std::string text = std::to_string(first) + ".." + std::to_string(first + i.step * (i.count - 1)) + " step " +
                       std::to_string(i.step);
    if (HostCode(i) != 0) text += " code " + std::to_string(HostCode(i));
    return text;
}

void PrintItem(const HostItem& item, const Reading& r) {
    const ItemInfo& i = item.info;
    printf("%s  %-32s %-11s value 0x%X (%s)  default 0x%X  range %s", Hex8(i.id).c_str(), i.label ? i.label : "-",
           KindName(i.id).c_str(), r.status.value, StatusName(r.status.status).c_str(), i.defaultValue,
           RangeText(i).c_str());
    if (auto power = PackagePowerText(i, r.status.value)) printf("  %s", power->c_str());
    if (auto volts = BoardVoltageText(i, r.status.value)) printf("  %s", volts->c_str());
    if (auto option = PowerDeliveryOption(i, r.status.value)) printf("  = %s", option->c_str());
    if (auto record = RecordText(i, r.buffer)) printf("  %s", record->c_str());
    std::vector<std::string> flags = FlagNames(i.flags);
    if (!flags.empty()) printf("  [%s]", Join(flags, ",").c_str());
    std::vector<std::string> options = OptionLabels(i);
    if (!options.empty()) printf("  options: %s", Join(options, " | ").c_str());
    if (i.lowerLimit || i.upperLimit) printf("  limits %u..%u", i.lowerLimit, i.upperLimit);
    printf("\n");
}

void PrintDebug(const Options& o) {
    if (!o.debug) return;
    for (std::string line : DebugLines()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        fprintf(stderr, "debug: %s\n", line.c_str());
    }
}

int Fail(const std::string& message) {
    fprintf(stderr, "torvik: %s\n", message.c_str());
    return 1;
}

int RunList(const Options& o) {
    ordered_json all = ordered_json::array();
    for (const HostItem& item : RegisteredItems()) {
        Reading r = GetValue(item);
        if (o.json) all.push_back(ItemJson(item, r));
        else PrintItem(item, r);
    }
    if (o.json) printf("%s\n", all.dump(2).c_str());
    return 0;
}

int RunGet(const Options& o) {
    std::vector<HostItem> items = RegisteredItems();
    std::string error;
    const HostItem* item = FindItem(items, o.item, error);
    if (item == nullptr) return Fail(error);
    if (o.group && !SelectGroup(items, *item, *o.group, error)) return Fail(error);
    Reading r = GetValue(*item);
    if (o.json) printf("%s\n", ItemJson(*item, r).dump(2).c_str());
    else PrintItem(*item, r);
    return r.status.status == STATUS_FAILED ? 1 : 0;
}

int RunSet(const Options& o) {
    std::vector<HostItem> items = RegisteredItems();
    std::string error;
    const HostItem* item = FindItem(items, o.item, error);
    if (item == nullptr) return Fail(error);
    std::optional<uint32_t> value;
    std::vector<uint32_t> words;
    if (IsAssignment(o.values[0])) {
        // Sub-values of a record item: the pair list from the ranges its get reports.
        std::optional<std::vector<SubValue>> subValues = ParseSubValues(GetValue(*item).buffer);
        if (!subValues) return Fail("\"" + o.item + "\" has no named sub-values");
        std::optional<std::vector<uint32_t>> pairs = PairsFromAssignments(*subValues, o.values, error);
        if (!pairs) return Fail(error);
        value = 0;
        words = *pairs;
    } else {
        if (o.values.size() != 1) return Fail("one value, or NAME=VALUE sub-values");
        value = ParseNumber(o.values[0]);
        if (!value) return Fail("malformed value \"" + o.values[0] + "\"");
        for (const std::string& w : o.words) {
            std::optional<uint32_t> word = ParseNumber(w);
            if (!word) return Fail("malformed word \"" + w + "\"");
            words.push_back(*word);
        }
        words.push_back(ITEM_LIST_END);
    }
    ItemStatus s{};
    s.value = *value;
    s.operation = (o.apply ? OPERATION_APPLY : 0) | (o.immediate ? OPERATION_IMMEDIATE : 0);
    s.bufferSize = static_cast<uint32_t>(words.size() * 4);
    s.buffer = words.data();
    if (o.group) {
        std::optional<ItemStatus> committed = SetGroupRatio(items, *item, *o.group, *value, s.operation, error);
        if (!committed) return Fail(error);
        s.status = committed->status;
    } else {
        item->callbacks.set(&s);
    }
    if (IsAssignment(o.values[0]) && !o.json)
        printf("%s  pairs %s\n", Hex8(item->info.id).c_str(), PairListText(words).c_str());
    if (o.json) {
        ordered_json j{{"id", item->info.id}, {"idHex", Hex8(item->info.id)}, {"value", *value},
                       {"operation", s.operation}, {"status", s.status}, {"statusName", StatusName(s.status)}};
        printf("%s\n", j.dump(2).c_str());
    } else {
        printf("%s  %s set to 0x%X: %s\n", Hex8(item->info.id).c_str(), item->info.label ? item->info.label : "-",
               *value, StatusName(s.status).c_str());
    }
    return s.status == STATUS_OK || s.status == STATUS_OK + STATUS_DEFAULT ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"torvik: host for the TORVIK32 settings plug-in on this board"};
    app.require_subcommand(1);
    app.add_option("--plugin", o.plugin, "plug-in library (default: next to this program)");
    app.add_flag("--json", o.json, "machine-readable output");
    app.add_flag("--debug", o.debug, "show the plug-in's debug lines on stderr");

    CLI::App* list = app.add_subcommand("list", "every registered item with its descriptor and value");
    CLI::App* get = app.add_subcommand("get", "one item's value");
    get->add_option("item", o.item, "item ID (hex) or label")->required();
    CLI::App* set = app.add_subcommand("set", "set one item's value");
    set->add_option("item", o.item, "item ID (hex) or label")->required();
    set->add_option("value", o.values,
                    "new value (decimal or 0x hex), or a record item's sub-values as NAME=VALUE "
                    "(offset=-50 target=1200 mode=1, in mV; target=none)")
        ->required();
    set->add_flag("--apply", o.apply, "OPERATION_APPLY: write to the backing store");
    set->add_flag("--immediate", o.immediate, "OPERATION_IMMEDIATE: write to the hardware now");
    set->add_option("--words", o.words, "32-bit words for the host buffer (ended by 0xFFFFFFFF)");
    for (CLI::App* sub : {get, set})
        sub->add_option("--group", o.group,
                        "a core ratio item's core-count group 0-7: set selects it, stages the value and commits");
    WatchOptions watchOptions;
    CLI::App* watch = AddWatchCommand(app, watchOptions);
    SettingsOptions settingsOptions;
    CLI::App* save = AddSaveCommand(app, settingsOptions);
    CLI::App* load = AddLoadCommand(app, settingsOptions);
    for (CLI::App* sub : {list, get, set}) {
        sub->add_flag("--json", o.json, "machine-readable output");
        sub->add_flag("--debug", o.debug, "show the plug-in's debug lines on stderr");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    if (o.debug) StartDebugCapture();
    std::string error;
    if (!LoadPlugin(o.plugin.empty() ? DefaultPluginPath() : o.plugin, error)) return Fail(error);

    int rc = 0;
    if (*list) rc = RunList(o);
    else if (*get) rc = RunGet(o);
    else if (*set) rc = RunSet(o);
    else if (*save) rc = RunSave(settingsOptions);
    else if (*load) rc = RunLoad(settingsOptions);
    else if (*watch) {
        watchOptions.json = watchOptions.json || o.json;
        rc = RunWatch(watchOptions);
    }
    PrintDebug(o);
    return rc;
}
