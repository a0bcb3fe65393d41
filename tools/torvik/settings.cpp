#include "tools/torvik/settings.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "tools/torvik/display.h"
#include "tools/common/json_file.h"
#include "tools/torvik/records.h"
#include "tools/torvik/setting_state.h"

namespace torvik {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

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
constexpr const char* kRoleNames[] = {"setting", "reading", "disabled", "unreadable"};
const char* RoleName(Role role) { return kRoleNames[int(role)]; }

bool IsRecordKind(ItemId id) { return KindOf(id) == 0x0D; }
bool IsIdentity(ItemId id) { return GroupOf(id) == 0x00; }

// What a get reported, and what a set takes back (setting_state.h).
using State = SettingValue;

struct Observed {
    Reading reading;
    std::optional<std::vector<SubValue>> subValues;
    Role role = Role::Unreadable;
    const char* why = "";
    State state;
};

// What a descriptor alone says an item is not: a setting. Nothing when its
// get must tell.
std::optional<std::pair<Role, const char*>> RoleWithoutGet(const ItemInfo& info) {
    if (info.flags & ITEM_FLAG_DISABLED) return std::make_pair(Role::Disabled, "disabled on this board");
    if (info.flags & ITEM_FLAG_READ_ONLY) return std::make_pair(Role::Reading, "read-only");
    for (const NotASetting& n : kReadings)
        if (n.id == info.id) return std::make_pair(Role::Reading, n.why);
    return std::nullopt;
}

Observed Observe(const HostItem& item) {
    Observed o;
    o.reading = Read(item);
    o.state.value = o.reading.status.value;
    if (IsRecordKind(item.info.id)) o.subValues = ParseSubValues(o.reading.words);
    if (o.subValues) {
        o.state.record = true;
        for (const SubValue& v : *o.subValues) o.state.sub.emplace_back(v.subIndex, v.current);
    }

    if (auto role = RoleWithoutGet(item.info)) {
        o.role = role->first;
        o.why = role->second;
    } else if (!o.reading.ok()) {
        o.role = Role::Unreadable;
        o.why = "its get does not answer OK";
    } else if (IsRecordKind(item.info.id) && !o.subValues) {
        o.role = Role::Reading;
        o.why = "a record without sub-values";
    } else {
        o.role = Role::Setting;
    }
    return o;
}

// A state in the item's units; record sub-values by the descriptors a get
// reported.
std::string StateText(const HostItem& item, const State& s, const std::optional<std::vector<SubValue>>& described,
                      const DisplayContext& ctx) {
    return ValueText(item, s, described, ctx);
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

// The refusal of a value the item does not take, by the same checks as set;
// sub-values the board holds already are never refused.
std::optional<std::string> ValueRefusal(const HostItem& item, const Observed& now, const State& want,
                                        const DisplayContext& ctx) {
    if (!want.record) return Refusal(item.info, want.value, ctx);
    for (auto [index, v] : want.sub) {
        const SubValue* declared = nullptr;
        for (const SubValue& d : *now.subValues)
            if (d.subIndex == index) declared = &d;
        if (declared == nullptr) return Named(item.info) + " has no sub-value " + std::to_string(index);
        if (v == declared->current) continue;
        if (auto why = SubValueRefusal(*declared, v)) return Named(item.info) + ": " + *why;
    }
    return std::nullopt;
}

// A malformed file: where in it, and what was expected there.
struct ShapeError {
    std::string path, expected;
};

std::optional<uint32_t> ParseId(const json& j) {
    if (j.is_number_unsigned() && j.get<uint64_t>() <= 0xFFFFFFFFull) return uint32_t(j.get<uint64_t>());
    if (!j.is_string()) return std::nullopt;
    std::string text = j.get<std::string>();
    if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) text = "0x" + text;
    return ParseNumber(text);
}

std::optional<uint32_t> ParseWord(const json& j) {
    // Negative numbers (a hand-edited offset) travel as two's complement.
    if (j.is_number_unsigned() && j.get<uint64_t>() <= 0xFFFFFFFFull) return uint32_t(j.get<uint64_t>());
    if (j.is_number_integer() && j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= int64_t(UINT32_MAX))
        return uint32_t(j.get<int64_t>());
    if (j.is_string()) return ParseNumber(j.get<std::string>());
    return std::nullopt;
}

constexpr const char* kWordExpected = "a number from -2147483648 to 4294967295";

// The file's state for an item.
std::optional<State> WantedState(const json& entry, const std::string& at, bool record, ShapeError& error) {
    State s;
    s.record = record;
    auto fail = [&](const std::string& path, const char* expected) {
        error = {path, expected};
        return std::nullopt;
    };
    if (record) {
        if (!entry.contains("subValues") || !entry["subValues"].is_array())
            return fail(at + ".subValues", "an array of {\"subIndex\", \"value\"}");
        for (size_t i = 0; i < entry["subValues"].size(); ++i) {
            const json& sv = entry["subValues"][i];
            const std::string here = at + ".subValues[" + std::to_string(i) + "]";
            if (!sv.is_object()) return fail(here, "an object {\"subIndex\", \"value\"}");
            std::optional<uint32_t> index = sv.contains("subIndex") ? ParseWord(sv["subIndex"]) : std::nullopt;
            if (!index) return fail(here + ".subIndex", kWordExpected);
            std::optional<uint32_t> v = sv.contains("value") ? ParseWord(sv["value"]) : std::nullopt;
            if (!v) return fail(here + ".value", kWordExpected);
            s.sub.emplace_back(*index, *v);
        }
        return s;
    }
    std::optional<uint32_t> v = entry.contains("value") ? ParseWord(entry["value"]) : std::nullopt;
    if (!v) return fail(at + ".value", kWordExpected);
    s.value = *v;
    return s;
}

// One item the file sets: where it stands in the catalogue and what it wants.
struct Planned {
    size_t order;
    const HostItem* item;
    State want;
};

// Every setting on the board, in catalogue order.
struct Snapshot {
    struct Entry {
        size_t order;
        const HostItem* item;
        State state;
        std::optional<std::vector<SubValue>> described;
        Role role;
    };
    std::vector<Entry> entries;
};

// Every item a set may move: the settings, and the disabled items too (an
// item that sets others may reach them). Readings are not taken: they move
// by themselves, and a measurement's first get may wait for its interval.
Snapshot TakeSnapshot(const std::vector<HostItem>& items) {
    Snapshot s;
    for (size_t i = 0; i < items.size(); ++i) {
        if (IsIdentity(items[i].info.id)) continue;
        if (auto role = RoleWithoutGet(items[i].info); role && role->first == Role::Reading) continue;
        Observed o = Observe(items[i]);
        if (o.role == Role::Setting || (o.role == Role::Disabled && o.reading.ok() &&
                                        (!IsRecordKind(items[i].info.id) || o.subValues)))
            s.entries.push_back({i, &items[i], o.state, o.subValues, o.role});
    }
    return s;
}

// The snapshot as a settings file, which a load of it restores.
ordered_json SnapshotFile(const std::vector<HostItem>& items, const Snapshot& snapshot, const DisplayContext& ctx) {
    ordered_json plugin = ordered_json::object();
    for (const HostItem& item : items)
        if (IsIdentity(item.info.id)) plugin[Hex8(item.info.id)] = Read(item).status.value;
    ordered_json list = ordered_json::array();
    for (const Snapshot::Entry& e : snapshot.entries) {
        ordered_json j{{"id", e.item->info.id},
                       {"idHex", Hex8(e.item->info.id)},
                       {"label", e.item->info.label ? ordered_json(e.item->info.label) : ordered_json(nullptr)},
                       {"role", RoleName(e.role)},
                       {"value", e.state.value}};
        if (e.state.record) {
            ordered_json sub = ordered_json::array();
            for (auto [index, v] : e.state.sub) sub.push_back({{"subIndex", index}, {"value", v}});
            j["subValues"] = sub;
        }
        j["display"] = StateText(*e.item, e.state, e.described, ctx);
        list.push_back(j);
    }
    return ordered_json{{"format", kSettingsFormat}, {"plugin", plugin}, {"board", ordered_json::object()}, {"items", list}};
}

const HostItem* FindById(const std::vector<HostItem>& items, ItemId id) {
    for (const HostItem& item : items)
        if (item.info.id == id) return &item;
    return nullptr;
}

bool BoardStopped(const LoadOptions& options) { return options.boardAnswers && !options.boardAnswers(); }

// The board stopped answering after the set of plan item `inFlight` (or,
// with inFlight == changes.size(), after the last): what is known of each
// item the load meant to change. Nothing more is read: the plug-in would
// answer from its cache.
LoadResult StoppedDuringLoad(LoadResult r, size_t inFlight) {
    const std::vector<Change> planned = r.changes;
    r.changes.clear();
    r.lines.clear();
    for (size_t k = 0; k < planned.size(); ++k) {
        const Change& c = planned[k];
        if (k < inFlight) {
            r.changes.push_back(c);
            r.lines.push_back("changed " + Named(c.info) + ": " + c.before + " \xE2\x86\x92 " + c.after +
                              " (read back before the board stopped)");
        } else if (k == inFlight) {
            r.unknown.push_back({c.info, c.before, "unknown"});
            r.lines.push_back("unknown " + Named(c.info) + ": " + c.before + " before, set to " + c.after +
                              " when the board stopped answering");
        } else {
            r.notSet.push_back(c);
            r.lines.push_back("not set " + Named(c.info) + ": " + c.before + " (the file holds " + c.after + ")");
        }
    }
    r.lines.push_back("failed: the board stopped answering during the load; its journal is kept, and the next "
                      "torvik command on this board sets it back");
    r.outcome = "failed";
    r.reason = "the board stopped answering during the load";
    r.boardStopped = true;
    r.ok = false;
    r.changed = true;
    return r;
}

LoadResult StoppedDuringRollback(LoadResult r) {
    r.lines.push_back("the board stopped answering while the load was set back; its journal is kept, and the next "
                      "torvik command on this board sets it back");
    r.reason = r.reason.empty() ? "the board stopped answering" : r.reason + "; then the board stopped answering";
    r.boardStopped = true;
    r.ok = false;
    r.changed = true;
    return r;
}

}  // namespace

bool IsSetting(const HostItem& item, const Reading& r) {
    if (IsIdentity(item.info.id) || RoleWithoutGet(item.info) || !r.ok()) return false;
    return !IsRecordKind(item.info.id) || ParseSubValues(r.words).has_value();
}

ordered_json SaveSettings(const std::vector<HostItem>& items, const Origin& origin) {
    const DisplayContext ctx = ContextFor(items);
    ordered_json plugin = ordered_json::object();
    ordered_json list = ordered_json::array();
    for (const HostItem& item : items) {
        Observed o = Observe(item);
        if (IsIdentity(item.info.id)) {
            plugin[Hex8(item.info.id)] = o.reading.status.value;
            continue;
        }
        ordered_json e;
        e["id"] = item.info.id;
        e["idHex"] = Hex8(item.info.id);
        e["label"] = item.info.label ? ordered_json(item.info.label) : ordered_json(nullptr);
        e["role"] = RoleName(o.role);
        if (o.reading.ok()) {
            e["value"] = o.reading.status.value;
            if (o.subValues) {
                ordered_json sub = ordered_json::array();
                for (auto [index, v] : o.state.sub) sub.push_back({{"subIndex", index}, {"value", v}});
                e["subValues"] = sub;
            }
            e["display"] = StateText(item, o.state, o.subValues, ctx);
        } else {
            e["status"] = StatusName(o.reading.status.status);
        }
        list.push_back(e);
    }
    ordered_json file{{"format", kSettingsFormat}, {"plugin", plugin}};
    ordered_json board = ordered_json::object();
    if (!origin.boardModel.empty()) board["model"] = origin.boardModel;
    if (!origin.firmwareVersion.empty()) board["firmwareVersion"] = origin.firmwareVersion;
    file["board"] = board;
    if (!origin.time.empty()) file["savedAt"] = origin.time;
    file["items"] = list;
    return file;
}

LoadResult LoadSettings(const std::vector<HostItem>& items, const json& file, bool dryRun) {
    LoadOptions options;
    options.dryRun = dryRun;
    return LoadSettings(items, file, options);
}

LoadResult LoadSettings(const std::vector<HostItem>& items, const json& file, const LoadOptions& options) {
    LoadResult r;
    auto refuse = [&r](const std::string& why) {
        r.lines = {"refused: " + why + "; nothing was set"};
        r.outcome = "refused";
        r.reason = why;
        r.ok = false;
        return r;
    };
    auto shape = [&](const ShapeError& e) { return refuse("malformed settings file: " + e.path + ": expected " + e.expected); };
    if (!file.is_object()) return shape({"(top)", "an object"});
    if (!file.contains("format") || !file["format"].is_string())
        return shape({"format", std::string("the text \"") + kSettingsFormat + "\""});
    const std::string format = file["format"].get<std::string>();
    if (format != kSettingsFormat && format != kSettingsFormatOld)
        return refuse(std::string("not a torvik settings file (format \"") + kSettingsFormat + "\")");
    if (!file.contains("plugin") || !file["plugin"].is_object()) return shape({"plugin", "an object of item values"});
    if (!file.contains("items") || !file["items"].is_array()) return shape({"items", "an array of items"});
    const DisplayContext ctx = ContextFor(items);

    // The plug-in's own items must read as they did where the file was made.
    const json& identity = file["plugin"];
    size_t identityItems = 0;
    std::map<ItemId, size_t> order;
    for (size_t i = 0; i < items.size(); ++i) {
        order[items[i].info.id] = i;
        if (!IsIdentity(items[i].info.id)) continue;
        ++identityItems;
        const std::string key = Hex8(items[i].info.id);
        const uint32_t here = Read(items[i]).status.value;
        std::optional<uint32_t> there = identity.contains(key) ? ParseWord(identity[key]) : std::nullopt;
        if (!there) return refuse("the file is from another plug-in: it has no value for item " + key);
        if (*there != here)
            return refuse("the file is from another plug-in: item " + key + " is " + Hex(here) + " here, " + Hex(*there) +
                          " in the file");
    }
    if (identity.size() != identityItems) return refuse("the file is from another plug-in: its group 0x00 items differ");

    // Every item must exist here, and every value the load would set must be
    // one its item takes.
    std::vector<Planned> settings;
    std::set<ItemId> seen;
    const json& entries = file["items"];
    for (size_t i = 0; i < entries.size(); ++i) {
        const json& entry = entries[i];
        const std::string at = "items[" + std::to_string(i) + "]";
        if (!entry.is_object()) return shape({at, "an object"});
        std::optional<uint32_t> id = entry.contains("id") ? ParseId(entry["id"]) : std::nullopt;
        if (!id) return shape({at + ".id", "an item ID (a number, or 8 hex digits)"});
        if (entry.contains("role") && !entry["role"].is_string())
            return shape({at + ".role", "one of \"setting\", \"reading\", \"disabled\", \"unreadable\""});
        const std::string role = entry.value("role", std::string());
        if (std::find(std::begin(kRoleNames), std::end(kRoleNames), role) == std::end(kRoleNames))
            return shape({at + ".role", "one of \"setting\", \"reading\", \"disabled\", \"unreadable\""});
        auto where = order.find(*id);
        if (where == order.end()) {
            std::string label = entry.contains("label") && entry["label"].is_string() ? entry["label"].get<std::string>() : "";
            return refuse("unknown item " + Hex8(*id) + (label.empty() ? "" : " \"" + label + "\""));
        }
        if (!seen.insert(*id).second) return refuse("item " + Hex8(*id) + " appears twice");
        if (role != RoleName(Role::Setting)) continue;

        const HostItem& item = items[where->second];
        Observed now = Observe(item);
        ShapeError error;
        std::optional<State> want = WantedState(entry, at, now.state.record, error);
        if (!want) return shape(error);
        if (now.role != Role::Setting) {
            if (!(*want == now.state))
                return refuse(Named(item.info) + " cannot be set on this board (" + now.why + "): the file holds " +
                              StateText(item, *want, now.subValues, ctx) + ", the board " +
                              StateText(item, now.state, now.subValues, ctx));
            continue;
        }
        if (!(*want == now.state))
            if (auto why = ValueRefusal(item, now, *want, ctx)) return refuse(*why);
        settings.push_back({where->second, &item, *want});
    }
    std::sort(settings.begin(), settings.end(), [](const Planned& a, const Planned& b) { return a.order < b.order; });

    std::vector<const Planned*> plan;
    for (const Planned& p : settings) {
        Observed now = Observe(*p.item);
        if (now.state == p.want) continue;
        plan.push_back(&p);
        Change c{p.item->info, StateText(*p.item, now.state, now.subValues, ctx),
                 StateText(*p.item, p.want, now.subValues, ctx)};
        r.lines.push_back(std::string(options.dryRun ? "would change " : "change ") + Named(c.info) + ": " + c.before +
                          " \xE2\x86\x92 " + c.after);
        r.changes.push_back(c);
    }
    if (plan.empty()) {
        r.lines = {"the board already holds the file's settings"};
        r.outcome = "unchanged";
        r.ok = true;
        return r;
    }
    if (options.dryRun) {
        r.lines.push_back("dry run: " + std::to_string(plan.size()) + " item(s) would change; nothing was set");
        r.outcome = "would change";
        r.ok = true;
        return r;
    }

    // Everything a set may move, kept before the first set.
    const Snapshot snapshot = TakeSnapshot(items);
    if (options.journal != nullptr) {
        std::string error;
        if (!options.journal->begin(SnapshotFile(items, snapshot, ctx), error)) {
            LoadResult refused = refuse("the settings before the load cannot be kept: " + error);
            refused.changes = r.changes;
            return refused;
        }
    }

    // Sets in catalogue order, each read back.
    std::string failure;
    size_t sets = 0;
    for (size_t k = 0; k < plan.size(); ++k) {
        const Planned* p = plan[k];
        Observed now = Observe(*p->item);
        if (now.state == p->want) continue;  // an earlier set brought it there
        ItemStatus s = Set(*p->item, p->want);
        ++sets;
        if (options.afterSet) options.afterSet(p->item->info.id);
        if (BoardStopped(options)) return StoppedDuringLoad(r, k);
        if (!IsOk(s.status)) {
            failure = Named(p->item->info) + ": the set answered " + StatusName(s.status);
            break;
        }
        Observed after = Observe(*p->item);
        if (!(after.state == p->want)) {
            failure = Named(p->item->info) + ": set to " + StateText(*p->item, p->want, now.subValues, ctx) +
                      " but reads back " + StateText(*p->item, after.state, after.subValues, ctx);
            break;
        }
    }
    // A later set may have moved an earlier item: the whole file must hold,
    // here and in what a new process reads from the board.
    if (failure.empty())
        for (const Planned& p : settings) {
            Observed now = Observe(*p.item);
            if (!(now.state == p.want)) {
                failure = Named(p.item->info) + ": reads " + StateText(*p.item, now.state, now.subValues, ctx) +
                          " after the load, the file holds " + StateText(*p.item, p.want, now.subValues, ctx);
                break;
            }
        }
    if (BoardStopped(options)) return StoppedDuringLoad(r, plan.size());
    std::shared_ptr<const std::vector<HostItem>> fresh;
    if (failure.empty() && options.fresh) {
        fresh = options.fresh();
        if (fresh)
            for (const Planned& p : settings) {
                const HostItem* again = FindById(*fresh, p.item->info.id);
                if (again == nullptr) continue;
                Observed now = Observe(*again);
                if (!(now.state == p.want)) {
                    failure = Named(p.item->info) + ": set to " + StateText(*p.item, p.want, now.subValues, ctx) +
                              " but the board keeps " + StateText(*p.item, now.state, now.subValues, ctx) +
                              " (read anew from the board)";
                    break;
                }
            }
    }
    if (failure.empty()) {
        if (options.journal) options.journal->held();
        r.lines.push_back("loaded: " + std::to_string(sets) + " item(s) changed");
        r.outcome = "loaded";
        r.ok = r.changed = true;
        return r;
    }

    r.lines.push_back("failed: " + failure);
    r.outcome = "failed";
    r.reason = failure;
    // Every setting that differs from the snapshot is set back, later items
    // first (an item that sets others comes after them in the catalogue, so
    // theirs are set back last), and again while a pass still changes one.
    for (int pass = 0; pass < 3; ++pass) {
        bool setAny = false;
        for (auto it = snapshot.entries.rbegin(); it != snapshot.entries.rend(); ++it) {
            Observed now = Observe(*it->item);
            if (now.state == it->state) continue;
            Set(*it->item, it->state);
            setAny = true;
            if (options.afterSet) options.afterSet(it->item->info.id);
            if (BoardStopped(options)) return StoppedDuringRollback(r);
            Observed after = Observe(*it->item);
            if (after.state == it->state) {
                const Change c{it->item->info, StateText(*it->item, now.state, it->described, ctx),
                               StateText(*it->item, it->state, it->described, ctx)};
                r.restored.push_back(c);
                r.lines.push_back("set back " + Named(c.info) + " to " + c.after);
            }
        }
        if (!setAny) break;
    }
    // What a new process reads is what the board holds.
    if (BoardStopped(options)) return StoppedDuringRollback(r);
    if (options.fresh) fresh = options.fresh();
    const std::vector<HostItem>& check = fresh ? *fresh : items;
    for (const Snapshot::Entry& e : snapshot.entries) {
        const HostItem* again = FindById(check, e.item->info.id);
        if (again == nullptr) continue;
        Observed now = Observe(*again);
        if (now.state == e.state) continue;
        const Change c{e.item->info, StateText(*e.item, e.state, e.described, ctx),
                       StateText(*e.item, now.state, e.described, ctx)};
        r.unrestored.push_back(c);
        r.lines.push_back("could not set back " + Named(c.info) + " to " + c.before + ": the board holds " + c.after);
    }
    const bool restored = r.unrestored.empty();
    if (options.journal) options.journal->undone(restored);
    r.lines.push_back(restored ? "the board is as it was before the load"
                               : "the board is NOT as it was before the load: see the lines above");
    r.changed = !restored;
    r.ok = false;
    return r;
}

std::optional<json> ReadSettingsFile(const std::string& path, std::string& error) {
    return json_file::Read(path, error);
}

ordered_json LoadResultJson(const LoadResult& r) {
    auto changes = [](const std::vector<Change>& list) {
        ordered_json out = ordered_json::array();
        for (const Change& c : list)
            out.push_back({{"id", c.info.id},
                           {"idHex", Hex8(c.info.id)},
                           {"label", c.info.label ? ordered_json(c.info.label) : ordered_json(nullptr)},
                           {"old", c.before},
                           {"new", c.after}});
        return out;
    };
    ordered_json j{{"outcome", r.outcome}, {"ok", r.ok}, {"changed", r.changed}};
    j["reason"] = r.reason.empty() ? ordered_json(nullptr) : ordered_json(r.reason);
    j["changes"] = changes(r.changes);
    j["restored"] = changes(r.restored);
    j["unrestored"] = changes(r.unrestored);
    j["boardStopped"] = r.boardStopped;
    j["unknown"] = changes(r.unknown);
    j["notSet"] = changes(r.notSet);
    j["lines"] = r.lines;
    return j;
}

}  // namespace torvik
