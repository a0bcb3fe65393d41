// What torvik keeps of the loads it made, per board, under the user's state
// directory (files.h): the undo file, the board's settings before the last
// load that held, and the journal of a load in progress, the board's
// settings before its first set. Both are settings files (settings.h).
//
//   <state>/torvik/<board>/undo.json
//   <state>/torvik/<board>/load-journal.json
//
// <board> names the board's state directory ("memory" for an in-memory
// board), so the files of one board never restore another.
#pragma once
#include <optional>
#include <string>

#include "tools/torvik/settings.h"

namespace torvik {

class LoadHistory : public LoadJournal {
public:
    // For the board behind `boardStateDir` (see BoardStateDir()).
    static std::optional<LoadHistory> Open(const std::string& boardStateDir, std::string& error);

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
// its sets), rolled back over `items` with the load's own rules. `found`:
// there was one; `ok`: the board is as it was before that load (the journal
// is gone), else the journal became the undo file and `note` says to run
// torvik load --undo.
struct Recovery {
    bool found = false;
    bool ok = true;
    std::string note;
};
Recovery RollBackInterruptedLoad(const std::vector<HostItem>& items, LoadHistory& history, const LoadOptions& options);

// The directory name that stands for a board state directory.
std::string BoardKey(const std::string& boardStateDir);

}  // namespace torvik
