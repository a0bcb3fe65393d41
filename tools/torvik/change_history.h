// The history of changes of a board: every set, load, undo and rollback made
// from torvik's command line or from the dashboard (`torvik serve`), kept per
// board, keyed by the board's identity, in the board's records directory
// (tools/common/board_records.h):
//
//   <board's state directory>/records/<identity>/history.json
//
// The file holds the newest kHistoryEntries changes, oldest first:
//
//   { "format": "torvik-history-1", "board": "<identity>",
//     "entries": [ { "time": "2024-05-01T12:00:00.250Z", "program": "torvik",
//                    "action": "set", "id": 50725117, "idHex": "030600FD",
//                    "label": "CPU Cache Ratio", "old": "42x (4.20 GHz)",
//                    "new": "44x (4.40 GHz)", "live": true, "stored": false,
//                    "note": "" }, ... ] }
//
// Any number of writers (torvik processes, natively and under Wine, and the
// dashboard) may record at once: each takes the file's lock (a lock file
// created exclusively beside it, which Wine's and native programs both
// honour), reads the list, appends, trims to the bound and writes the file
// whole through a synced rename, so a reader always sees a whole list and no
// writer's entries are lost. A file that cannot be read is set aside (renamed
// to history.json.broken) with a note, and a new list starts.
//
// The dashboard's use:
//
//   std::string error;
//   // Once the driver library reaches the board (identity and directory).
//   std::optional<ChangeHistory> history = ChangeHistory::ForBoard(error);
//   ChangeRecord c;
//   c.program = "torvik serve";
//   c.action = "set";
//   c.id = item.info.id; c.label = item.info.label;
//   c.before = "42x (4.20 GHz)"; c.after = "44x (4.40 GHz)";  // in the item's units
//   c.live = true; c.stored = false;                            // where the change went
//   if (!history->record({c}, error)) ...;                      // time filled in when empty
//   std::optional<std::vector<ChangeRecord>> newest = history->list(100, error);  // oldest first
//   nlohmann::ordered_json shown = ChangeRecordJson(newest->back());  // as `torvik history --json`
//
// `torvik history [--json] [-n N]` prints the same list.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvik {

inline constexpr size_t kHistoryEntries = 2000;
inline constexpr const char* kHistoryFormat = "torvik-history-1";

struct ChangeRecord {
    std::string time;     // ISO 8601 UTC with milliseconds; record() fills an empty one
    std::string program;  // "torvik", "torvik.exe", "torvik serve"
    std::string action;   // "set", "load", "undo", "rollback"
    uint32_t id = 0;      // the item
    std::string label;
    std::string before, after;  // the value before and after, in the item's units ("unknown" when unread)
    bool live = false;    // the hardware runs the new value now
    bool stored = false;  // the firmware's settings hold it for the next boot
    std::string note;     // anything else a reader needs ("from settings.json")
};

class ChangeHistory {
public:
    // The history of the board this process's driver library talks to.
    static std::optional<ChangeHistory> ForBoard(std::string& error);
    // The history kept in `dir` for the board `identity` (tests).
    static ChangeHistory InDirectory(const std::string& dir, const std::string& identity);

    // Appends the changes (one lock, one write). False with `error` when the
    // file could not be written; the list on disk is then unchanged.
    bool record(std::vector<ChangeRecord> changes, std::string& error);
    // The newest `count` changes (0: all kept), oldest first. Nothing with
    // `error` when the file cannot be read; an absent file is an empty list.
    std::optional<std::vector<ChangeRecord>> list(size_t count, std::string& error) const;

    const std::string& path() const { return path_; }
    const std::string& identity() const { return identity_; }
    // Said once when a broken file was set aside during record().
    const std::string& note() const { return note_; }

private:
    std::string dir_, path_, identity_, note_;
};

nlohmann::ordered_json ChangeRecordJson(const ChangeRecord& c);
// One line for people: "2024-05-01 12:00:00  torvik set  030600FD CPU Cache Ratio: 42x → 44x  (live)".
std::string ChangeRecordText(const ChangeRecord& c);

}  // namespace torvik
