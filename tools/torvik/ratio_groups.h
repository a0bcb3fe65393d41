// The core ratio items edit one core-count group at a time: the host picks
// the group on the item's select item, stages the ratio for it, then selects
// 0xFF and sets the ratio item again, which commits what was staged (with
// OPERATION_IMMEDIATE into the ratio MSR now, with OPERATION_APPLY into the
// firmware's settings for the next boot). The staging lives in the plug-in's
// memory, so the whole sequence runs in one host process.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/torvik/items.h"

namespace torvik {

// The select item of a ratio item that has groups, or 0.
ItemId GroupSelectOf(ItemId ratio);

// Picks group (0-7) on ratio's select item; false, with error, for an item
// without groups or a select item that is not registered.
bool SelectGroup(const std::vector<HostItem>& items, const HostItem& ratio, uint32_t group, std::string& error);

// Selects group, stages value and commits it with operation; the commit's
// status, or nullopt (error filled) when the protocol could not run.
std::optional<ItemStatus> SetGroupRatio(const std::vector<HostItem>& items, const HostItem& ratio, uint32_t group,
                                        uint32_t value, uint32_t operation, std::string& error);

}  // namespace torvik
