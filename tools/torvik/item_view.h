// How the host presents an item: decoded kinds, flags, ranges and values.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "interfaces/morax.h"

namespace torvik {

struct HostItem {
    MoraxTriple callbacks;
    ItemInfo info;
};

// The registered items, in registration order, with their current descriptors.
std::vector<HostItem> RegisteredItems();

std::string KindName(uint32_t id);
std::vector<std::string> FlagNames(uint32_t flags);
std::string StatusName(int32_t status);
std::string Hex8(uint32_t value);

// The signed 8-bit host code in the top byte of `minimum`, and the first
// value of the range in its low 24 bits.
int HostCode(const ItemInfo& info);
uint32_t RangeFirst(const ItemInfo& info);
std::vector<std::string> OptionLabels(const ItemInfo& info);

// Parses a number: decimal, or hexadecimal with 0x; optional leading '-'
// for decimal (two's complement). Empty on malformed input.
std::optional<uint32_t> ParseNumber(const std::string& text);

// Finds an item by hex ID (with or without 0x) or by exact label. On failure
// returns nullptr and says why in `error`.
const HostItem* FindItem(const std::vector<HostItem>& items, const std::string& key, std::string& error);

}  // namespace torvik
