// What torvik keeps of the loads it made, per board, in the board's records
// directory (tools/common/board_records.h: the board's state directory,
// under its identity): the undo file, the board's settings before the last
// load that held, and the journal of a load in progress, the board's
// settings before its first set. Both are settings files (settings.h).
//
//   <state dir>/records/<identity>/undo.json
//   <state dir>/records/<identity>/load-journal.json
//
// Every program that reaches the board (torvik and torvik.exe, through any
// name of the directory) finds the same files; a copy of the directory is
// another board and finds none. They are written only while the writer holds
// the board's session (board_link.h), so a journal found by the holder of
// the session is one that a load left unfinished.
#pragma once
#include <optional>
#include <string>

#include "tools/common/board_records.h"
#include "tools/torvik/settings.h"

namespace torvik {

class LoadHistory : public LoadJournal {
public:
    // The files of the board whose records are at `place`.
    static LoadHistory Open(const board_records::Place& place);

    const std::string& undoPath() const { return undo_; }
    const std::string& journalPath() const { return journal_; }
    bool hasJournal() const;

    bool begin(const nlohmann::ordered_json& snapshot, std::string& error) override;
    void held() override;
    void undone(bool restored) override;

    // A note for the user when keeping the files failed after the sets.
    const std::string& problem() const { return problem_; }

private:
    std::string dir_, undo_, journal_, problem_;
};

// A journal left by a load that did not finish (a process killed between
// its sets), rolled back over `items` with the load's own rules; the caller
// holds the board's session. `found`: there was one; `ok`: the board is as
// it was before that load (the journal is gone), or the journal could not
// be read and was set aside (`note` says so); else the journal became the
// undo file and `note` says to run torvik load --undo. A board that stops
// answering during the rollback keeps the journal for the next command.
struct Recovery {
    bool found = false;
    bool ok = true;
    std::string note;
    LoadResult result;  // what the rollback set back
};
Recovery RollBackInterruptedLoad(const std::vector<HostItem>& items, LoadHistory& history, const LoadOptions& options);

}  // namespace torvik
