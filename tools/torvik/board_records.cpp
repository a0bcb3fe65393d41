#include "tools/torvik/board_records.h"

#include <memory>

#include "tools/common/board_link.h"
#include "tools/common/board_records.h"
#include "tools/torvik/items.h"
#include "tools/torvik/output.h"
#include "tools/torvik/plugin_host.h"

namespace torvik {

namespace {

using nlohmann::ordered_json;

std::unique_ptr<board_link::Session> g_session;

// How long a set waits behind another set (which holds the session for the
// few driver calls of one item); any other holder refuses it at once.
constexpr uint32_t kSetTurnMs = 5000;

bool IsSingleSet(const std::string& holder) {
    return holder.rfind("torvik set (", 0) == 0 || holder.rfind("torvik.exe set (", 0) == 0;
}

std::shared_ptr<const std::vector<HostItem>> FreshItemsOfBoard() {
    std::string error;
    std::shared_ptr<FreshPlugin> fresh(FreshPlugin::Load(error).release());
    if (!fresh) return nullptr;
    return std::shared_ptr<const std::vector<HostItem>>(fresh, &fresh->items());
}

void Record(std::vector<ChangeRecord> changes) {
    if (changes.empty()) return;
    std::string error;
    std::optional<ChangeHistory> history = ChangeHistory::ForBoard(error);
    if (history && history->record(std::move(changes), error)) {
        if (!history->note().empty()) EmitError("warning: " + history->note());
        return;
    }
    EmitError("warning: the change is not in the board's history: " + error);
}

ChangeRecord Entry(const ItemInfo& info, const std::string& action, const std::string& before, const std::string& after) {
    ChangeRecord c;
    c.program = ProgramName();
    c.action = action;
    c.id = info.id;
    c.label = info.label ? info.label : "";
    c.before = before;
    c.after = after;
    return c;
}

// Rolls back a journal an unfinished load left; the session is held.
CommandStart RollBack(LoadHistory& history) {
    CommandStart out;
    LoadOptions options;
    options.fresh = FreshItemsOfBoard;
    options.boardAnswers = BoardAnswers;
    Recovery r = RollBackInterruptedLoad(RegisteredItems(), history, options);
    if (!r.found) return out;
    RecordLoad(r.result, "rollback", "a load that did not finish, set back");
    out.ok = r.ok;
    if (r.ok) out.note = r.note;
    else out.error = r.note;
    return out;
}

}  // namespace

const char* ProgramName() {
#if defined(_WIN32)
    return "torvik.exe";
#else
    return "torvik";
#endif
}

std::optional<LoadHistory> ThisBoardLoadHistory(std::string& error) {
    std::optional<board_records::Place> place = board_records::ForBoard(BoardStateDir(), error);
    if (!place) return std::nullopt;
    return LoadHistory::Open(*place);
}

CommandStart BeginBoardCommand(const std::string& command, bool changesBoard, bool wait) {
    CommandStart out;
    if (changesBoard) {
        const std::string what = std::string(ProgramName()) + " " + command;
        auto session = std::make_unique<board_link::Session>(what, wait ? board_link::Session::kForever : 0);
        // Another single set lasts a moment: a set waits its turn behind it.
        if (!wait && command == "set" && session->busy() && IsSingleSet(session->holder()))
            session = std::make_unique<board_link::Session>(what, kSetTurnMs);
        // A driver library without sessions (the maker's) has no board of
        // ours to share; the command goes on alone.
        if (!session->held() && !session->unsupported()) {
            out.ok = false;
            out.error = session->refusal() + "; nothing was changed";
            return out;
        }
        g_session = std::move(session);
    }
    std::string error;
    std::optional<LoadHistory> history = ThisBoardLoadHistory(error);
    if (!history) {
        // Without its records a command that changes the board cannot keep
        // its journal: load says so itself; the others need none.
        return out;
    }
    if (!history->hasJournal()) return out;
    if (g_session) return RollBack(*history);
    // A reading command: only when no other program holds the session (a
    // journal found while one does is a load under way).
    board_link::Session probe(std::string(ProgramName()) + " " + command + " (rollback)", 0);
    if (!probe.held() && !probe.unsupported()) return out;
    return RollBack(*history);
}

void EndBoardCommand() { g_session.reset(); }

bool BoardAnswers() { return !ProbeBoard(DefaultPluginPath()).has_value(); }

void RecordSet(const ItemInfo& info, const std::string& before, const std::string& after, bool live, bool stored) {
    ChangeRecord c = Entry(info, "set", before, after);
    c.live = live;
    c.stored = stored;
    Record({c});
}

void RecordLoad(const LoadResult& r, const std::string& action, const std::string& note, const char* program) {
    std::vector<ChangeRecord> out;
    // A load's sets store (OPERATION_APPLY).
    auto add = [&](const std::vector<Change>& list, const std::string& why) {
        for (const Change& c : list) {
            ChangeRecord e = Entry(c.info, action, c.before, c.after);
            e.program = program;
            e.stored = c.after != "unknown";
            e.note = why.empty() ? note : note.empty() ? why : note + "; " + why;
            out.push_back(e);
        }
    };
    if (r.outcome == "loaded") add(r.changes, "");
    if (r.boardStopped) {
        add(r.changes, "read back before the board stopped answering");
        add(r.unknown, "the board stopped answering during the set");
    }
    if (r.outcome == "failed" && !r.boardStopped) {
        std::vector<Change> left;
        for (const Change& c : r.unrestored) left.push_back({c.info, c.before, c.after, c.places});
        add(left, "the load failed and this could not be set back");
    }
    Record(out);
}

int RunHistory(bool json, size_t count) {
    std::string error;
    std::optional<ChangeHistory> history = ChangeHistory::ForBoard(error);
    std::optional<std::vector<ChangeRecord>> list = history ? history->list(count, error) : std::nullopt;
    if (!list) {
        if (json) Emit(ordered_json{{"error", error}, {"program", "torvik"}}.dump(2) + "\n");
        else EmitError(error);
        return 1;
    }
    if (json) {
        ordered_json all = ordered_json::array();
        for (const ChangeRecord& c : *list) all.push_back(ChangeRecordJson(c));
        Emit(ordered_json{{"board", history->identity()}, {"file", history->path()}, {"entries", all}}.dump(2) + "\n");
        return 0;
    }
    if (list->empty()) {
        Emit("no changes recorded on this board\n");
        return 0;
    }
    std::string text;
    for (const ChangeRecord& c : *list) text += ChangeRecordText(c) + "\n";
    Emit(text);
    return 0;
}

}  // namespace torvik
