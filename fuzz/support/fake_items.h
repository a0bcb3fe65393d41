// Host-side fake items for the torvik fuzz targets: the registered
// catalogue's descriptors (FUZZ_CATALOGUE, tests/plugin/golden/default.json)
// over values in memory. A behaviour byte shapes them: which refuse a set,
// keep only a byte of it, or drag another item along.
#pragma once
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/support/check.h"
#include "tools/torvik/items.h"

namespace fuzz_items {

constexpr size_t kMaxItems = 128;
constexpr uint32_t kEnd = ITEM_LIST_END;

// Sub-values of a record item: index, current, flags, default, minimum (24
// bits, signed), step, count.
constexpr uint32_t kSubValues = 3;
constexpr uint32_t kSubMinimum[kSubValues] = {0x00FFFC19, 0, 0};  // -999
constexpr uint32_t kSubCount[kSubValues] = {1999, 2001, 3};

struct Fake {
    ItemInfo info{};
    uint32_t value = 0;
    uint32_t sub[kSubValues] = {};
    bool record = false;
    bool refuses = false;    // a set answers STATUS_FAILED
    bool keepsByte = false;  // a set keeps only the low byte
    int drags = -1;          // a set of this item sets that one (its first sub-value) to 1 as well
};

inline std::array<Fake, kMaxItems> g_fakes;
inline size_t g_count = 0;
inline size_t g_sets = 0;

template <size_t I>
void KALO_CDECL fakeInfo(ItemInfo* out) {
    *out = g_fakes[I].info;
}

template <size_t I>
ItemStatus* KALO_CDECL fakeGet(ItemStatus* s) {
    Fake& f = g_fakes[I];
    s->status = STATUS_OK;
    s->value = f.value;
    if (f.record) {
        std::vector<uint32_t> block;
        for (uint32_t k = 0; k < kSubValues; ++k)
            block.insert(block.end(), {k, f.sub[k], 0, 0, kSubMinimum[k], 1, kSubCount[k]});
        block.push_back(kEnd);
        if (s->buffer == nullptr || s->bufferSize < 4 * block.size()) {
            s->status = STATUS_BUFFER_TOO_SMALL;
            return s;
        }
        std::memcpy(s->buffer, block.data(), 4 * block.size());
        s->bufferSize = uint32_t(4 * block.size());
    }
    return s;
}

template <size_t I>
ItemStatus* KALO_CDECL fakeSet(ItemStatus* s) {
    Fake& f = g_fakes[I];
    ++g_sets;
    s->status = f.refuses ? STATUS_FAILED : STATUS_OK;
    if (f.refuses || !(s->operation & OPERATION_APPLY)) return s;
    if (f.record) {
        for (uint32_t k = 0; k + 1 < s->bufferSize / 4 && s->buffer[k] != kEnd; k += 2)
            if (s->buffer[k] < kSubValues) f.sub[s->buffer[k]] = s->buffer[k + 1];
    } else {
        f.value = f.keepsByte ? s->value & 0xFF : s->value;
    }
    if (f.drags >= 0) {
        Fake& other = g_fakes[size_t(f.drags)];
        (other.record ? other.sub[0] : other.value) = 1;
    }
    return s;
}

template <size_t... I>
constexpr std::array<MoraxTriple, kMaxItems> triples(std::index_sequence<I...>) {
    return {MoraxTriple{&fakeInfo<I>, &fakeGet<I>, &fakeSet<I>}...};
}
constexpr std::array<MoraxTriple, kMaxItems> kTriples = triples(std::make_index_sequence<kMaxItems>());

inline uint32_t number(const nlohmann::json& j) {
    if (j.is_number_unsigned()) return j.get<uint32_t>();
    return uint32_t(std::stoul(j.get<std::string>(), nullptr, 16));
}

// The descriptors of the registered catalogue, in registration order,
// with the texts their labels and option lists point to.
struct Descriptor {
    ItemInfo info{};
    std::optional<std::string> label;
    std::vector<std::optional<std::string>> options;
    std::vector<const char*> optionTexts;
};
inline std::vector<Descriptor> g_catalogue;

inline void loadCatalogue() {
    std::ifstream f(FUZZ_CATALOGUE);
    const nlohmann::json golden = nlohmann::json::parse(f);
    for (const auto& d : golden) {
        Descriptor c;
        c.info.id = number(d["id"]);
        c.info.flags = number(d["flags"]);
        c.info.defaultValue = number(d["defaultValue"]);
        c.info.minimum = number(d["minimum"]);
        c.info.step = number(d["step"]);
        c.info.count = number(d["count"]);
        c.info.lowerLimit = number(d["lowerLimit"]);
        c.info.upperLimit = number(d["upperLimit"]);
        if (d["label"].is_string()) c.label = d["label"].get<std::string>();
        if (d["options"].is_array())
            for (const auto& o : d["options"])
                c.options.push_back(o.is_string() ? std::optional<std::string>(o.get<std::string>()) : std::nullopt);
        g_catalogue.push_back(std::move(c));
    }
    FUZZ_CHECK(!g_catalogue.empty() && g_catalogue.size() <= kMaxItems, "%zu catalogue items", g_catalogue.size());
    // The vector holds its elements for good now: point into their strings.
    for (Descriptor& c : g_catalogue) {
        c.info.label = c.label ? c.label->c_str() : nullptr;
        for (const auto& o : c.options) c.optionTexts.push_back(o ? o->c_str() : nullptr);
        c.info.options = c.optionTexts.empty() ? nullptr : c.optionTexts.data();
    }
}

// The fakes as the input's behaviour byte shapes them, at their defaults.
inline std::vector<torvik::HostItem> freshItems(uint8_t behaviour) {
    g_count = g_catalogue.size();
    const uint32_t pick = (behaviour >> 2) % 16;
    std::vector<torvik::HostItem> items;
    for (size_t i = 0; i < g_count; ++i) {
        Fake& f = g_fakes[i];
        f = Fake{};
        f.info = g_catalogue[i].info;
        f.value = f.info.defaultValue;
        f.record = ((f.info.id >> 16) & 0xFF) == 0x0D;
        f.refuses = (behaviour & 1) && i % 16 == pick;
        f.keepsByte = (behaviour & 2) && i % 8 == pick % 8;
        f.drags = (behaviour & 0x40) && i % 16 == (pick + 1) % 16 && i + 1 < g_count ? int(i + 1) : -1;
        items.push_back({kTriples[i], f.info});
    }
    return items;
}

struct Values {
    std::vector<uint32_t> value;
    std::vector<std::array<uint32_t, kSubValues>> sub;
    bool operator==(const Values&) const = default;
};

// What the fakes hold: a record item its sub-values, any other its value;
// with `only`, the fakes it marks.
inline Values values(const std::vector<bool>* only = nullptr) {
    Values v;
    for (size_t i = 0; i < g_count; ++i) {
        if (only && !(*only)[i]) continue;
        const Fake& f = g_fakes[i];
        v.value.push_back(f.record ? 0 : f.value);
        v.sub.push_back(f.record ? std::array<uint32_t, kSubValues>{f.sub[0], f.sub[1], f.sub[2]}
                                 : std::array<uint32_t, kSubValues>{});
    }
    return v;
}

}  // namespace fuzz_items
