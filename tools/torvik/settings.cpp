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
    // Matched against the full item ID, so an entry covers one item and not its neighbours.
    ItemId id;
    // Shown in brackets when a load refuses a file that wants to set the item to something else.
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

// The order must match kRoleNames, which RoleName indexes by the enum's number. The names are also
// what a settings file holds, so renaming one makes files already saved unreadable.
enum class Role { Setting, Reading, Disabled, Unreadable };
constexpr const char* kRoleNames[] = {"setting", "reading", "disabled", "unreadable"};
const char* RoleName(Role role) { return kRoleNames[int(role)]; }

// Tells the kind alone; whether the item really has sub-values is known after ParseSubValues has
// accepted its buffer.
bool IsRecordKind(ItemId id) { return KindOf(id) == 0x0D; }
// Items of this group are compared to recognize the plug-in a file came from, and are never set by
// a load.
bool IsIdentity(ItemId id) { return GroupOf(id) == 0x00; }

// What a get reported, and what a set takes back (setting_state.h).
using State = SettingValue;

struct Observed {
    Reading reading;
    std::optional<std::vector<SubValue>> subValues;
    Role role = Role::Unreadable;
    const char* why = "";
    State state;          // what the get reported
    SettingState places;  // its live and stored values
};

// What a descriptor alone says an item is not: a setting. Nothing when its
// get must tell.
std::optional<std::pair<Role, const char*>> RoleWithoutGet(const ItemInfo& info) {
    // Comes before the read-only test, so an item with both flags is disabled. TakeSnapshot
    // depends on the difference: it passes over readings but looks at disabled items.
    if (info.flags & ITEM_FLAG_DISABLED) return std::make_pair(Role::Disabled, "disabled on this board");
    if (info.flags & ITEM_FLAG_READ_ONLY) return std::make_pair(Role::Reading, "read-only");
    for (const NotASetting& n : kReadings)
        if (n.id == info.id) return std::make_pair(Role::Reading, n.why);
    return std::nullopt;
}

// The variable store as it is now, read only for an item whose stored value
// lies there (reading it costs a parse of the whole store).
FirmwareSettings StoreFor(const HostItem& item) {
    return KeepingOf(item.info.id) == Keeping::LiveAndStored ? FirmwareSettings::Read() : FirmwareSettings{};
}

Observed Observe(const HostItem& item, const FirmwareSettings& firmware) {
    Observed o;
    o.reading = Read(item);
    o.state = ValueOf(item, o.reading);
    if (IsRecordKind(item.info.id)) o.subValues = ParseSubValues(o.reading.words);
    o.places = StateOf(item, o.reading, firmware);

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

ItemStatus Set(const HostItem& item, const State& want, uint32_t operation) {
    std::vector<uint32_t> words;
    for (auto [index, v] : want.sub) words.insert(words.end(), {index, v});
    words.push_back(ITEM_LIST_END);
    ItemStatus s{};
    s.value = want.record ? 0 : want.value;
    s.operation = operation;
    s.bufferSize = uint32_t(words.size() * 4);
    s.buffer = words.data();
    item.callbacks.set(&s);
    return s;
}

// What a file asks of an item: its live value, and its stored value (the
// same unless the file keeps a value pending at the next boot; none: the
// stored value is left as it is).
struct Target {
    State live;
    std::optional<State> stored;
    bool split() const { return stored && !(*stored == live); }
};

// Where an item differs from a target, by what the item keeps: a
// firmware-kept item's get is its stored value, a hardware item's its live
// one; an item with both is compared in both.
struct Differences {
    bool live = false, stored = false;
    bool any() const { return live || stored; }
};
Differences Compare(const Observed& now, const Target& t) {
    Differences d;
    switch (now.places.keeping) {
        case Keeping::Stored: d.stored = !Holds(now.state, t.stored ? *t.stored : t.live); break;
        case Keeping::Live: d.live = !Holds(now.state, t.live); break;
        case Keeping::LiveAndStored:
            d.live = !Holds(now.state, t.live);
            // A stored field not set differs from any value; one this host
            // cannot read (a core ratio without its group) is not compared.
            if (t.stored)
                d.stored = now.places.stored ? !Holds(*now.places.stored, *t.stored) : now.places.storedUnset;
            break;
    }
    return d;
}

// The item as it stands, in the places it keeps: "1.350 V", "live 1.200 V,
// stored 1.350 V" when they differ.
std::string PlacesText(const HostItem& item, const Observed& o, const std::optional<std::vector<SubValue>>& described,
                       const DisplayContext& ctx) {
    const std::string live = StateText(item, o.state, described, ctx);
    if (o.places.keeping != Keeping::LiveAndStored || (o.places.stored && *o.places.stored == o.state) ||
        (!o.places.stored && !o.places.storedUnset))
        return live;
    return "live " + live + ", stored " +
           (o.places.stored ? StateText(item, *o.places.stored, described, ctx) : std::string("not set"));
}

std::string TargetText(const HostItem& item, const Target& t, const std::optional<std::vector<SubValue>>& described,
                       const DisplayContext& ctx) {
    if (!t.split()) return StateText(item, t.live, described, ctx);
    return "live " + StateText(item, t.live, described, ctx) + ", stored " + StateText(item, *t.stored, described, ctx);
}

// What a load changes (or would change) in each place the item keeps.
Change ChangeOf(const HostItem& item, const Observed& now, const Target& t, const Differences& d,
                const std::optional<std::vector<SubValue>>& described, const DisplayContext& ctx) {
    Change c{item.info, PlacesText(item, now, described, ctx), TargetText(item, t, described, ctx), {}};
    auto text = [&](const State& s) { return StateText(item, s, described, ctx); };
    const bool bothPlaces = now.places.keeping == Keeping::LiveAndStored;
    if (d.live) c.places.push_back({"live", text(now.state), text(t.live)});
    if (d.stored) {
        const State& want = t.stored ? *t.stored : t.live;
        std::string before = !bothPlaces ? text(now.state) : now.places.stored ? text(*now.places.stored) : "not set";
        c.places.push_back({"stored", before, text(want)});
    }
    return c;
}

std::string ChangeLine(const char* verb, const Change& c) {
    std::string line = std::string(verb) + Named(c.info) + ":";
    for (size_t k = 0; k < c.places.size(); ++k)
        line += (k ? ", " : " ") + c.places[k].place + " " + c.places[k].before + " \xE2\x86\x92 " + c.places[k].after;
    return line;
}

// Sets the item to the target where it differs: a firmware-kept item with
// OPERATION_APPLY, a hardware item with OPERATION_IMMEDIATE, an item with
// both with the bits of the places that differ, and a stored value that
// differs from the live one first, then the live one.
ItemStatus Reach(const HostItem& item, const Target& t, const Differences& d) {
    switch (KeepingOf(item.info.id)) {
        case Keeping::Stored: return Set(item, t.stored ? *t.stored : t.live, OPERATION_APPLY);
        case Keeping::Live: return Set(item, t.live, OPERATION_IMMEDIATE);
        case Keeping::LiveAndStored: break;
    }
    if (!t.split())
        return Set(item, t.live, (d.stored ? OPERATION_APPLY : 0) | (d.live ? OPERATION_IMMEDIATE : 0));
    ItemStatus s{};
    s.status = STATUS_OK;
    if (d.stored) s = Set(item, *t.stored, OPERATION_APPLY);
    if (!IsOk(s.status)) return s;
    if (!(Observe(item, StoreFor(item)).state == t.live)) s = Set(item, t.live, OPERATION_IMMEDIATE);
    return s;
}

// The refusal of a value the item does not take, by the same checks as set;
// sub-values the board holds already are never refused.
std::optional<std::string> ValueRefusal(const HostItem& item, const Observed& now, const State& want,
                                        const DisplayContext& ctx) {
    if (!want.record) return Refusal(item.info, want.value, ctx);
    // The sub-values of the current state are dereferenced without a test. That holds because the
    // wanted state takes its record flag from the same observation, where the flag is set only
    // together with sub-values.
    for (auto [index, v] : want.sub) {
        const SubValue* declared = nullptr;
        for (const SubValue& d : *now.subValues)
            if (d.subIndex == index) declared = &d;
        if (declared == nullptr) return Named(item.info) + " has no sub-value " + std::to_string(index);
        // Comes before the range check, so a value outside the declared range is accepted as long
        // as it is left as it is.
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
    // Text without a prefix gets one, so "04060018" is read as hex; with the prefix already there
    // nothing is added.
    if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) text = "0x" + text;
    return ParseNumber(text);
}

std::optional<uint32_t> ParseWord(const json& j) {
    // Negative numbers (a hand-edited offset) travel as two's complement.
    if (j.is_number_unsigned() && j.get<uint64_t>() <= 0xFFFFFFFFull) return uint32_t(j.get<uint64_t>());
    // Reached by negative numbers, which the unsigned branch above does not take: -50 becomes
    // 0xFFFFFFCE, the form in which a sub-value holds it.
    if (j.is_number_integer() && j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= int64_t(UINT32_MAX))
        return uint32_t(j.get<int64_t>());
    if (j.is_string()) return ParseNumber(j.get<std::string>());
    return std::nullopt;
}

constexpr const char* kWordExpected = "a number from -2147483648 to 4294967295";

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// The raw form of a value in the file: "raw" (a number) or, for a record,
// "subValues" ([{"subIndex", "value"}]); a file of the second format keeps
// its raw number in "value".
std::optional<State> RawState(const json& entry, const std::string& at, bool record, const char* rawKey,
                              ShapeError& error) {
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
    std::optional<uint32_t> v = entry.contains(rawKey) ? ParseWord(entry[rawKey]) : std::nullopt;
    if (!v) return fail(at + "." + rawKey, kWordExpected);
    s.value = *v;
    return s;
}

// One value the file gives: the value in units ("value", as set takes it)
// when present, checked against the raw form beside it; else the raw form.
struct Wanted {
    std::optional<State> state;
    std::string refusal;  // the two forms disagree, or the units do not parse
};
Wanted WantedValue(const HostItem& item, const Observed& now, const json& entry, const std::string& at, bool units,
                   ShapeError& shape, const DisplayContext& ctx) {
    Wanted w;
    const bool record = now.state.record;
    const bool hasRaw = record ? entry.contains("subValues") : entry.contains("raw");
    if (!units) {  // the second format: the raw number is "value"
        w.state = RawState(entry, at, record, "value", shape);
        return w;
    }
    std::optional<State> raw;
    if (hasRaw && !(raw = RawState(entry, at, record, "raw", shape))) return w;
    if (!entry.contains("value")) {
        if (!raw) shape = {at + ".value", "the value in the item's units (or \"raw\")"};
        w.state = raw;
        return w;
    }
    if (!entry["value"].is_string()) {
        shape = {at + ".value", "the value in the item's units, as text (\"1.35 V\", \"Auto\", \"on\")"};
        return w;
    }
    const std::string text = entry["value"].get<std::string>();
    State typed;
    typed.record = record;
    std::string error;
    if (text == InputText(item, now.state, now.subValues)) {
        typed = now.state;  // what the board holds, even where it lies outside the declared range
    } else if (record) {
        if (!now.subValues) {
            w.refusal = Named(item.info) + " reports no sub-values to read \"" + text + "\" by";
            return w;
        }
        // A sub-value the board holds is taken as it is, even outside the declared range.
        for (const std::string& word : Words(text)) {
            const SubValue* held = nullptr;
            for (const SubValue& v : *now.subValues)
                if (SubValueName(v.subIndex) && word == InputText(item, State{true, 0, {{v.subIndex, v.current}}}, now.subValues))
                    held = &v;
            if (held) {
                typed.sub.emplace_back(held->subIndex, held->current);
                continue;
            }
            std::optional<std::vector<uint32_t>> pair = PairsFromAssignments(*now.subValues, {word}, error);
            if (!pair) {
                w.refusal = Named(item.info) + ": " + at + ".value \"" + text + "\": " + error;
                return w;
            }
            typed.sub.emplace_back((*pair)[0], (*pair)[1]);
        }
    } else {
        Parsed p = ParseValue(item.info, text, false, ctx);
        if (!p.raw) {
            w.refusal = Named(item.info) + ": " + at + ".value \"" + text + "\": " + p.error;
            return w;
        }
        typed.value = *p.raw;
    }
    if (raw && !(*raw == typed)) {
        auto show = [&](const State& s) {
            return s.record ? StateText(item, s, now.subValues, ctx) : Show(item.info, s.value, ctx).text;
        };
        auto rawText = [](const State& s) {
            if (!s.record) return std::to_string(s.value);
            std::string t;
            for (auto [i, v] : s.sub) t += (t.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(int32_t(v));
            return t;
        };
        w.refusal = Named(item.info) + ": the file's value \"" + text + "\" (raw " + rawText(typed) +
                    ") and its raw " + rawText(*raw) + " (" + show(*raw) +
                    ") disagree; remove the one you did not mean, or make them agree";
        return w;
    }
    w.state = typed;
    return w;
}

// One item the file sets: where it stands in the catalogue and what it wants.
struct Planned {
    size_t order;
    const HostItem* item;
    Target want;
};

// Every setting on the board, in catalogue order, in each place it keeps.
struct Snapshot {
    struct Entry {
        size_t order;
        const HostItem* item;
        Target state;
        std::optional<std::vector<SubValue>> described;
        Role role;
    };
    std::vector<Entry> entries;
};

// An item's value and where it is, as a target that brings it back.
Target TargetOf(const Observed& o) {
    Target t{o.state, o.state};
    if (o.places.keeping == Keeping::LiveAndStored) t.stored = o.places.stored;  // none: not set, left so
    return t;
}

// Every item a set may move: the settings, and the disabled items too (an
// item that sets others may reach them). Readings are not taken: they move
// by themselves, and a measurement's first get may wait for its interval.
Snapshot TakeSnapshot(const std::vector<HostItem>& items) {
    Snapshot s;
    const FirmwareSettings firmware = FirmwareSettings::Read();
    for (size_t i = 0; i < items.size(); ++i) {
        if (IsIdentity(items[i].info.id)) continue;
        if (auto role = RoleWithoutGet(items[i].info); role && role->first == Role::Reading) continue;
        Observed o = Observe(items[i], firmware);
        if (o.role == Role::Setting || (o.role == Role::Disabled && o.reading.ok() &&
                                        (!IsRecordKind(items[i].info.id) || o.subValues)))
            s.entries.push_back({i, &items[i], TargetOf(o), o.subValues, o.role});
    }
    return s;
}

// One file entry: the value in units and raw, and a stored value that
// differs from it (null: not set, left as it is).
ordered_json FileEntry(const HostItem& item, const Target& t, const std::optional<std::vector<SubValue>>& described,
                       bool storedKnown) {
    ordered_json e{{"id", Hex8(item.info.id)},
                   {"label", item.info.label ? ordered_json(item.info.label) : ordered_json(nullptr)},
                   {"value", InputText(item, t.live, described)}};
    auto raw = [](ordered_json& j, const State& s) {
        if (!s.record) {
            j["raw"] = s.value;
            return;
        }
        ordered_json sub = ordered_json::array();
        for (auto [index, v] : s.sub) sub.push_back({{"subIndex", index}, {"value", int32_t(v)}});
        j["subValues"] = sub;
    };
    raw(e, t.live);
    if (!storedKnown) {
        e["stored"] = nullptr;
    } else if (t.split()) {
        ordered_json stored{{"value", InputText(item, *t.stored, described)}};
        raw(stored, *t.stored);
        e["stored"] = stored;
    }
    return e;
}

// The snapshot as a settings file, which a load of it restores.
ordered_json SnapshotFile(const std::vector<HostItem>& items, const Snapshot& snapshot, const ordered_json& undoes) {
    ordered_json plugin = ordered_json::object();
    for (const HostItem& item : items)
        if (IsIdentity(item.info.id)) plugin[Hex8(item.info.id)] = Read(item).status.value;
    ordered_json list = ordered_json::array();
    for (const Snapshot::Entry& e : snapshot.entries) {
        ordered_json j = FileEntry(*e.item, e.state, e.described, e.state.stored.has_value());
        if (e.role != Role::Setting) j["role"] = RoleName(e.role);
        list.push_back(j);
    }
    ordered_json file{{"format", kSettingsFormat}, {"plugin", plugin}, {"board", ordered_json::object()}};
    if (!undoes.is_null()) file["undoes"] = undoes;
    file["items"] = list;
    return file;
}

// Null when the list has no such item. The load then passes over the item rather than treating its
// absence as a failure.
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
            r.unknown.push_back({c.info, c.before, "unknown", {}});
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

// Agrees with the setting role of Observe but works from a reading the caller already has, so it
// makes no further get. It also excludes the plug-in's own items, which Observe does not.
bool IsSetting(const HostItem& item, const Reading& r) {
    if (IsIdentity(item.info.id) || RoleWithoutGet(item.info) || !r.ok()) return false;
    return !IsRecordKind(item.info.id) || ParseSubValues(r.words).has_value();
}

ordered_json SaveSettings(const std::vector<HostItem>& items, const Origin& origin, bool withReadings) {
    const DisplayContext ctx = ContextFor(items);
    const FirmwareSettings firmware = FirmwareSettings::Read();
    ordered_json plugin = ordered_json::object();
    ordered_json list = ordered_json::array();
    for (const HostItem& item : items) {
        Observed o = Observe(item, firmware);
        if (IsIdentity(item.info.id)) {
            plugin[Hex8(item.info.id)] = o.reading.status.value;
            continue;
        }
        if (o.role == Role::Setting) {
            const Target t = TargetOf(o);
            list.push_back(FileEntry(item, t, o.subValues, o.places.keeping != Keeping::LiveAndStored || t.stored));
        } else if (withReadings && o.role == Role::Reading && o.reading.ok() && !o.reading.echoed) {
            ordered_json e{{"id", Hex8(item.info.id)},
                           {"label", item.info.label ? ordered_json(item.info.label) : ordered_json(nullptr)},
                           {"role", RoleName(Role::Reading)},
                           {"value", StateText(item, o.state, o.subValues, ctx)}};
            if (!o.state.record) e["raw"] = o.state.value;
            list.push_back(e);
        }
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
    if (format != kSettingsFormat && format != kSettingsFormatRaw && format != kSettingsFormatOld)
        return refuse(std::string("not a torvik settings file (format \"") + kSettingsFormat + "\")");
    const bool units = format == kSettingsFormat;
    if (!file.contains("plugin") || !file["plugin"].is_object()) return shape({"plugin", "an object of item values"});
    if (!file.contains("items") || !file["items"].is_array()) return shape({"items", "an array of items"});
    const DisplayContext ctx = ContextFor(items);
    FirmwareSettings firmware = FirmwareSettings::Read();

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
    std::vector<Planned> named;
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
        // A file of the current format lists settings; its readings say so.
        const std::string role = entry.value("role", std::string(units ? RoleName(Role::Setting) : ""));
        if (std::find(std::begin(kRoleNames), std::end(kRoleNames), role) == std::end(kRoleNames))
            return shape({at + ".role", "one of \"setting\", \"reading\", \"disabled\", \"unreadable\""});
        auto where = order.find(*id);
        if (where == order.end()) {
            std::string label = entry.contains("label") && entry["label"].is_string() ? entry["label"].get<std::string>() : "";
            return refuse("unknown item " + Hex8(*id) + (label.empty() ? "" : " \"" + label + "\""));
        }
        if (!seen.insert(*id).second) return refuse("item " + Hex8(*id) + " appears twice");
        if (role != RoleName(Role::Setting) && role != RoleName(Role::Disabled)) continue;
        if (role == RoleName(Role::Disabled) && !units) continue;

        const HostItem& item = items[where->second];
        Observed now = Observe(item, firmware);
        ShapeError error;
        Wanted live = WantedValue(item, now, entry, at, units, error, ctx);
        if (!error.path.empty()) return shape(error);
        if (!live.state) return refuse(live.refusal);
        Target want{*live.state, *live.state};
        if (units && entry.contains("stored")) {
            if (entry["stored"].is_null()) {
                want.stored.reset();  // left as it is
            } else if (!entry["stored"].is_object()) {
                return shape({at + ".stored", "an object {\"value\", \"raw\"}, or null"});
            } else {
                Wanted stored = WantedValue(item, now, entry["stored"], at + ".stored", true, error, ctx);
                if (!error.path.empty()) return shape(error);
                if (!stored.state) return refuse(stored.refusal);
                want.stored = *stored.state;
            }
        }
        const Differences d = Compare(now, want);
        if (now.role != Role::Setting) {
            if (d.any())
                return refuse(Named(item.info) + " cannot be set on this board (" + now.why + "): the file holds " +
                              TargetText(item, want, now.subValues, ctx) + ", the board " +
                              PlacesText(item, now, now.subValues, ctx));
            // Never set (it holds the file's value), but the file must still
            // hold after the load: a set of another item may move it.
            named.push_back({where->second, &item, want});
            continue;
        }
        if (d.any()) {
            if (auto why = ValueRefusal(item, now, want.live, ctx)) return refuse(*why);
            if (want.split())
                if (auto why = ValueRefusal(item, now, *want.stored, ctx)) return refuse(*why);
        }
        named.push_back({where->second, &item, want});
    }
    // In catalogue order (pointers sorted: the records are not moved).
    std::vector<const Planned*> settings;
    for (const Planned& p : named) settings.push_back(&p);
    std::sort(settings.begin(), settings.end(), [](const Planned* a, const Planned* b) { return a->order < b->order; });

    std::vector<const Planned*> plan;
    for (const Planned* q : settings) {
        const Planned& p = *q;
        Observed now = Observe(*p.item, firmware);
        const Differences d = Compare(now, p.want);
        if (!d.any()) continue;
        plan.push_back(&p);
        const Change c = ChangeOf(*p.item, now, p.want, d, now.subValues, ctx);
        r.lines.push_back(ChangeLine(options.dryRun ? "would change " : "change ", c));
        r.changes.push_back(c);
    }
    if (plan.empty()) {
        r.lines = {"the board already holds the file's settings, live and stored"};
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
        if (!options.journal->begin(SnapshotFile(items, snapshot, options.undoes), error)) {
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
        Observed now = Observe(*p->item, StoreFor(*p->item));
        const Differences d = Compare(now, p->want);
        if (!d.any()) continue;  // an earlier set brought it there
        ItemStatus s = Reach(*p->item, p->want, d);
        ++sets;
        if (options.afterSet) options.afterSet(p->item->info.id);
        if (BoardStopped(options)) return StoppedDuringLoad(r, k);
        if (!IsOk(s.status)) {
            failure = Named(p->item->info) + ": the set answered " + StatusName(s.status);
            break;
        }
        Observed after = Observe(*p->item, StoreFor(*p->item));
        if (Compare(after, p->want).any()) {
            failure = Named(p->item->info) + ": set to " + TargetText(*p->item, p->want, now.subValues, ctx) +
                      " but reads back " + PlacesText(*p->item, after, after.subValues, ctx);
            break;
        }
    }
    // A later set may have moved an earlier item: the whole file must hold,
    // here and in what a new process reads from the board.
    firmware = FirmwareSettings::Read();
    if (failure.empty())
        for (const Planned* q : settings) {
            const Planned& p = *q;
            Observed now = Observe(*p.item, firmware);
            if (Compare(now, p.want).any()) {
                failure = Named(p.item->info) + ": reads " + PlacesText(*p.item, now, now.subValues, ctx) +
                          " after the load, the file holds " + TargetText(*p.item, p.want, now.subValues, ctx);
                break;
            }
        }
    if (BoardStopped(options)) return StoppedDuringLoad(r, plan.size());
    std::shared_ptr<const std::vector<HostItem>> fresh;
    if (failure.empty() && options.fresh) {
        fresh = options.fresh();
        if (fresh)
            for (const Planned* q : settings) {
                const Planned& p = *q;
                const HostItem* again = FindById(*fresh, p.item->info.id);
                if (again == nullptr) continue;
                Observed now = Observe(*again, firmware);
                if (Compare(now, p.want).any()) {
                    failure = Named(p.item->info) + ": set to " + TargetText(*p.item, p.want, now.subValues, ctx) +
                              " but the board keeps " + PlacesText(*p.item, now, now.subValues, ctx) +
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
            Observed now = Observe(*it->item, StoreFor(*it->item));
            const Differences d = Compare(now, it->state);
            if (!d.any()) continue;
            Reach(*it->item, it->state, d);
            setAny = true;
            if (options.afterSet) options.afterSet(it->item->info.id);
            if (BoardStopped(options)) return StoppedDuringRollback(r);
            Observed after = Observe(*it->item, StoreFor(*it->item));
            if (!Compare(after, it->state).any()) {
                Change c = ChangeOf(*it->item, now, it->state, d, it->described, ctx);
                r.lines.push_back("set back " + Named(c.info) + " to " + c.after);
                r.restored.push_back(c);
            }
        }
        if (!setAny) break;
    }
    // What a new process reads is what the board holds.
    if (BoardStopped(options)) return StoppedDuringRollback(r);
    if (options.fresh) fresh = options.fresh();
    const std::vector<HostItem>& check = fresh ? *fresh : items;
    firmware = FirmwareSettings::Read();
    for (const Snapshot::Entry& e : snapshot.entries) {
        const HostItem* again = FindById(check, e.item->info.id);
        if (again == nullptr) continue;
        Observed now = Observe(*again, firmware);
        if (!Compare(now, e.state).any()) continue;
        const Change c{e.item->info, TargetText(*e.item, e.state, e.described, ctx),
                       PlacesText(*e.item, now, e.described, ctx), {}};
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
        for (const Change& c : list) {
            ordered_json places = ordered_json::object();
            for (const PlaceChange& p : c.places) places[p.place] = {{"old", p.before}, {"new", p.after}};
            out.push_back({{"id", c.info.id},
                           {"idHex", Hex8(c.info.id)},
                           {"label", c.info.label ? ordered_json(c.info.label) : ordered_json(nullptr)},
                           {"old", c.before},
                           {"new", c.after},
                           {"places", places}});
        }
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
