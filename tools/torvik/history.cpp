/*
 * Keeps the settings from before a load in a directory per board, so that the load can be undone
 * even after its process was killed. begin writes the snapshot as a journal and has to succeed
 * before items are changed; afterwards held turns it into the undo file, while undone removes it
 * or keeps it for another try. A journal still on disk later therefore means an unfinished load,
 * which RollBackInterruptedLoad applies back to the items.
 */
#include "tools/torvik/history.h"

#include <stdio.h>

#include <cctype>
#include <filesystem>

#include "tools/common/host_files.h"

namespace torvik {

std::string BoardKey(const std::string& boardStateDir) {
    if (boardStateDir.empty()) return "memory";
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(boardStateDir, ec);
    if (ec) path = boardStateDir;
    // Normalising works on the text alone: "boards/../rig" and "rig" give the same key, but a
    // symbolic link and its target do not. The hash keeps apart boards whose last path part is
    // equal or becomes so once it is altered and cut to 40 characters.
    const std::string full = path.lexically_normal().string();
    // FNV-1a of the whole path, after its last part for a person to read.
    uint32_t hash = 2166136261u;
    for (unsigned char c : full) hash = (hash ^ c) * 16777619u;
    std::string name = path.lexically_normal().filename().string();
    if (name.empty()) name = "board";
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    char suffix[12];
    snprintf(suffix, sizeof suffix, "-%08x", hash);
    return name.substr(0, 40) + suffix;
}

std::optional<LoadHistory> LoadHistory::Open(const std::string& boardStateDir, std::string& error) {
    std::optional<std::string> root = host_files::UserStateDir("torvik", error);
    if (!root) return std::nullopt;
    LoadHistory h;
#if defined(_WIN32)
    const char* sep = "\\";
#else
    const char* sep = "/";
#endif
    h.dir_ = *root + sep + BoardKey(boardStateDir);
    h.undo_ = h.dir_ + sep + "undo.json";
    h.journal_ = h.dir_ + sep + "load-journal.json";
    return h;
}

bool LoadHistory::hasJournal() const { return host_files::FileExists(journal_); }

bool LoadHistory::begin(const nlohmann::ordered_json& snapshot, std::string& error) {
    nlohmann::ordered_json journal = snapshot;
    journal["journal"] = {{"started", host_files::IsoTimeNow()}};
    return host_files::MakeDirectories(dir_, error) && host_files::WriteFileSafely(journal_, journal.dump(2) + "\n", error);
}

void LoadHistory::held() {
    std::string error;
    // One rename both replaces the previous undo file and ends the journal. A failure is kept in
    // problem_, since nothing is returned.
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
    std::optional<nlohmann::json> file = ReadSettingsFile(journal, error);
    LoadResult r;
    if (file) {
        LoadOptions restore = options;
        // The rollback has to write, even when the options passed in ask for a dry run.
        restore.dryRun = false;
        restore.journal = nullptr;  // the journal on disk stays until the board is back
        r = LoadSettings(items, *file, restore);
    } else {
        r.reason = error;
    }
    std::string started;
    // Each level is checked for presence and type first, since get throws on a wrong type; a
    // missing time only shortens the note.
    if (file && file->is_object() && file->contains("journal") && (*file)["journal"].is_object() &&
        (*file)["journal"].contains("started") && (*file)["journal"]["started"].is_string())
        started = " (started " + (*file)["journal"]["started"].get<std::string>() + ")";
    if (r.ok) {
        // Removed only after the restore succeeded: if this run is killed midway, the next one
        // finds the journal and starts again.
        host_files::RemoveFile(journal, error);
        out.note = "a load that did not finish" + started + " was rolled back: " +
                   (r.outcome == "unchanged" ? std::string("the board already held its settings from before")
                                             : std::to_string(r.changes.size()) + " item(s) set back");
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
