/*
 * Copies the items registered with MORAX into plain vectors and turns IDs, flags, status codes and
 * numbers into text and back. RegisteredItems() takes the snapshot, and FindItem() searches one
 * for a key typed as a hex ID or a label. The pointer FindItem() returns points into the caller's
 * vector, so it holds only while that vector lives and does not grow. Codes without a name still
 * produce a text, and malformed numbers give an empty optional.
 */
#include "tools/torvik/item_view.h"

#include <stdlib.h>

#include <cctype>

namespace torvik {

std::vector<HostItem> RegisteredItems() {
    std::vector<HostItem> items;
    const MoraxTriple* triples = MoraxTriples();
    for (uint32_t i = 0; i < MoraxCount(); ++i) {
        // The descriptor is initialised before the callback runs, so a field the callback leaves
        // alone holds no garbage.
        HostItem item{triples[i], {}};
        triples[i].info(&item.info);
        items.push_back(item);
    }
    return items;
}

std::string KindName(uint32_t id) {
    switch ((id >> 16) & 0xFF) {
        case 0x01: return "frequency";
        case 0x02: return "voltage";
        case 0x03: return "temperature";
        case 0x04: return "fan speed";
        case 0x06: return "value";
        case 0x07: return "switch";
        case 0x08: return "options";
        case 0x0D: return "record";
        default: return "kind 0x" + Hex8(id).substr(4, 2);
    }
}

std::vector<std::string> FlagNames(uint32_t flags) {
    struct Bit { uint32_t mask; const char* name; };
    static constexpr Bit kBits[] = {
        {ITEM_FLAG_DISABLED, "disabled"},
        {ITEM_FLAG_READ_ONLY, "read-only"},
        {ITEM_FLAG_08000000, "0x08000000"},
        {ITEM_FLAG_INTERNAL, "internal"},
    };
    std::vector<std::string> names;
    // Bits without a name collect in `rest` and come out as one hex entry at the end, so no set
    // bit goes unreported.
    uint32_t rest = flags;
    for (const Bit& bit : kBits)
        if (flags & bit.mask) {
            names.emplace_back(bit.name);
            rest &= ~bit.mask;
        }
    if (rest) names.push_back("0x" + Hex8(rest));
    return names;
}

std::string StatusName(int32_t status) {
    switch (status) {
        case STATUS_UNSET: return "UNSET";
        case STATUS_FAILED: return "FAILED";
        case STATUS_OK: return "OK";
        case STATUS_OK + STATUS_DEFAULT: return "OK (default)";
        case STATUS_UNSUPPORTED: return "UNSUPPORTED";
        case STATUS_BUFFER_TOO_SMALL: return "BUFFER_TOO_SMALL";
        case STATUS_OUT_OF_RANGE: return "OUT_OF_RANGE";
        default: return "status " + std::to_string(status);
    }
}

std::string Hex8(uint32_t value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    // Fills from the last digit backwards, taking the low four bits each round; the leading zeros
    // are already in `text`.
    for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    return text;
}

// The cast to int8_t gives the sign: a `minimum` of 0xFF000010 has host code -1 and a first value
// of 16.
int HostCode(const ItemInfo& info) { return static_cast<int8_t>(info.minimum >> 24); }
uint32_t RangeFirst(const ItemInfo& info) { return info.minimum & 0x00FFFFFF; }

std::vector<std::string> OptionLabels(const ItemInfo& info) {
    std::vector<std::string> labels;
    if (info.options == nullptr) return labels;
    // A null entry becomes an empty label instead of being skipped, so an option's index in the
    // result stays its value.
    for (uint32_t i = 0; i < info.count; ++i) labels.emplace_back(info.options[i] ? info.options[i] : "");
    return labels;
}

std::optional<uint32_t> ParseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    // The size test keeps a bare "0x" out of the hex path; it then fails as a decimal at the 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) {
        for (size_t i = 2; i < text.size(); ++i)
            if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        // Ten characters are the prefix and eight digits, so what passes fits 32 bits.
        if (text.size() > 10) return std::nullopt;
        return static_cast<uint32_t>(strtoull(begin, &end, 16));
    }
    size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return std::nullopt;
    for (size_t i = digits; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    long long v = strtoll(begin, &end, 10);
    // "-1" becomes 0xFFFFFFFF, and both "-2147483648" and "4294967295" still pass. strtoll
    // saturates on longer input, which lands outside these bounds.
    if (v > 0xFFFFFFFFLL || v < -0x80000000LL || text.size() > 11) return std::nullopt;
    return static_cast<uint32_t>(v);
}

const HostItem* FindItem(const std::vector<HostItem>& items, const std::string& key, std::string& error) {
    std::string hex = key;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
    // Eight hex digits are tried as an ID first; when no item has that ID, the original key is
    // still compared with the labels.
    bool looksHex = hex.size() == 8;
    for (char c : hex) looksHex = looksHex && std::isxdigit(static_cast<unsigned char>(c));
    if (looksHex) {
        uint32_t id = static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16));
        for (const HostItem& item : items)
            if (item.info.id == id) return &item;
    }
    const HostItem* found = nullptr;
    for (const HostItem& item : items) {
        if (item.info.label == nullptr || key != item.info.label) continue;
        // The search runs on after a first match, because a label shared by two items must fail
        // rather than pick the earlier one.
        if (found != nullptr) {
            error = "label \"" + key + "\" names more than one item; use its ID (" + Hex8(found->info.id) + " or " +
                    Hex8(item.info.id) + ")";
            return nullptr;
        }
        found = &item;
    }
    if (found == nullptr) error = "no registered item \"" + key + "\"";
    return found;
}

}  // namespace torvik
