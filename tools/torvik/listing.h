// torvik list and get: the catalogue in 80 columns (ID, label, value in its
// units, a short note), one item in full, and both as JSON.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/torvik/display.h"
#include "tools/torvik/items.h"

namespace torvik {

struct ListFilter {
    std::optional<uint8_t> group;  // --group 03
    bool sensors = false;          // --sensors: items with limits
    bool settings = false;         // --settings: what save/load keep
    bool verbose = false;          // -v: unnamed rows and raw fields too
};

// The name of an item group ("overclocking" for 0x03), or "group 0xGG".
std::string GroupName(uint8_t group);

// Every ItemInfo field as the plug-in gave it (a null option entry is
// null), then the decoded fields, the get's result and `display`.
nlohmann::ordered_json ItemJson(const HostItem& item, const Reading& r, const DisplayContext& ctx);
// {"text", "value", "unit"} of a value; value and unit null where there is no quantity.
nlohmann::ordered_json DisplayJson(const Shown& shown);

// Whether list shows the item under this filter (from its descriptor and get).
bool Listed(const HostItem& item, const Reading& r, const ListFilter& filter);

// The list's text: a heading line per group, then one line per item.
std::string ListText(const std::vector<HostItem>& items, const std::vector<Reading>& readings,
                     const ListFilter& filter, const DisplayContext& ctx);

// One item in full: the value in units and raw, what a set accepts, every
// descriptor field decoded and raw, and for records their sub-values.
std::string ItemText(const HostItem& item, const Reading& r, const DisplayContext& ctx);

}  // namespace torvik
