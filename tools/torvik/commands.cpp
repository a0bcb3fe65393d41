#include "tools/torvik/commands.h"

#include <nlohmann/json.hpp>

#include "tools/common/host_files.h"
#include "tools/torvik/board_records.h"
#include "tools/torvik/history.h"
#include "tools/torvik/output.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/ratio_groups.h"
#include "tools/torvik/records.h"
#include "tools/torvik/settings.h"

namespace torvik {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const char* const kArrow = " \xE2\x86\x92 ";

std::shared_ptr<const std::vector<HostItem>> FreshItems() {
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

// What a set asks for: the value, or the pairs of a record item.
struct Request {
    uint32_t value = 0;
    std::vector<uint32_t> words;  // ended by ITEM_LIST_END
    bool record = false;          // words are (sub-index, value) pairs
};

// The sub-values a record's get reports, as sub-index → index.
std::optional<std::vector<SubValue>> SubValuesOf(const Reading& r) { return ParseSubValues(r.words); }

// Whether `r` holds what the request set: the value, or each assigned sub-value.
bool Holds(const Reading& r, const Request& want) {
    if (!r.ok()) return false;
    if (!want.record) return r.status.value == want.value;
    std::optional<std::vector<SubValue>> subs = SubValuesOf(r);
    if (!subs) return false;
    for (size_t k = 0; k + 1 < want.words.size() && want.words[k] != ITEM_LIST_END; k += 2) {
        bool found = false;
        for (const SubValue& v : *subs)
            if (v.subIndex == want.words[k]) found = v.current == want.words[k + 1];
        if (!found) return false;
    }
    return true;
}

std::string ValueText(const HostItem& item, const Reading& r, const DisplayContext& ctx) {
    if (!r.ok()) return "unavailable (" + StatusName(r.status.status) + ")";
    if (auto record = RecordText(item.info, r.words)) return *record;
    return Show(item.info, r.status.value, ctx).text;
}

ordered_json ValueJson(const HostItem& item, const Reading& r, const DisplayContext& ctx) {
    if (!r.ok()) return {{"text", ValueText(item, r, ctx)}, {"value", nullptr}, {"unit", nullptr}};
    if (auto record = RecordText(item.info, r.words)) return {{"text", *record}, {"value", nullptr}, {"unit", nullptr}};
    return DisplayJson(Show(item.info, r.status.value, ctx));
}

std::optional<LoadHistory> History(std::string& error) { return ThisBoardLoadHistory(error); }

// The board stopped answering during a set: nothing read now would be the
// board's (the plug-in answers from its cache), so nothing is.
int BoardStoppedDuringSet(const CommandOptions& o, const HostItem& item, const std::string& oldText, const ItemStatus& s) {
    const std::string where = "the board stopped answering during the set: whether it took the value is unknown";
    if (o.json) {
        const ordered_json unknown{{"text", "unknown"}, {"value", nullptr}, {"unit", nullptr}};
        Emit(ordered_json{{"id", item.info.id},
                          {"idHex", Hex8(item.info.id)},
                          {"label", item.info.label ? ordered_json(item.info.label) : ordered_json(nullptr)},
                          {"status", s.status},
                          {"statusName", StatusName(s.status)},
                          {"old", oldText},
                          {"readBack", unknown},
                          {"board", unknown},
                          {"where", where},
                          {"ok", false},
                          {"error", where}}
                 .dump(2) +
             "\n");
    } else {
        Emit(Named(item.info) + ": " + oldText + " before; now unknown\n  " + where + "\n");
    }
    return 1;
}

}  // namespace

int Failure(bool json, const std::string& message) {
    if (json) Emit(ordered_json{{"error", message}, {"program", "torvik"}}.dump(2) + "\n");
    else EmitError(message);
    return 1;
}

int RunList(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    const DisplayContext ctx = ContextFor(items);
    std::vector<Reading> readings;
    for (const HostItem& item : items) readings.push_back(Read(item));
    if (!o.json) {
        Emit(ListText(items, readings, o.filter, ctx));
        return 0;
    }
    ListFilter all = o.filter;
    all.verbose = true;  // JSON keeps the unnamed items: a script filters for itself
    ordered_json list = ordered_json::array();
    for (size_t k = 0; k < items.size(); ++k)
        if (Listed(items[k], readings[k], all)) list.push_back(ItemJson(items[k], readings[k], ctx));
    Emit(list.dump(2) + "\n");
    return 0;
}

int RunGet(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    std::string error;
    const HostItem* item = FindItem(items, o.item, error);
    if (item == nullptr) return Failure(o.json, error);
    if (o.coreGroup && !SelectGroup(items, *item, *o.coreGroup, error)) return Failure(o.json, error);
    const DisplayContext ctx = ContextFor(items);
    Reading r = Read(*item);
    if (o.json) Emit(ItemJson(*item, r, ctx).dump(2) + "\n");
    else Emit(ItemText(*item, r, ctx));
    return r.status.status == STATUS_FAILED ? 1 : 0;
}

int RunSet(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    std::string error;
    // A label a setting shares with a sensor ("DRAM Voltage") names the setting.
    std::vector<HostItem> settable;
    for (const HostItem& i : items)
        if (!SetRefusal(i.info)) settable.push_back(i);
    const HostItem* item = FindItem(settable, o.item, error);
    if (item == nullptr) item = FindItem(items, o.item, error);
    if (item == nullptr) return Failure(o.json, error);
    const DisplayContext ctx = ContextFor(items);
    // The core ratio items carry the disabled flag from their descriptor on
    // every board; their group protocol is how a host sets them.
    ItemInfo checked = item->info;
    if (o.coreGroup) {
        if (GroupSelectOf(item->info.id) == 0) return Failure(o.json, Named(item->info) + " has no core groups");
        checked.flags &= ~ITEM_FLAG_DISABLED;
    }
    if (std::optional<std::string> why = SetRefusal(checked)) return Failure(o.json, *why + "; nothing was set");

    // What to send, checked as load checks it, before the plug-in sees it.
    const Reading before = Read(*item);
    Request want;
    if (IsAssignment(o.values[0])) {
        std::optional<std::vector<SubValue>> subValues = SubValuesOf(before);
        if (!IsVoltageRecordItem(item->info) || !subValues)
            return Failure(o.json, Named(item->info) + " has no named sub-values");
        std::optional<std::vector<uint32_t>> pairs = PairsFromAssignments(*subValues, o.values, error);
        if (!pairs) return Failure(o.json, Named(item->info) + ": " + error + "; nothing was set");
        want.record = true;
        want.words = *pairs;
    } else {
        if (o.values.size() != 1) return Failure(o.json, "one value, or NAME=VALUE sub-values");
        if (IsVoltageRecordItem(item->info))
            return Failure(o.json, Named(item->info) + " takes NAME=VALUE sub-values (offset=-50mV target=1200mV mode=1)");
        Parsed p = ParseValue(checked, o.values[0], o.raw, ctx);
        if (!p.raw) return Failure(o.json, p.error + "; nothing was set");
        if (std::optional<std::string> why = Refusal(checked, *p.raw, ctx))
            return Failure(o.json, *why + "; nothing was set");
        want.value = *p.raw;
        for (const std::string& w : o.words) {
            std::optional<uint32_t> word = ParseNumber(w);
            if (!word) return Failure(o.json, "malformed word \"" + w + "\" (0 to 0xFFFFFFFF); nothing was set");
            want.words.push_back(*word);
        }
        want.words.push_back(ITEM_LIST_END);
    }

    // A core group's value: read and set through its select item.
    if (o.coreGroup && !SelectGroup(items, *item, *o.coreGroup, error)) return Failure(o.json, error);
    const Reading groupBefore = o.coreGroup ? Read(*item) : before;
    const std::optional<std::string> storedBefore = FirmwareSettingsSnapshot();
    ItemStatus s{};
    s.value = want.value;
    s.operation = (o.apply ? OPERATION_APPLY : 0) | (o.immediate ? OPERATION_IMMEDIATE : 0);
    std::vector<uint32_t> buffer = want.words;
    s.bufferSize = uint32_t(buffer.size() * 4);
    s.buffer = buffer.data();
    if (o.coreGroup) {
        std::optional<ItemStatus> committed = SetGroupRatio(items, *item, *o.coreGroup, want.value, s.operation, error);
        if (!committed) return Failure(o.json, error);
        s.status = committed->status;
        SelectGroup(items, *item, *o.coreGroup, error);
    } else {
        item->callbacks.set(&s);
    }
    if (!BoardAnswers()) return BoardStoppedDuringSet(o, *item, ValueText(*item, groupBefore, ctx), s);
    const Reading after = Read(*item);
    const std::optional<std::string> storedAfter = FirmwareSettingsSnapshot();
    const bool stored = storedBefore && storedAfter && *storedBefore != *storedAfter;

    // What the next host process reads: a fresh instance of the plug-in.
    std::shared_ptr<const std::vector<HostItem>> fresh = FreshItems();
    std::optional<Reading> anew;
    if (fresh)
        for (const HostItem& again : *fresh)
            if (again.info.id == item->info.id) {
                if (o.coreGroup && !SelectGroup(*fresh, again, *o.coreGroup, error)) break;
                anew = Read(again);
            }
    const Reading& board = anew ? *anew : after;

    const bool setOk = IsOk(s.status);
    const bool checkable = KindOf(item->info.id) != 0x0D || want.record;
    const bool unchanged = checkable && Holds(groupBefore, want);
    const bool kept = checkable && Holds(board, want);
    std::string where;
    bool ok = setOk;
    if (!setOk) where = "the set failed";
    else if (!checkable || !board.ok())
        where = std::string(stored ? "stored in the firmware's settings (takes effect at the next boot); " : "") +
                "the item cannot be read back" +
                (checkable ? " (its get answers " + StatusName(board.status.status) + ")" : "");
    else if (unchanged && kept) where = "unchanged: the board already holds it";
    else if (kept && stored && o.immediate) where = "live now, and stored in the firmware's settings for the next boot";
    else if (kept && stored) where = "stored in the firmware's settings (takes effect at the next boot)";
    else if (stored)
        where = "stored in the firmware's settings (takes effect at the next boot); until then the board runs " +
                ValueText(*item, board, ctx);
    else if (kept) where = "live until the board restarts";
    else if (!o.apply && !o.immediate) where = "not stored: add --apply";
    else {
        where = "not kept: the board holds " + ValueText(*item, board, ctx);
        ok = false;
    }

    const std::string oldText = ValueText(*item, groupBefore, ctx);
    const std::string newText = want.record ? ValueText(*item, after, ctx) : Show(item->info, want.value, ctx).text;
    if (ok && !(unchanged && kept) && (kept || stored)) RecordSet(item->info, oldText, newText, kept && (!stored || o.immediate), stored);
    if (o.json) {
        ordered_json j{{"id", item->info.id},
                       {"idHex", Hex8(item->info.id)},
                       {"label", item->info.label ? ordered_json(item->info.label) : ordered_json(nullptr)},
                       {"value", want.value},
                       {"operation", s.operation},
                       {"status", s.status},
                       {"statusName", StatusName(s.status)},
                       {"old", ValueJson(*item, groupBefore, ctx)},
                       {"readBack", ValueJson(*item, after, ctx)},
                       {"board", anew ? ValueJson(*item, *anew, ctx) : ordered_json(nullptr)},
                       {"where", where},
                       {"ok", ok}};
        if (want.record) j["pairs"] = PairListText(want.words);
        Emit(j.dump(2) + "\n");
    } else {
        std::string text = Named(item->info) + (o.coreGroup ? " group " + std::to_string(*o.coreGroup) : "") + ": " +
                           oldText + kArrow + newText + "  " + StatusName(s.status) + "\n";
        if (want.record) text += "  pairs " + PairListText(want.words) + "\n";
        text += "  read back " + ValueText(*item, after, ctx) + "\n";
        if (anew) text += "  the board " + ValueText(*item, *anew, ctx) + " (read anew)\n";
        text += "  " + where + "\n";
        Emit(text);
    }
    return ok ? 0 : 1;
}

int RunSave(const CommandOptions& o) {
    std::vector<HostItem> items = RegisteredItems();
    Origin origin;
    if (std::optional<FirmwareIdentity> id = ReadFirmwareIdentity()) {
        origin.boardModel = id->model;
        origin.firmwareVersion = id->version;
    }
    origin.time = host_files::IsoTimeNow();
    ordered_json file = SaveSettings(items, origin);
    size_t settings = 0;
    for (const ordered_json& e : file["items"]) settings += e["role"] == "setting";
    const std::string path = host_files::NativePath(o.file);
    std::string error;
    if (!host_files::WriteFileSafely(path, file.dump(2) + "\n", error)) return Failure(o.json, error);
    if (o.json) {
        Emit(ordered_json{{"saved", o.file}, {"items", file["items"].size()}, {"settings", settings},
                          {"board", file["board"]}, {"savedAt", origin.time}}
                 .dump(2) +
             "\n");
    } else {
        Emit("saved " + std::to_string(file["items"].size()) + " items (" + std::to_string(settings) + " settings) to " +
             o.file + "\n");
    }
    return 0;
}

int RunLoad(const CommandOptions& o) {
    std::string error;
    std::optional<LoadHistory> history = History(error);
    std::string path = host_files::NativePath(o.file);
    if (o.undo) {
        if (!history) return Failure(o.json, error);
        path = history->undoPath();
        if (!host_files::FileExists(path))
            return Failure(o.json, "nothing to undo: no load on this board has been recorded (" + path + ")");
    }
    std::optional<json> file = ReadSettingsFile(path, error);
    if (!file) return Failure(o.json, error);
    std::vector<HostItem> items = RegisteredItems();

    // Where the file came from: another board model is refused.
    if (file->is_object() && file->contains("board") && (*file)["board"].is_object() &&
        (*file)["board"].contains("model") && (*file)["board"]["model"].is_string()) {
        std::optional<FirmwareIdentity> here = ReadFirmwareIdentity();
        const std::string there = (*file)["board"]["model"].get<std::string>();
        if (here && !here->model.empty() && there != here->model)
            return Failure(o.json, "refused: " + path + " was saved on a " + there + ", this board is a " + here->model +
                                       "; nothing was set");
    }

    LoadOptions options;
    options.dryRun = o.dryRun;
    options.fresh = FreshItems;
    options.boardAnswers = BoardAnswers;
    if (!o.dryRun) {
        if (!history) return Failure(o.json, "refused: " + error + "; nothing was set");
        options.journal = &*history;
    }
    LoadResult r = LoadSettings(items, *file, options);
    if (!o.dryRun) RecordLoad(r, o.undo ? "undo" : "load", o.undo ? "" : "from " + o.file);
    if (r.ok && r.outcome == "loaded") r.lines.push_back(o.undo ? "undone (torvik load --undo again redoes it)"
                                                                : "to undo: torvik load --undo");
    if (history && !history->problem().empty()) r.lines.push_back("warning: " + history->problem());
    if (o.json) {
        ordered_json j = LoadResultJson(r);
        j["file"] = o.undo ? ordered_json(path) : ordered_json(o.file);
        j["dryRun"] = o.dryRun;
        if (!r.ok) j["error"] = r.reason;
        Emit(j.dump(2) + "\n");
    } else {
        Emit(LinesText(r.lines));
    }
    return r.ok ? 0 : 1;
}

}  // namespace torvik
