// The commands over the loaded plug-in: list, get, set, save, load (and
// load --undo). Each prints its result (text, or JSON with --json) and returns
// the exit code; failures go through Failure (one line, or a JSON error).
// The board's session and a pending rollback come first (board_records.h).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/torvik/listing.h"
#include "tools/torvik/setting_state.h"

namespace torvik {

struct CommandOptions {
    bool json = false;
    std::string item;
    std::vector<std::string> values;  // one value, or NAME=VALUE sub-values of a record item
    bool apply = false;
    bool immediate = false;
    bool raw = false;
    std::vector<std::string> words;
    std::string file;
    bool dryRun = false;
    bool undo = false;
    bool withReadings = false;  // save --with-readings
    ListFilter filter;
    std::string group;             // list --group, as typed (hex)
    std::optional<uint32_t> cores;  // get/set --cores: a core ratio item's core-count group 0-7
    bool names = false;            // list --names: labels only, one a line (for completion)
};

// Reports a failure (stderr line "torvik: ...", or {"error": ...} on stdout
// with --json) and returns the exit code 1.
int Failure(bool json, const std::string& message);

int RunList(const CommandOptions& o);
int RunGet(const CommandOptions& o);
int RunSet(const CommandOptions& o);
// A set's result as `set --json` prints it (and the dashboard answers it).
nlohmann::ordered_json SetResultJson(const SetResult& r, const DisplayContext& ctx, std::optional<uint32_t> cores);
int RunSave(const CommandOptions& o);
int RunLoad(const CommandOptions& o);

}  // namespace torvik
