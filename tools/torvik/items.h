// The registered items as the host sees them: descriptor and callbacks, a
// get with the host buffer, names for kinds, flags and status codes, strict
// numbers, and finding an item by ID or label.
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

// The triples MORAX holds from index `first` on, with their current
// descriptors, in registration order (every instance of the plug-in
// appends its own).
std::vector<HostItem> ItemsRegisteredFrom(uint32_t first, uint32_t end);

// What a get answered. Kind-0x0D items fill the host buffer: `words` keeps
// what they filled, up to and including the list's end marker.
struct Reading {
    ItemStatus status{};
    std::vector<uint32_t> words;
    bool echoed = false;  // the get hands back whatever value the host sent: it reports none
    bool ok() const;
};
// A host buffer of 256 words, as the records and lists of this catalogue need.
inline constexpr uint32_t kBufferWords = 256;
Reading Read(const HostItem& item);

inline uint8_t GroupOf(ItemId id) { return uint8_t(id >> 24); }
inline uint8_t KindOf(ItemId id) { return uint8_t(id >> 16); }

bool IsOk(int32_t status);  // STATUS_OK, with or without STATUS_DEFAULT
std::string KindName(ItemId id);
std::vector<std::string> FlagNames(uint32_t flags);
std::string StatusName(int32_t status);
std::string Hex8(uint32_t value);  // "030600FD"
std::string Hex(uint32_t value);   // "0x2A"
std::string Label(const ItemInfo& info);  // the label, or "-" for an unnamed item
// "Fast Boot (10080003)": how messages name an item.
std::string Named(const ItemInfo& info);

// A raw number: decimal, or hexadecimal with 0x; 0 to 0xFFFFFFFF, nothing
// else (no sign, no spaces, no overflow).
std::optional<uint32_t> ParseNumber(const std::string& text);

// Finds an item by hex ID (8 digits, with or without 0x) or by label, any
// case. On failure returns nullptr and says why in `error`: the closest
// labels with their IDs for a name that matches none, the IDs of every item
// a shared label names.
const HostItem* FindItem(const std::vector<HostItem>& items, const std::string& key, std::string& error);

// Up to `most` of `candidates` close to `key` (edit distance, any case, or
// containing it), closest first.
std::vector<size_t> Closest(const std::vector<std::string>& candidates, const std::string& key, size_t most);

}  // namespace torvik
