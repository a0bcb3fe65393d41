#include "tools/torvik/settings.h"

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "tools/torvik/record_view.h"

namespace torvik {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr uint32_t kBufferWords = 256;

// Items whose get reports a measurement, or a state that follows from other
// items or from the hardware, rather than something a set keeps.
struct NotASetting {
    ItemId id;
    const char* why;
};
constexpr NotASetting kReadings[] = {
    {0x04060018, "follows the fan's control mode and the firmware's detection"},
    {0x04070078, "follows the fan's control mode and the firmware's detection"},
    {0x04070068, "follows the fan's control mode and the firmware's detection"},
    {0x04070058, "follows the fan's control mode and the firmware's detection"},
    {0x04070048, "follows the fan's control mode and the firmware's detection"},
    {0x040D007D, "senses the header's drive; a set switches the header"},
    {0x040D006D, "senses the header's drive; a set switches the header"},
    {0x040D005D, "senses the header's drive; a set switches the header"},
    {0x040D002B, "source lists that live in the plug-in's process"},
    {0x0B060082, "measured package power"},
    {0x0B060083, "follows the power limits in force"},
};

enum class Role { Setting, Reading, Disabled, Unreadable };

const char* RoleName(Role role) {
    switch (role) {
        case Role::Setting: return "setting";
        case Role::Reading: return "reading";
        case Role::Disabled: return "disabled";
        case Role::Unreadable: return "unreadable";
    }
    return "?";
}

bool IsOk(int32_t status) { return status == STATUS_OK || status == STATUS_OK + STATUS_DEFAULT; }
bool IsRecordKind(ItemId id) { return ((id >> 16) & 0xFF) == 0x0D; }
bool IsIdentity(ItemId id) { return (id >> 24) == 0x00; }

std::string Hex(uint32_t v) {
    char text[12];
    snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::string Name(const HostItem& item) {
    return Hex8(item.info.id) + " " + (item.info.label ? item.info.label : "-");
}

// What a get reported, and what a set takes back: the value, or for a record
// item its (sub-index, value) pairs.
struct State {
    bool record = false;
    uint32_t value = 0;
    std::vector<std::pair<uint32_t, uint32_t>> sub;

    bool operator==(const State& o) const { return record ? sub == o.sub : value == o.value; }
    std::string text() const {
        if (!record) return Hex(value);
        std::vector<uint32_t> pairs;
        for (auto [index, v] : sub) pairs.insert(pairs.end(), {index, v});
        return "[" + PairListText(pairs) + "]";
    }
};

struct Observed {
    ItemStatus status{};
    std::vector<uint32_t> words;
    std::optional<std::vector<SubValue>> subValues;
    Role role = Role::Unreadable;
    const char* why = "";
    State state;
};

Observed Observe(const HostItem& item) {
    Observed o;
    o.words.assign(kBufferWords, ITEM_LIST_END);
    o.status.bufferSize = kBufferWords * 4;
    o.status.buffer = o.words.data();
    item.callbacks.get(&o.status);
    o.words.resize(std::min<uint32_t>(o.status.bufferSize, kBufferWords * 4) / 4);
    o.state.value = o.status.value;
    if (IsRecordKind(item.info.id)) o.subValues = ParseSubValues(o.words);
    if (o.subValues) {
        o.state.record = true;
        for (const SubValue& v : *o.subValues) o.state.sub.emplace_back(v.subIndex, v.current);
    }

    const uint32_t flags = item.info.flags;
    if (flags & ITEM_FLAG_DISABLED) {
        o.role = Role::Disabled;
        o.why = "disabled on this board";
    } else if (flags & ITEM_FLAG_READ_ONLY) {
        o.role = Role::Reading;
        o.why = "read-only";
    } else if (!IsOk(o.status.status)) {
        o.role = Role::Unreadable;
        o.why = "its get does not answer OK";
    } else {
        o.role = Role::Setting;
        for (const NotASetting& n : kReadings)
            if (n.id == item.info.id) o.role = Role::Reading, o.why = n.why;
        if (o.role == Role::Setting && IsRecordKind(item.info.id) && !o.subValues)
            o.role = Role::Reading, o.why = "a record without sub-values";
    }
    return o;
}

ItemStatus Set(const HostItem& item, const State& want) {
    std::vector<uint32_t> words;
    for (auto [index, v] : want.sub) words.insert(words.end(), {index, v});
    words.push_back(ITEM_LIST_END);
    ItemStatus s{};
    s.value = want.record ? 0 : want.value;
    s.operation = OPERATION_APPLY;
    s.bufferSize = uint32_t(words.size() * 4);
    s.buffer = words.data();
    item.callbacks.set(&s);
    return s;
}

// A value the item does not declare: past `count` values of its range (an
// item without a count declares none).
std::optional<std::string> RangeError(const HostItem& item, const Observed& now, const State& want) {
    if (!want.record) {
        const uint32_t count = item.info.count;
        if (count != 0 && want.value >= count)
            return "value " + Hex(want.value) + " outside its range 0.." + Hex(count - 1);
        return std::nullopt;
    }
    for (auto [index, v] : want.sub) {
        const SubValue* declared = nullptr;
        for (const SubValue& d : *now.subValues)
            if (d.subIndex == index) declared = &d;
        if (declared == nullptr) return "no sub-value " + std::to_string(index);
        if (v == declared->current) continue;  // unchanged: what the board holds is never refused
        if (declared->count != 0 && v >= declared->count)
            return "sub-value " + std::to_string(index) + " " + Hex(v) + " outside its range 0.." +
                   Hex(declared->count - 1);
    }
    return std::nullopt;
}

std::optional<uint32_t> ParseId(const json& j) {
    if (!j.is_string()) return std::nullopt;
    std::string text = j.get<std::string>();
    if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) text = "0x" + text;
    return ParseNumber(text);
}

std::optional<uint32_t> ParseValue(const json& j) {
    // Negative numbers (a hand-edited offset) travel as two's complement.
    if (j.is_number_unsigned() && j.get<uint64_t>() <= 0xFFFFFFFFull) return uint32_t(j.get<uint64_t>());
    if (j.is_number_integer() && j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= int64_t(UINT32_MAX))
        return uint32_t(j.get<int64_t>());
    if (j.is_string()) return ParseNumber(j.get<std::string>());
    return std::nullopt;
}

// The file's state for an item; nothing when its value fields are malformed.
std::optional<State> WantedState(const json& entry, bool record) {
    State s;
    s.record = record;
    if (record) {
        if (!entry.contains("subValues") || !entry["subValues"].is_array()) return std::nullopt;
        for (const json& sv : entry["subValues"]) {
            if (!sv.is_object() || !sv.contains("subIndex") || !sv.contains("value")) return std::nullopt;
            auto index = ParseValue(sv["subIndex"]), v = ParseValue(sv["value"]);
            if (!index || !v) return std::nullopt;
            s.sub.emplace_back(*index, *v);
        }
        return s;
    }
    if (!entry.contains("value")) return std::nullopt;
    auto v = ParseValue(entry["value"]);
    if (!v) return std::nullopt;
    s.value = *v;
    return s;
}

// One item the file sets: where it stands in the catalogue and what it wants.
struct Planned {
    size_t order;
    const HostItem* item;
    State want;
};

}  // namespace

ordered_json SaveSettings(const std::vector<HostItem>& items) {
    ordered_json plugin = ordered_json::object();
    ordered_json list = ordered_json::array();
    for (const HostItem& item : items) {
        Observed o = Observe(item);
        if (IsIdentity(item.info.id)) {
            plugin[Hex8(item.info.id)] = o.status.value;
            continue;
        }
        ordered_json e;
        e["id"] = Hex8(item.info.id);
        e["label"] = item.info.label ? ordered_json(item.info.label) : ordered_json(nullptr);
        e["role"] = RoleName(o.role);
        if (IsOk(o.status.status)) {
            e["value"] = o.status.value;
            if (o.subValues) {
                ordered_json sub = ordered_json::array();
                for (auto [index, v] : o.state.sub) sub.push_back({{"subIndex", index}, {"value", v}});
                e["subValues"] = sub;
            }
        } else {
            e["status"] = StatusName(o.status.status);
        }
        list.push_back(e);
    }
    return ordered_json{{"format", kSettingsFormat}, {"plugin", plugin}, {"items", list}};
}

LoadResult LoadSettings(const std::vector<HostItem>& items, const json& file, bool dryRun) {
    LoadResult r;
    auto refuse = [&r](const std::string& why) {
        r.lines.push_back("refused: " + why + "; nothing was set");
        r.ok = false;
        return r;
    };
    if (!file.is_object() || file.value("format", std::string()) != kSettingsFormat)
        return refuse(std::string("not a torvik settings file (format \"") + kSettingsFormat + "\")");
    if (!file.contains("plugin") || !file["plugin"].is_object() || !file.contains("items") || !file["items"].is_array())
        return refuse("the file has no \"plugin\" or \"items\" section");

    // The plug-in's own items must read as they did where the file was made.
    const json& identity = file["plugin"];
    size_t identityItems = 0;
    std::map<ItemId, size_t> order;
    for (size_t i = 0; i < items.size(); ++i) {
        order[items[i].info.id] = i;
        if (!IsIdentity(items[i].info.id)) continue;
        ++identityItems;
        const std::string key = Hex8(items[i].info.id);
        const uint32_t here = Observe(items[i]).status.value;
        std::optional<uint32_t> there = identity.contains(key) ? ParseValue(identity[key]) : std::nullopt;
        if (!there) return refuse("the file is from another plug-in: it has no value for item " + key);
        if (*there != here)
            return refuse("the file is from another plug-in: item " + key + " is " + Hex(here) + " here, " + Hex(*there) +
                          " in the file");
    }
    if (identity.size() != identityItems) return refuse("the file is from another plug-in: its group 0x00 items differ");

    // Every item must exist here, and every value the load would set must lie
    // in its item's range.
    std::vector<Planned> settings;
    std::map<ItemId, bool> seen;
    for (const json& entry : file["items"]) {
        std::optional<uint32_t> id = entry.is_object() && entry.contains("id") ? ParseId(entry["id"]) : std::nullopt;
        if (!id) return refuse("an item without a readable \"id\"");
        auto at = order.find(*id);
        if (at == order.end()) {
            std::string label = entry.contains("label") && entry["label"].is_string() ? entry["label"].get<std::string>() : "";
            return refuse("unknown item " + Hex8(*id) + (label.empty() ? "" : " \"" + label + "\""));
        }
        if (seen[*id]) return refuse("item " + Hex8(*id) + " appears twice");
        seen[*id] = true;
        if (entry.value("role", std::string()) != RoleName(Role::Setting)) continue;

        const HostItem& item = items[at->second];
        Observed now = Observe(item);
        std::optional<State> want = WantedState(entry, now.state.record);
        if (!want) return refuse(Name(item) + ": malformed value in the file");
        if (now.role != Role::Setting) {
            if (!(*want == now.state))
                return refuse(Name(item) + " cannot be set on this board (" + now.why + "): the file holds " +
                              want->text() + ", the board " + now.state.text());
            continue;
        }
        if (!(*want == now.state))
            if (auto error = RangeError(item, now, *want)) return refuse(Name(item) + ": " + *error);
        settings.push_back({at->second, &item, *want});
    }
    std::sort(settings.begin(), settings.end(), [](const Planned& a, const Planned& b) { return a.order < b.order; });

    std::vector<const Planned*> plan;
    for (const Planned& p : settings) {
        Observed now = Observe(*p.item);
        if (now.state == p.want) continue;
        plan.push_back(&p);
        r.lines.push_back(std::string(dryRun ? "would change " : "change ") + Name(*p.item) + ": " + now.state.text() +
                          " -> " + p.want.text());
    }
    if (plan.empty()) {
        r.lines.push_back("the board already holds the file's settings");
        r.ok = true;
        return r;
    }
    if (dryRun) {
        r.lines.push_back("dry run: " + std::to_string(plan.size()) + " item(s) would change; nothing was set");
        r.ok = true;
        return r;
    }

    // Sets in catalogue order, each read back; what is done can be undone.
    struct Done {
        const HostItem* item;
        State before;
    };
    std::vector<Done> done;
    std::string failure;
    for (const Planned* p : plan) {
        Observed now = Observe(*p->item);
        if (now.state == p->want) continue;  // an earlier set brought it there
        ItemStatus s = Set(*p->item, p->want);
        done.push_back({p->item, now.state});
        if (!IsOk(s.status)) {
            failure = Name(*p->item) + ": the set answered " + StatusName(s.status);
            break;
        }
        Observed after = Observe(*p->item);
        if (!(after.state == p->want)) {
            failure = Name(*p->item) + ": set to " + p->want.text() + " but reads back " + after.state.text();
            break;
        }
    }
    // A later set may have moved an earlier item: the whole file must hold.
    if (failure.empty())
        for (const Planned& p : settings) {
            Observed now = Observe(*p.item);
            if (!(now.state == p.want)) {
                failure = Name(*p.item) + ": reads " + now.state.text() + " after the load, the file holds " + p.want.text();
                break;
            }
        }
    if (failure.empty()) {
        r.lines.push_back("loaded: " + std::to_string(done.size()) + " item(s) changed");
        r.ok = r.changed = true;
        return r;
    }

    r.lines.push_back("failed: " + failure);
    bool restored = true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        // A set that failed may have changed nothing: then there is nothing to undo.
        if (Observe(*it->item).state == it->before) continue;
        ItemStatus s = Set(*it->item, it->before);
        Observed after = Observe(*it->item);
        if (after.state == it->before) {
            r.lines.push_back("set back " + Name(*it->item) + " to " + it->before.text());
        } else {
            restored = false;
            r.lines.push_back("could not set back " + Name(*it->item) + " to " + it->before.text() + " (answered " +
                              StatusName(s.status) + ", reads " + after.state.text() + ")");
        }
    }
    r.lines.push_back(restored ? "the board is as it was before the load"
                               : "the board is NOT as it was before the load: see the lines above");
    r.changed = !restored;
    r.ok = false;
    return r;
}

CLI::App* AddSaveCommand(CLI::App& app, SettingsOptions& options) {
    CLI::App* save = app.add_subcommand("save", "write every item's current value to FILE (JSON)");
    save->add_option("FILE", options.file, "settings file to write")->required();
    return save;
}

CLI::App* AddLoadCommand(CLI::App& app, SettingsOptions& options) {
    CLI::App* load = app.add_subcommand("load", "set the board to the settings in FILE, all or none");
    load->add_option("FILE", options.file, "settings file written by save")->required();
    load->add_flag("--dry-run", options.dryRun, "only list what would change");
    return load;
}

int RunSave(const SettingsOptions& options) {
    std::vector<HostItem> items = RegisteredItems();
    ordered_json file = SaveSettings(items);
    size_t settings = 0;
    for (const ordered_json& e : file["items"]) settings += e["role"] == RoleName(Role::Setting);
    // Written beside the target and renamed over it, so a failed write
    // leaves no half file.
    const std::string temp = options.file + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << file.dump(2) << "\n";
        if (!out.flush()) {
            fprintf(stderr, "torvik: cannot write %s\n", options.file.c_str());
            return 1;
        }
    }
    if (std::rename(temp.c_str(), options.file.c_str()) != 0) {
        std::remove(options.file.c_str());
        if (std::rename(temp.c_str(), options.file.c_str()) != 0) {
            fprintf(stderr, "torvik: cannot write %s\n", options.file.c_str());
            return 1;
        }
    }
    printf("saved %zu items (%zu settings) to %s\n", file["items"].size(), settings, options.file.c_str());
    return 0;
}

int RunLoad(const SettingsOptions& options) {
    std::ifstream in(options.file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "torvik: cannot read %s\n", options.file.c_str());
        return 1;
    }
    json file = json::parse(in, nullptr, false);
    if (file.is_discarded()) {
        fprintf(stderr, "torvik: %s is not JSON\n", options.file.c_str());
        return 1;
    }
    LoadResult r = LoadSettings(RegisteredItems(), file, options.dryRun);
    for (const std::string& line : r.lines) printf("%s\n", line.c_str());
    return r.ok ? 0 : 1;
}

}  // namespace torvik
