// torvik save / load: the board's settings as a whole, in a file people can
// read and edit.
//
// save FILE writes every setting (--with-readings adds the sensors), each
// with its value in units as `set` takes it and the raw index beside it for
// tools, with where it came from: the values of the plug-in's own group 0x00
// items, which identify the plug-in, the board model and firmware version
// from the firmware's identity tag, and the time:
//
//   { "format": "torvik-settings-3",
//     "plugin": { "000600A0": 0, "00060001": 64, ... },
//     "board": { "model": "KORAL-X100-EDGE-M2", "firmwareVersion": "08.10" },
//     "savedAt": "2024-05-01T12:00:00Z",
//     "items": [ { "id": "030600FD", "label": "CPU Cache Ratio", "value": "42x", "raw": 34 },
//                { "id": "0302001B", "label": "DRAM Voltage", "value": "1.200 V", "raw": 40,
//                  "stored": { "value": "1.350 V", "raw": 70 } },
//                { "id": "030D0012", "label": "Global Core SVID Voltage",
//                  "value": "offset=-50mV target=none mode=0", "subValues": [ { "subIndex": 0, "value": -50 }, ... ] },
//                { "id": "06030012", "label": "CPU", "role": "reading", "value": "59.0 °C", "raw": 590 } ] }
//
// "value" is the live value where the item reads the hardware, else the
// stored one (setting_state.h); "stored" appears where the two differ (a
// value pending at the next boot), null where the stored field is not set.
// load takes "value" in units when present (else "raw"), and refuses an
// entry whose "value" and "raw" disagree, naming both. Files of the second
// format ("torvik-settings-2": "value" the raw index, "role" on every entry)
// and the first ("torvik-settings-1": hex IDs) load as well.
//
// load FILE [--dry-run] compares the file's settings with the board, live
// and stored both, lists what would change in each and sets the differing
// items in catalogue order (a stored value with OPERATION_APPLY, a live one
// with OPERATION_IMMEDIATE), reading each back. Before the first set it
// takes a snapshot of every setting on the board, live and stored, and
// hands it to the journal (the undo file, kept on disk); after the last it
// reads the board anew through a fresh instance of the plug-in (the store
// and the registers, not this process's caches). When a set fails or
// anything reads back differently, every setting that differs from the
// snapshot is set back, and a fresh read compared with the snapshot names
// whatever could not be undone. A file from another plug-in or board, an
// unknown item, or a value the item does not take (the same check as `set`)
// is refused before anything is set.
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

inline constexpr const char* kSettingsFormat = "torvik-settings-3";
inline constexpr const char* kSettingsFormatRaw = "torvik-settings-2";
inline constexpr const char* kSettingsFormatOld = "torvik-settings-1";

// Where a settings file comes from, besides the plug-in's identity items.
struct Origin {
    std::string boardModel, firmwareVersion;  // empty when the firmware does not say
    std::string time;                         // ISO 8601
};

// Whether save and load keep the item's value, from its descriptor and get.
bool IsSetting(const HostItem& item, const Reading& r);

// The file's contents for these items; `withReadings` adds the sensors.
nlohmann::ordered_json SaveSettings(const std::vector<HostItem>& items, const Origin& origin = {},
                                    bool withReadings = false);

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
// before and after in the item's units, and per place ("live", "stored")
// what changed there.
struct PlaceChange {
    std::string place, before, after;
};
struct Change {
    ItemInfo info;
    std::string before, after;
    std::vector<PlaceChange> places = {};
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
    nlohmann::ordered_json undoes;   // what loading the snapshot would undo, kept in it as "undoes"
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
