/*
 * Runs the select, stage and commit sequence for ratio items that are edited by core group. A
 * fixed table links each ratio item to its select item, and both are driven through their set
 * callbacks. SetGroupRatio builds on SelectGroup, whose checks must pass before anything is
 * written.
 */
#include "tools/torvik/ratio_groups.h"

namespace torvik {

namespace {

struct GroupedRatio {
    ItemId ratio;
    ItemId select;
};
constexpr GroupedRatio kGroupedRatios[] = {
    {0x03060013, 0x030600F0},  // "Performance Core Ratio", "Physical performance core select"
    {0x03060015, 0x030600F5},  // "Efficient Core Ratio", "Physical efficient core select"
};
constexpr uint32_t kCommitGroup = 0xFF;
constexpr uint32_t kGroups = 8;

const HostItem* Find(const std::vector<HostItem>& items, ItemId id) {
    for (const HostItem& i : items)
        if (i.info.id == id) return &i;
    return nullptr;
}

// The callback writes its result into the same structure it reads the request from, so the
// returned copy carries the item's status.
ItemStatus Set(const HostItem& item, uint32_t value, uint32_t operation) {
    ItemStatus s{};
    s.value = value;
    s.operation = operation;
    item.callbacks.set(&s);
    return s;
}

}  // namespace

ItemId GroupSelectOf(ItemId ratio) {
    for (const GroupedRatio& g : kGroupedRatios)
        if (g.ratio == ratio) return g.select;
    // 0 stands for "no groups", so no select item in the table may have the ID 0.
    return 0;
}

bool SelectGroup(const std::vector<HostItem>& items, const HostItem& ratio, uint32_t group, std::string& error) {
    const ItemId selectId = GroupSelectOf(ratio.info.id);
    if (selectId == 0) {
        error = std::string("\"") + (ratio.info.label ? ratio.info.label : Hex8(ratio.info.id)) + "\" has no core groups";
        return false;
    }
    if (group >= kGroups) {
        error = "group " + std::to_string(group) + " (expected 0-7)";
        return false;
    }
    const HostItem* select = Find(items, selectId);
    if (select == nullptr) {
        error = "the group select item " + Hex8(selectId) + " is not registered";
        return false;
    }
    Set(*select, group, 0);
    return true;
}

std::optional<ItemStatus> SetGroupRatio(const std::vector<HostItem>& items, const HostItem& ratio, uint32_t group,
                                        uint32_t value, uint32_t operation, std::string& error) {
    if (!SelectGroup(items, ratio, group, error)) return std::nullopt;
    ItemStatus staged = Set(ratio, value, operation);
    // Stops before the commit, so a refused value is never followed by one.
    if (staged.status != STATUS_OK) {
        error = "staging group " + std::to_string(group) + ": " + StatusName(staged.status);
        return std::nullopt;
    }
    // Find cannot return null here, because SelectGroup has already found this item in the same
    // list.
    Set(*Find(items, GroupSelectOf(ratio.info.id)), kCommitGroup, 0);
    return Set(ratio, 0, operation);
}

}  // namespace torvik
