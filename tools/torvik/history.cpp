/*
 * Moves one snapshot of the board's settings between two file names as a load proceeds. begin()
 * writes it as the journal; held() renames that to the undo file, and undone() deletes it or keeps
 * it as the undo file. RollBackInterruptedLoad() takes up a journal that is still there, feeds it
 * back through LoadSettings, then deletes, renames or leaves it according to the result.
 */
#include "tools/torvik/history.h"

#include "tools/common/host_files.h"
#include "tools/common/json_file.h"

namespace torvik {

LoadHistory LoadHistory::Open(const board_records::Place& place) {
    LoadHistory h;
    h.dir_ = place.dir;
    h.undo_ = board_records::File(place, "undo.json");
    h.journal_ = board_records::File(place, "load-journal.json");
    return h;
}

bool LoadHistory::hasJournal() const { return host_files::FileExists(journal_); }

bool LoadHistory::begin(const nlohmann::ordered_json& snapshot, std::string& error) {
    // The copy only gains a "journal" object with the start time, so the file still reads as
    // settings and can become the undo file by a rename.
    nlohmann::ordered_json journal = snapshot;
    journal["journal"] = {{"started", host_files::IsoTimeNow()}};
    // The directory comes first, and && skips the write when it cannot be made, so `error` is from
    // the step that failed.
    return host_files::MakeDirectories(dir_, error) && host_files::WriteFileSafely(journal_, journal.dump(2) + "\n", error);
}

void LoadHistory::held() {
    std::string error;
    if (!host_files::RenameOver(journal_, undo_, error)) problem_ = error;
}

void LoadHistory::undone(bool restored) {
    std::string error;
    // Not restored: the snapshot stays for `load --undo` to try again.
    const bool ok = restored ? host_files::RemoveFile(journal_, error) : host_files::RenameOver(journal_, undo_, error);
    if (!ok) problem_ = error;
}

Recovery RollBackInterruptedLoad(const std::vector<HostItem>& items, LoadHistory& history, const LoadOptions& options) {
    Recovery out;
    if (!history.hasJournal()) return out;
    out.found = true;
    std::string error;
    const std::string journal = history.journalPath();
    std::optional<nlohmann::json> file = json_file::ReadOwn(journal, error);
    if (!file) {
        // Nothing in it can be trusted: kept aside for a person, out of
        // every later command's way.
        const std::string aside = journal + ".broken";
        std::string ignored;
        host_files::RenameOver(journal, aside, ignored);
        out.note = "the journal of a load that did not finish cannot be read (" + error + "); set aside as " + aside +
                   ": the board may hold part of that load";
        return out;
    }
    // dryRun is cleared because the rollback has to set the board, whatever the caller's own
    // command asked for.
    LoadOptions restore = options;
    restore.dryRun = false;
    restore.journal = nullptr;  // the journal on disk stays until the board is back
    LoadResult r = LoadSettings(items, *file, restore);
    out.result = r;
    // out.ok stays true here, as for an unreadable journal; only the two endings at the bottom
    // clear it.
    if (r.outcome == "refused") {
        const std::string aside = journal + ".broken";
        std::string ignored;
        host_files::RenameOver(journal, aside, ignored);
        out.note = "the journal of a load that did not finish is not one this board can take back (" + r.reason +
                   "); set aside as " + aside + ": the board may hold part of that load";
        return out;
    }
    std::string started;
    // The time only enriches the note. Each level is tested before it is indexed, since
    // get<std::string>() throws on another type.
    if (file && file->is_object() && file->contains("journal") && (*file)["journal"].is_object() &&
        (*file)["journal"].contains("started") && (*file)["journal"]["started"].is_string())
        started = " (started " + (*file)["journal"]["started"].get<std::string>() + ")";
    if (r.ok) {
        // Removed only after the settings are back: a process killed before this point leaves the
        // journal, and the next run rolls back again.
        host_files::RemoveFile(journal, error);
        out.note = "a load that did not finish" + started + " was rolled back: " +
                   (r.outcome == "unchanged" ? std::string("the board already held its settings from before")
                                             : std::to_string(r.changes.size()) + " item(s) set back");
        return out;
    }
    if (r.boardStopped) {
        out.ok = false;
        out.note = "a load that did not finish" + started + " could not be rolled back: " + r.reason +
                   "; its journal is kept, and the next torvik command on this board rolls it back";
        return out;
    }
    // Kept as the undo file, so that the next command is not held up.
    host_files::RenameOver(journal, history.undoPath(), error);
    out.ok = false;
    out.note = "a load that did not finish" + started + " could not be rolled back (" + r.reason +
               "); the board may hold part of it: run torvik load --undo";
    return out;
}

}  // namespace torvik
