// torvik's side of the board's records (tools/common/board_records.h): the
// board's session around a command, the rollback of a load left unfinished,
// the history of changes (change_history.h), and what a command may say
// about a board that stopped answering.
//
// A command that changes the board (set, load, load --undo) holds the
// board's exclusive session from before its first read to its end; another
// holder makes it refuse at once with one line naming that holder, or wait
// with --wait. Every command first rolls back a journal that a killed load
// left (whatever name or width of torvik left it), under the session, so
// that the rollback runs before anything later changes the board and never
// undoes a change that reported OK after it was due. A command that only
// reads does so only when the session is free: a journal found while
// another program holds the session belongs to a load under way.
#pragma once
#include <optional>
#include <string>

#include "tools/torvik/change_history.h"
#include "tools/torvik/history.h"
#include "tools/torvik/settings.h"

namespace torvik {

// "torvik" natively, "torvik.exe" under Windows: who made a change.
const char* ProgramName();

struct CommandStart {
    bool ok = true;
    std::string error;  // !ok: one line
    std::string note;   // a rollback done, a journal set aside: for stderr
};

// Before the command `command` ("set", "load", "list", ...): the board's
// records, its session when `changesBoard` (waiting for it when `wait`),
// and the rollback of an unfinished load. The session stays held until the
// process ends or EndBoardCommand().
CommandStart BeginBoardCommand(const std::string& command, bool changesBoard, bool wait);
void EndBoardCommand();

// The load journal and undo file of this board; nothing with `error` when
// the board's records cannot be had.
std::optional<LoadHistory> ThisBoardLoadHistory(std::string& error);

// Whether the board still answers a driver call (the plug-in answers from
// its caches once it does not).
bool BoardAnswers();

// Appends to the board's history; a failure is said on stderr and changes
// nothing else.
void RecordSet(const ItemInfo& info, const std::string& before, const std::string& after, bool live, bool stored);
// The changes a load, an undo ("undo") or a rollback ("rollback") made, by
// `program` (the dashboard names itself).
void RecordLoad(const LoadResult& r, const std::string& action, const std::string& note,
                const char* program = ProgramName());

// torvik history [--json] [-n N]: the newest N changes, oldest first.
int RunHistory(bool json, size_t count);

}  // namespace torvik
