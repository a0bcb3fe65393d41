// torvik list and get: the catalogue (ID, label, value in its units, a short
// note) fitted to the terminal or whole in a pipe, one item with its value,
// accepted values, default and state (and with -v its descriptor), and both
// as JSON from the same decoding.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/torvik/display.h"
#include "tools/torvik/items.h"
#include "tools/torvik/setting_state.h"

namespace torvik {

struct ListFilter {
    std::optional<uint8_t> group;  // --group 03
    bool sensors = false;          // --sensors: items with limits
    bool settings = false;         // --settings: what save/load keep
    bool verbose = false;          // -v: unnamed rows and raw fields too
};

// The name of an item group ("overclocking" for 0x03), or "group 0xGG".
std::string GroupName(uint8_t group);

// What a set of the item accepts, as get and the JSON say it: the values in
// units, "nothing (read-only)", per core group for the core ratios.
std::string Accepts(const HostItem& item, const DisplayContext& ctx);

// Every ItemInfo field as the plug-in gave it (a null option entry is
// null), then the decoded fields with the range, limits and default in
// units, what a set accepts, the get's result and `display`, and the
// setting's live and stored values.
nlohmann::ordered_json ItemJson(const HostItem& item, const Reading& r, const DisplayContext& ctx,
                                const SettingState& state);
// {"text", "value", "unit"} of a value; value and unit null where there is no quantity.
nlohmann::ordered_json DisplayJson(const Shown& shown);

// Whether list shows the item under this filter (from its descriptor and get).
bool Listed(const HostItem& item, const Reading& r, const ListFilter& filter);

// A setting's value as JSON: "text" in units, "input" as set takes it back,
// "value" and "unit" (or a record's "subValues"), "raw"; null for nothing.
nlohmann::ordered_json SettingValueJson(const HostItem& item, const std::optional<SettingValue>& v,
                                        const SettingState& state, const DisplayContext& ctx);
// A setting's state as JSON: keeping, live, stored, pending, and its text.
nlohmann::ordered_json StateJson(const HostItem& item, const SettingState& state, const DisplayContext& ctx);

// How the list's lines are laid out: `width` columns on a terminal (0: a
// pipe or a file, where nothing is cut and the columns take the widest
// entry), alarms and pending values in colour.
struct ListLayout {
    size_t width = 0;
    bool colour = false;
};

// The list's text: a heading line per group, then one line per item.
std::string ListText(const std::vector<HostItem>& items, const std::vector<Reading>& readings,
                     const std::vector<SettingState>& states, const ListFilter& filter, const DisplayContext& ctx,
                     const ListLayout& layout = {});

// One item: its value in units, what a set accepts, its default and its
// state (live and stored, flags, a sensor's limits); `verbose` adds every
// descriptor field decoded and raw. Record items show their sub-values.
std::string ItemText(const HostItem& item, const Reading& r, const DisplayContext& ctx, const SettingState& state,
                     bool verbose, bool colour = false);

}  // namespace torvik
