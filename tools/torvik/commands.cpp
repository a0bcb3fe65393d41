/*
 * Carries out torvik's list, get, set, save and load commands and turns their results into text or
 * JSON. Each Run function fetches the registered items, passes them to the reading, setting or
 * loading code, emits one result and returns the exit code; refusals go through Failure. RunSet
 * and RunLoad also put what changed into the board's history, after the change and before the
 * output. Nothing here takes the board's session, so a command that changes the board relies on
 * BeginBoardCommand having run first.
 */
#include "tools/torvik/commands.h"

#include <nlohmann/json.hpp>

#include "tools/common/console.h"
#include "tools/common/host_files.h"
#include "tools/common/json_file.h"
#include "tools/torvik/board_records.h"
#include "tools/torvik/history.h"
#include "tools/torvik/output.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/ratio_groups.h"
#include "tools/torvik/records.h"
#include "tools/torvik/settings.h"
#include "tools/torvik/setting_state.h"

namespace torvik {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const char* const kArrow = " \xE2\x86\x92 ";

// The returned pointer addresses the item list but shares ownership of the plug-in that holds it,
// so the plug-in stays loaded for as long as a caller keeps the list. A failed load gives null and
// its error text is dropped.
std::shared_ptr<const std::vector<HostItem>> LoadFreshItems() {
    std::string error;
    std::shared_ptr<FreshPlugin> fresh(FreshPlugin::Load(error).release());
    if (!fresh) return nullptr;
    return std::shared_ptr<const std::vector<HostItem>>(fresh, &fresh->items());
}

std::string LinesText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// The list and get read the firmware's settings once for every item.
std::vector<SettingState> StatesOf(const std::vector<HostItem>& items, const std::vector<Reading>& readings,
                                   const FirmwareSettings& firmware) {
    // Items and readings are matched by index, so `readings` needs one entry per item, in the same
    // order.
    std::vector<SettingState> states;
    for (size_t k = 0; k < items.size(); ++k) states.push_back(StateOf(items[k], readings[k], firmware));
    return states;
}

std::optional<LoadHistory> History(std::string& error) { return ThisBoardLoadHistory(error); }


// What loading an undo file undoes: "load" (the board before the load of
// `file`) or "undo" (the board before an undo of it); a file that does not
// say is an undo file of a load.
struct UndoNote {
    std::string action, file, at;
};
// Starts from a complete default note and replaces only what the file gives as text, so a missing
// or wrongly typed key falls back by itself and the messages in RunLoad have words to show.
UndoNote UndoNoteOf(const json& file) {
    UndoNote n{"load", "the last load", "time not kept"};
    if (!file.is_object() || !file.contains("undoes") || !file["undoes"].is_object()) return n;
    const json& u = file["undoes"];
    auto text = [&u](const char* key, const std::string& otherwise) {
        return u.contains(key) && u[key].is_string() ? u[key].get<std::string>() : otherwise;
    };
    // Whatever is not "undo", "redo" included, counts as "load", which leaves RunLoad two cases to
    // tell apart.
    n.action = text("action", n.action) == "undo" ? "undo" : "load";
    n.file = text("file", n.file);
    n.at = text("at", n.at);
    return n;
}

}  // namespace

// Returns the exit code 1, so that a caller can report and leave in one statement. The parameter
// hides the `json` type alias inside this function.
int Failure(bool json, const std::string& message) {
    if (json) Emit(ordered_json{{"error", message}, {"program", "torvik"}}.dump(2) + "\n");
    else EmitError(console::Paint(message, console::Colour::Red, console::ColourWanted(stderr)));  // a refusal
    return 1;
}

int RunList(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    const DisplayContext ctx = ContextFor(items);
    std::vector<Reading> readings;
    // Filled in item order without skipping any: the loops below use one index for items, readings
    // and states, and filter only when printing.
    for (const HostItem& item : items) readings.push_back(Read(item));
    const std::vector<SettingState> states = StatesOf(items, readings, FirmwareSettings::Read());
    // Checked before the JSON option, so names come out as plain lines even when both are given.
    // Items without a label are left out, as they have no name to print.
    if (o.names) {
        std::string text;
        for (size_t k = 0; k < items.size(); ++k)
            if (items[k].info.label && Listed(items[k], readings[k], o.filter)) text += std::string(items[k].info.label) + "\n";
        Emit(text);
        return 0;
    }
    if (!o.json) {
        Emit(ListText(items, readings, states, o.filter, ctx,
                      {size_t(console::Width(stdout)), console::ColourWanted(stdout)}));
        return 0;
    }
    ListFilter all = o.filter;
    all.verbose = true;  // JSON keeps the unnamed items: a script filters for itself
    ordered_json list = ordered_json::array();
    for (size_t k = 0; k < items.size(); ++k)
        if (Listed(items[k], readings[k], all)) list.push_back(ItemJson(items[k], readings[k], ctx, states[k]));
    Emit(list.dump(2) + "\n");
    return 0;
}

int RunGet(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    std::string error;
    // Points into `items`, which must therefore stay alive and unchanged until the output is made.
    const HostItem* item = FindItem(items, o.item, error);
    if (item == nullptr) return Failure(o.json, error);
    // Comes before Read, so that the reading and the state are taken with the requested core group
    // already selected. A group that cannot be selected ends the command without a reading.
    if (o.cores && !SelectGroup(items, *item, *o.cores, error)) return Failure(o.json, error);
    const DisplayContext ctx = ContextFor(items);
    Reading r = Read(*item);
    const SettingState state = StateOf(*item, r, FirmwareSettings::Read(), o.cores);
    if (o.json) Emit(ItemJson(*item, r, ctx, state).dump(2) + "\n");
    else Emit(ItemText(*item, r, ctx, state, o.filter.verbose, console::ColourWanted(stdout)));
    // A failed reading is still printed, with its status; only the exit code tells a script that
    // it failed.
    return r.status.status == STATUS_FAILED ? 1 : 0;
}

// Needs r.item to be set, since it is dereferenced at once. RunSet calls this only after it has
// returned for a refused request.
ordered_json SetResultJson(const SetResult& r, const DisplayContext& ctx, std::optional<uint32_t> cores) {
    const HostItem& item = *r.item;
    ordered_json j{{"id", item.info.id},
                   {"idHex", Hex8(item.info.id)},
                   {"label", item.info.label ? ordered_json(item.info.label) : ordered_json(nullptr)},
                   {"cores", cores ? ordered_json(*cores) : ordered_json(nullptr)},
                   {"outcome", OutcomeName(r.outcome)},
                   {"where", r.line},
                   {"ok", r.exitCode == 0},
                   {"unchanged", r.unchanged},
                   {"notes", r.notes},
                   {"value", SettingValueJson(item, r.want, r.before, ctx)},
                   {"operation", r.operation},
                   {"status", r.status.status},
                   {"statusName", StatusName(r.status.status)},
                   {"old", r.beforeText},
                   {"new", r.wantText},
                   {"before", {{"live", SettingValueJson(item, r.before.live, r.before, ctx)},
                               {"stored", SettingValueJson(item, r.before.stored, r.before, ctx)}}},
                   {"after", {{"keeping", KeepingName(r.after.keeping)},
                              {"live", SettingValueJson(item, r.after.live, r.after, ctx)},
                              {"stored", SettingValueJson(item, r.after.stored, r.after, ctx)},
                              {"pending", r.after.pending()}}}};
    return j;
}

int RunSet(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    SetRequest request;
    request.item = o.item;
    request.values = o.values;
    request.raw = o.raw;
    request.apply = o.apply;
    request.immediate = o.immediate;
    request.words = o.words;
    request.cores = o.cores;
    // The two functions are handed over as callbacks: one loads a second copy of the plug-in for a
    // fresh list of items, the other asks whether the board still answers.
    const SetResult r = SetSetting(items, request, LoadFreshItems, BoardAnswers);
    // Must stay ahead of everything that uses r.item: a refusal is reported by its line alone and
    // leaves no history entry.
    if (r.outcome == Outcome::Refused) return Failure(o.json, r.line);
    const bool live = r.outcome == Outcome::Live || r.outcome == Outcome::LiveAndStored;
    const bool stored = r.outcome == Outcome::Stored || r.outcome == Outcome::LiveAndStored;
    // Only a successful set that altered something and took effect somewhere is recorded.
    // Outcome::Stored, for example, gives live false and stored true, while a set to the value
    // already held leaves no entry.
    if (r.exitCode == 0 && !r.unchanged && (live || stored)) RecordSet(r.item->info, r.beforeText, r.wantText, live, stored);
    const DisplayContext ctx = ContextFor(items);
    if (o.json) {
        Emit(SetResultJson(r, ctx, o.cores).dump(2) + "\n");
    } else {
        const bool colour = console::ColourWanted(stdout);
        std::string line = r.line;
        // Red for a failure takes precedence; yellow marks a set that succeeded but is still
        // pending.
        if (r.exitCode != 0) line = console::Paint(line, console::Colour::Red, colour);
        else if (r.after.pending()) line = console::Paint(line, console::Colour::Yellow, colour);
        std::string text = r.name + ": " + line + "\n";
        if (r.outcome == Outcome::Unknown)  // what the plug-in answered came from its cache, not from the board
            text += "  " + r.beforeText + " before; asked " + r.wantText + "; now unknown\n";
        else
            text += "  " + r.beforeText + kArrow + r.wantText + (r.unchanged ? " (unchanged)" : "") +
                    ", the plug-in answered " + StatusName(r.status.status) + "\n";
        for (const std::string& note : r.notes) text += "  " + note + "\n";
        Emit(text);
    }
    return r.exitCode;
}

int RunSave(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    Origin origin;
    // An identity that cannot be read does not stop the save; the model and version then keep
    // their defaults.
    if (std::optional<FirmwareIdentity> id = ReadFirmwareIdentity()) {
        origin.boardModel = id->model;
        origin.firmwareVersion = id->version;
    }
    origin.time = host_files::IsoTimeNow();
    ordered_json file = SaveSettings(items, origin, o.withReadings);
    size_t settings = 0;
    // Adds 1 for each entry without a "role" key and 0 for the rest. Of 10 entries with 3 carrying
    // a role, 7 count as settings and the remaining 3 as readings.
    for (const ordered_json& e : file["items"]) settings += !e.contains("role");
    // The converted path is used for writing; messages repeat the name as the user typed it.
    const std::string path = host_files::NativePath(o.file);
    std::string error;
    if (!host_files::WriteFileSafely(path, file.dump(2) + "\n", error)) return Failure(o.json, error);
    if (o.json) {
        Emit(ordered_json{{"saved", o.file}, {"items", file["items"].size()}, {"settings", settings},
                          {"board", file["board"]}, {"savedAt", origin.time}}
                 .dump(2) +
             "\n");
    } else {
        const size_t readings = file["items"].size() - settings;
        Emit("saved " + std::to_string(settings) + " settings" +
             (o.withReadings ? " and " + std::to_string(readings) + " readings" : "") + " to " + o.file + "\n");
    }
    return 0;
}

int RunLoad(const CommandOptions& o) {
    std::string error;
    // A missing history is not refused yet, because a dry run of a named file can do without it.
    // An undo refuses just below, and a load that sets anything refuses before LoadSettings.
    std::optional<LoadHistory> history = History(error);
    std::string path = host_files::NativePath(o.file);
    if (o.undo) {
        if (!history) return Failure(o.json, error);
        // An undo ignores o.file and loads the undo file from this board's records.
        path = history->undoPath();
        if (!host_files::FileExists(path))
            return Failure(o.json, "nothing to undo: no load on this board has been recorded (" + path + ")");
    }
    std::optional<json> file = o.undo ? json_file::ReadOwn(path, error) : ReadSettingsFile(path, error);
    if (!file) return Failure(o.json, error);
    std::vector<HostItem> items = RegisteredItems();

    // Where the file came from: another board model is refused.
    if (file->is_object() && file->contains("board") && (*file)["board"].is_object() &&
        (*file)["board"].contains("model") && (*file)["board"]["model"].is_string()) {
        std::optional<FirmwareIdentity> here = ReadFirmwareIdentity();
        const std::string there = (*file)["board"]["model"].get<std::string>();
        // Refuses only when both models are known and differ. A file that names no model, or a
        // board whose identity cannot be read, goes on to the load.
        if (here && !here->model.empty() && there != here->model)
            return Failure(o.json, "refused: " + path + " was saved on a " + there + ", this board is a " + here->model +
                                       "; nothing was set");
    }

    LoadOptions options;
    options.dryRun = o.dryRun;
    options.fresh = LoadFreshItems;
    options.boardAnswers = BoardAnswers;
    if (!o.dryRun) {
        if (!history) return Failure(o.json, "refused: " + error + "; nothing was set");
        // Points into the local `history`, which outlives the LoadSettings call. A dry run leaves
        // the journal unset.
        options.journal = &*history;
    }
    // The undo file says what loading it undoes: a load, or an undo (which
    // loading it again redoes).
    const UndoNote note = o.undo ? UndoNoteOf(*file) : UndoNote{"load", o.file, host_files::IsoTimeNow()};
    // Successive undos alternate. After a load the undo file says "load", so the action is "undo";
    // a file that says "undo" makes it "redo"; and one that says "redo" is read by UndoNoteOf as
    // "load", which gives "undo" again.
    const std::string action = !o.undo ? "load" : note.action == "undo" ? "redo" : "undo";
    // The file name and time are carried over from the note, so a chain of undos and redos keeps
    // naming the load it began with.
    options.undoes = {{"action", action}, {"file", note.file}, {"at", note.at}};
    LoadResult r = LoadSettings(items, *file, options);
    // Called for failed loads too: RecordLoad itself picks what to keep from the outcome, such as
    // changes that could not be set back. Only a plain load gets the "from" note, since an undo
    // has no file named by the user.
    if (!o.dryRun) RecordLoad(r, o.undo ? action : "load", o.undo ? "" : "from " + o.file);
    if (r.ok && r.outcome == "loaded") {
        if (!o.undo) r.lines.push_back("to undo: torvik load --undo");
        else if (action == "undo")
            r.lines.push_back("undone: the board is as it was before the load of " + note.file + " (" + note.at +
                              "); torvik load --undo again redoes it");
        else
            r.lines.push_back("redone: the load of " + note.file + " (" + note.at +
                              ") again; torvik load --undo undoes it");
    } else if (r.ok && o.undo && r.outcome == "unchanged") {
        // Nothing had to be set: for an undo the board already holds the values from before the
        // load, for a redo those the load left.
        r.lines.push_back(std::string("nothing to ") + action + ": the board holds what the load of " + note.file +
                          (action == "undo" ? " found" : " left"));
    }
    // Asked after LoadSettings has worked with the history, and added as a warning that does not
    // alter the exit code.
    if (history && !history->problem().empty()) r.lines.push_back("warning: " + history->problem());
    if (o.json) {
        ordered_json j = LoadResultJson(r);
        // Under --undo the file reported is the undo file actually read, as o.file played no part.
        j["file"] = o.undo ? ordered_json(path) : ordered_json(o.file);
        if (o.undo) j["undo"] = options.undoes;
        j["dryRun"] = o.dryRun;
        if (!r.ok) j["error"] = r.reason;
        Emit(j.dump(2) + "\n");
    } else {
        Emit(LinesText(r.lines));
    }
    return r.ok ? 0 : 1;
}

}  // namespace torvik
