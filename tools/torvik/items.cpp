/*
 * Reads registered items through their callbacks and resolves what a user types to one of them.
 * ItemsRegisteredFrom() snapshots descriptors, Read() performs a get with a host buffer and trims
 * the answer, and the name functions turn codes into text. FindItem() tries a key as an ID, then
 * as a label in any case, and on failure asks Closest() for suggestions. The functions keep no
 * state between calls; pointers from FindItem() refer to the vector passed in and must not outlive
 * it.
 */
#include "tools/torvik/items.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>

namespace torvik {

namespace {

// Works byte by byte. The cast matters because tolower() is undefined for a negative char, which a
// non-ASCII label byte can be.
std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edit distance with transpositions (optimal string alignment).
size_t Distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row
    // and column 0 stand for an empty prefix, hence the extra one in each size. "fna" and "fan"
    // are 1 apart, since swapping neighbours counts as a single edit.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Takes exactly eight hex digits, so "10080003" is read as the ID 0x10080003 and not as a decimal
// number. With that length fixed, ParseNumber() cannot overflow here.
std::optional<ItemId> ParseId(const std::string& key) {
    std::string hex = key;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
    if (hex.size() != 8) return std::nullopt;
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return ParseNumber("0x" + hex);
}

}  // namespace

std::vector<HostItem> ItemsRegisteredFrom(uint32_t first, uint32_t end) {
    std::vector<HostItem> items;
    const MoraxTriple* triples = MoraxTriples();
    // `end` is exclusive and may lie past the registered count; a `first` at or beyond either
    // bound gives an empty vector.
    for (uint32_t i = first; i < end && i < MoraxCount(); ++i) {
        HostItem item{triples[i], {}};
        triples[i].info(&item.info);
        items.push_back(item);
    }
    return items;
}

bool Reading::ok() const { return IsOk(status.status); }

Reading Read(const HostItem& item) {
    Reading r;
    // Prefilled with the end marker, so words the item never writes read as the end of the list.
    r.words.assign(kBufferWords, ITEM_LIST_END);
    // A value the item does not fill in (some gets leave it as the host
    // sent it) reads as 0xFFFFFFFF, never as a plausible 0.
    r.status.value = 0xFFFFFFFF;
    // The size goes out in bytes, 1024 for 256 words, and is converted back to words below.
    r.status.bufferSize = kBufferWords * 4;
    r.status.buffer = r.words.data();
    item.callbacks.get(&r.status);
    // 0xFFFFFFFF may be a real answer or the value sent above coming back untouched. Kind 0x0D is
    // left out because its answer is in the words.
    if (r.status.value == 0xFFFFFFFF && IsOk(r.status.status) && KindOf(item.info.id) != 0x0D) {
        // Sent back as it went? Then again with another value.
        ItemStatus again{};
        // A get that really reports 0xFFFFFFFF overwrites this with 0xFFFFFFFF and is not marked
        // as echoed; one that returns 0xFFFFFFFE unchanged is. The first answer stays in
        // `r.status` either way.
        again.value = 0xFFFFFFFE;
        again.bufferSize = r.status.bufferSize;
        again.buffer = r.words.data();
        item.callbacks.get(&again);
        r.echoed = again.value == 0xFFFFFFFE;
    }
    r.status.buffer = nullptr;  // the words move with the Reading
    if (KindOf(item.info.id) != 0x0D) {
        // For other kinds the buffer holds only the prefill, so an empty `words` tells callers
        // there is no record to decode.
        r.words.clear();
        return r;
    }
    // What the item filled: its byte count when it gave one, and never past
    // the list's end marker.
    size_t filled = std::min<size_t>(r.status.bufferSize, kBufferWords * 4) / 4;
    // With a returned size of 12 bytes `filled` is 3; an end marker at index 1 cuts it to 2,
    // marker included. An item that leaves the size at 1024 is cut at its marker alone.
    auto end = std::find(r.words.begin(), r.words.begin() + long(filled), ITEM_LIST_END);
    if (end != r.words.begin() + long(filled)) filled = size_t(end - r.words.begin()) + 1;
    r.words.resize(filled);
    return r;
}

bool IsOk(int32_t status) { return status == STATUS_OK || status == STATUS_OK + STATUS_DEFAULT; }

std::string KindName(ItemId id) {
    switch (KindOf(id)) {
        case 0x01: return "frequency";
        case 0x02: return "voltage";
        case 0x03: return "temperature";
        case 0x04: return "fan speed";
        case 0x06: return "value";
        case 0x07: return "switch";
        case 0x08: return "options";
        case 0x0D: return "record";
        default: return "kind 0x" + Hex8(id).substr(2, 2);
    }
}

std::vector<std::string> FlagNames(uint32_t flags) {
    struct Bit {
        uint32_t mask;
        const char* name;
    };
    static constexpr Bit kBits[] = {
        {ITEM_FLAG_DISABLED, "disabled"},
        {ITEM_FLAG_READ_ONLY, "read-only"},
        {ITEM_FLAG_08000000, "0x08000000"},
        {ITEM_FLAG_INTERNAL, "internal"},
    };
    std::vector<std::string> names;
    // What is left after the named bits are cleared is reported as one hex word, so unknown flags
    // stay visible.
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
    // Eight digits and the terminator need 9 bytes; Hex() below needs up to 11 with its prefix.
    char text[12];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string Hex(uint32_t value) {
    char text[12];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string Label(const ItemInfo& info) { return info.label ? info.label : "-"; }

std::string Named(const ItemInfo& info) {
    return info.label ? std::string(info.label) + " (" + Hex8(info.id) + ")" : Hex8(info.id);
}

std::optional<uint32_t> ParseNumber(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    // Reached only by empty text: a bare "0x" is too short to count as hex and fails at the 'x'.
    if (text.size() == start) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c)) digit = c - '0';
        else if (hex && std::isxdigit(c)) digit = std::tolower(c) - 'a' + 10;
        else return std::nullopt;
        // Checking after each digit keeps `v` at 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap however long the text is. "4294967295" passes and "4294967296"
        // does not.
        v = v * (hex ? 16 : 10) + uint64_t(digit);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(v);
}

std::vector<size_t> Closest(const std::vector<std::string>& candidates, const std::string& key, size_t most) {
    const std::string want = Lower(key);
    // A name is close when a few edits make it the key (one for each four
    // characters, at least one), or when it contains the key.
    const size_t allowed = std::max<size_t>(1, want.size() / 4);
    std::vector<std::pair<size_t, size_t>> scored;  // distance, index
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string have = Lower(candidates[i]);
        size_t d = Distance(want, have);
        // Containing the key counts as one edit at most, which is within `allowed` for a key of
        // any length. Keys under three characters are excluded, as they would turn up inside too
        // many names.
        if (want.size() >= 3 && have.find(want) != std::string::npos) d = std::min<size_t>(d, 1);
        if (d <= allowed) scored.emplace_back(d, i);
    }
    // The stable sort keeps equally close candidates in their original order, so the suggestions
    // do not vary between runs.
    std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<size_t> out;
    for (auto [d, i] : scored) {
        if (out.size() == most) break;
        out.push_back(i);
    }
    return out;
}

const HostItem* FindItem(const std::vector<HostItem>& items, const std::string& key, std::string& error) {
    // An ID that matches nothing is not yet an error: the key may still be a label made of eight
    // hex digits.
    if (std::optional<ItemId> id = ParseId(key)) {
        for (const HostItem& item : items)
            if (item.info.id == *id) return &item;
    }
    const std::string want = Lower(key);
    // All matches are collected before deciding, so the message for a shared label can list every
    // ID to choose from.
    std::vector<const HostItem*> found;
    for (const HostItem& item : items)
        if (item.info.label != nullptr && Lower(item.info.label) == want) found.push_back(&item);
    if (found.size() == 1) return found[0];
    if (found.size() > 1) {
        std::string ids;
        for (const HostItem* item : found) ids += (ids.empty() ? "" : " or ") + Hex8(item->info.id);
        error = "\"" + key + "\" names more than one item; give its ID (" + ids + ")";
        return nullptr;
    }
    // `labels` and `named` grow together, so an index from Closest() leads back to its item even
    // though unnamed items are skipped.
    std::vector<std::string> labels;
    std::vector<const HostItem*> named;
    for (const HostItem& item : items)
        if (item.info.label != nullptr) {
            labels.emplace_back(item.info.label);
            named.push_back(&item);
        }
    error = "no item \"" + key + "\"";
    std::string hint;
    for (size_t i : Closest(labels, key, 3))
        hint += (hint.empty() ? "" : ", ") + ("\"" + labels[i] + "\" (" + Hex8(named[i]->info.id) + ")");
    if (!hint.empty()) error += "; did you mean " + hint + "?";
    return nullptr;
}

}  // namespace torvik
