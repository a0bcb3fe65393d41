// torvik save / load: the board's settings as a whole.
//
// save FILE writes every registered item's current value as JSON (kind-0x0D
// record items with their sub-values), with where it came from: the values
// of the plug-in's own group 0x00 items, which identify the plug-in, the
// board model and firmware version from the firmware's identity tag, and
// the time:
//
//   { "format": "torvik-settings-2",
//     "plugin": { "000600A0": 0, "00060001": 64, ... },
//     "board": { "model": "KORAL-X100-EDGE-M2", "firmwareVersion": "08.10" },
//     "savedAt": "2024-05-01T12:00:00Z",
//     "items": [ { "id": 50725117, "idHex": "030600FD", "label": "CPU Cache Ratio", "role": "setting",
//                  "value": 34, "display": "42x (4.20 GHz)" },
//                { "id": 51183634, "idHex": "030D0012", ..., "role": "setting", "value": 0,
//                  "subValues": [ { "subIndex": 0, "value": 949 }, ... ] },
//                { "id": 100859922, "idHex": "06030012", "label": "CPU", "role": "reading", "value": 590 },
//                { "id": 269942786, "idHex": "10070002", ..., "role": "unreadable", "status": "UNSUPPORTED" } ] }
//
// ("torvik-settings-1" files, whose "id" is the hex text, load as well.)
//
// load FILE [--dry-run] compares the file's settings with the board, lists
// what would change and sets the differing items in catalogue order, reading
// each back. Before the first set it takes a snapshot of every setting on
// the board and hands it to the journal (the undo file, kept on disk); after
// the last it reads the board anew through a fresh instance of the plug-in
// (the store and the registers, not this process's caches). When a set
// fails or anything reads back differently, every setting that differs from
// the snapshot is set back, and a fresh read compared with the snapshot
// names whatever could not be undone. A file from another plug-in or board,
// an unknown item, or a value the item does not take (the same check as
// `set`) is refused before anything is set.
//
// An item is a setting when its get answers OK, it is neither disabled nor
// read-only, its value is not a reading (see kReadings in settings.cpp),
// and, for a record item, its get returns sub-values.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/torvik/items.h"

namespace torvik {

inline constexpr const char* kSettingsFormat = "torvik-settings-2";
inline constexpr const char* kSettingsFormatOld = "torvik-settings-1";

// Where a settings file comes from, besides the plug-in's identity items.
struct Origin {
    std::string boardModel, firmwareVersion;  // empty when the firmware does not say
    std::string time;                         // ISO 8601
};

// Whether save and load keep the item's value, from its descriptor and get.
bool IsSetting(const HostItem& item, const Reading& r);

// The file's contents for these items.
nlohmann::ordered_json SaveSettings(const std::vector<HostItem>& items, const Origin& origin = {});

// Keeps the settings a load is about to change on disk, so that a load
// killed half-way can be rolled back by the next process and a finished one
// undone.
class LoadJournal {
public:
    virtual ~LoadJournal() = default;
    // Before the first set: the snapshot (a settings file of the board as it
    // is), synced. False, with `error`, stops the load before anything is set.
    virtual bool begin(const nlohmann::ordered_json& snapshot, std::string& error) = 0;
    // The load held: the snapshot is what `load --undo` restores.
    virtual void held() = 0;
    // The load failed and was undone; `restored`: the board is as before.
    virtual void undone(bool restored) = 0;
};

// One item a load changed (or would change, or set back), with its value
// before and after in the item's units.
struct Change {
    ItemInfo info;
    std::string before, after;
};

struct LoadResult {
    bool ok = false;       // refused or failed: false
    bool changed = false;  // the board holds different settings than before
    std::string outcome;   // "unchanged", "would change", "loaded", "refused", "failed"
    std::string reason;    // why it was refused or failed
    std::vector<Change> changes;     // what the load changed or would change
    std::vector<Change> restored;    // set back after a failure
    std::vector<Change> unrestored;  // still different from the snapshot: after = what the board holds
    std::vector<std::string> lines;  // what a person reads, in order
    // The board stopped answering during the load: `changes` then holds what
    // was set and read back before, `unknown` the item whose set was under
    // way, `notSet` what the load did not reach (after = the file's value).
    bool boardStopped = false;
    std::vector<Change> unknown, notSet;
};

struct LoadOptions {
    bool dryRun = false;
    // The items as a new host process sees them (read anew from the store
    // and the hardware). Empty: the same items, read again.
    std::function<std::shared_ptr<const std::vector<HostItem>>()> fresh;
    LoadJournal* journal = nullptr;  // none: no snapshot kept on disk
    std::function<void(ItemId)> afterSet;  // called after every set the load makes
    // Whether the board still answers, asked after every set: once it does
    // not, nothing more is set or read (a get would answer from the
    // plug-in's cache) and the journal stays for the next command.
    std::function<bool()> boardAnswers;
};

// Compares the file with the items and (unless dryRun) sets the differing ones.
LoadResult LoadSettings(const std::vector<HostItem>& items, const nlohmann::json& file, const LoadOptions& options);
LoadResult LoadSettings(const std::vector<HostItem>& items, const nlohmann::json& file, bool dryRun);

// A settings file read and parsed; nothing with `error` naming the file and
// what was wrong (the system's reason, or where the JSON breaks).
std::optional<nlohmann::json> ReadSettingsFile(const std::string& path, std::string& error);

// The result as JSON for --json.
nlohmann::ordered_json LoadResultJson(const LoadResult& r);

}  // namespace torvik
