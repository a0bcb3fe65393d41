// One set of one item, as `torvik set` and the dashboard make it: the value
// parsed in the item's terms and checked before the plug-in sees it, the
// set, the read-back through this instance and through a fresh instance of
// the plug-in (what the next program reads), and where the value went.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/torvik/display.h"
#include "tools/torvik/items.h"

namespace torvik {

struct SetRequest {
    std::string item;                 // ID or label
    std::vector<std::string> values;  // one value, or NAME=VALUE sub-values of a record item
    bool apply = false, immediate = false, raw = false;
    std::vector<std::string> words;     // extra host-buffer words
    std::optional<uint32_t> coreGroup;  // a core ratio item's core-count group
};

struct SetOutcome {
    // Refused before anything was sent (or the group protocol could not
    // run): `refusal` says why, nothing was set.
    std::optional<std::string> refusal;
    ItemInfo info{};
    uint32_t value = 0, operation = 0;
    int32_t status = 0;
    bool record = false;
    std::vector<uint32_t> pairs;  // a record item's (sub-index, value) pairs
    Reading before, readBack;
    std::optional<Reading> board;  // read anew through a fresh instance
    std::string oldText, newText, readBackText, boardText;
    bool stored = false;  // the firmware's settings changed
    bool kept = false;    // the board holds the value asked for
    bool unchanged = false;
    std::string where;  // "live until the board restarts", "stored in the firmware's settings ..."
    bool ok = false;
};

// Sets the item among `items` (this process's instance of the plug-in).
SetOutcome SetItemValue(const std::vector<HostItem>& items, const SetRequest& request);

// A reading in the item's units, "unavailable (STATUS)" when the get failed.
std::string ReadingValueText(const ItemInfo& info, const Reading& r, const DisplayContext& ctx);
nlohmann::ordered_json ReadingValueJson(const ItemInfo& info, const Reading& r, const DisplayContext& ctx);

// The outcome as `torvik set --json` prints it.
nlohmann::ordered_json SetOutcomeJson(const SetOutcome& o, const DisplayContext& ctx);

}  // namespace torvik
