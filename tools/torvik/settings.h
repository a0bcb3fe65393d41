// torvik save / load: the board's settings as a whole.
//
// save FILE writes every registered item's current value as JSON (kind-0x0D
// record items with their sub-values), together with the values of the
// plug-in's own group 0x00 items, which identify the plug-in:
//
//   { "format": "torvik-settings-1",
//     "plugin": { "000600A0": 0, "00060001": 64, ... },
//     "items": [ { "id": "030600FD", "label": "CPU Cache Ratio", "role": "setting", "value": 42 },
//                { "id": "030D0012", ..., "role": "setting", "value": 0,
//                  "subValues": [ { "subIndex": 0, "value": 949 }, ... ] },
//                { "id": "06030012", "label": "CPU", "role": "reading", "value": 590 },
//                { "id": "10070002", ..., "role": "unreadable", "status": "UNSUPPORTED" } ] }
//
// load FILE [--dry-run] compares the file's settings with the board, lists
// what would change and sets the differing items in catalogue order, reading
// each back. When a set fails or reads back differently, everything already
// changed is set back in reverse order: the board ends either fully at the
// file's values or as it was. A file from another plug-in (its group 0x00
// values differ), an unknown item, or a value outside an item's range is
// refused before anything is set.
//
// An item is a setting when its get answers OK, it is neither disabled nor
// read-only, its value is not a reading (see kReadings in settings.cpp),
// and, for a record item, its get returns sub-values.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/torvik/item_view.h"

namespace CLI {
class App;
}

namespace torvik {

inline constexpr const char* kSettingsFormat = "torvik-settings-1";

// The file's contents for these items.
nlohmann::ordered_json SaveSettings(const std::vector<HostItem>& items);

struct LoadResult {
    bool ok = false;                 // refused or failed: false
    bool changed = false;            // the board holds different settings than before
    std::vector<std::string> lines;  // what a person reads, in order
};

// Compares the file with the items and (unless dryRun) sets the differing ones.
LoadResult LoadSettings(const std::vector<HostItem>& items, const nlohmann::json& file, bool dryRun);

struct SettingsOptions {
    std::string file;
    bool dryRun = false;
};

// The "save" and "load" subcommands of app, filling options when parsed.
CLI::App* AddSaveCommand(CLI::App& app, SettingsOptions& options);
CLI::App* AddLoadCommand(CLI::App& app, SettingsOptions& options);

// Over the loaded plug-in's registered items; 0 on success, 1 otherwise.
int RunSave(const SettingsOptions& options);
int RunLoad(const SettingsOptions& options);

}  // namespace torvik
