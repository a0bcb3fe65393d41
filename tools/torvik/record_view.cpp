/*
 * Turns the word buffer of a voltage record into text or JSON, and typed assignments into the pair
 * list a set takes. Both output paths test the item's ID first and then parse the whole buffer, so
 * a malformed block gives nothing at all instead of a partial answer. The input path needs the
 * sub-values of an earlier get, because their minimum and step turn an amount into an index.
 * Nothing is kept between calls.
 */
#include "tools/torvik/record_view.h"

#include <cctype>
#include <cstdlib>

namespace torvik {

namespace {

constexpr size_t kRecordWords = 7;
constexpr uint32_t kSubOffset = 0, kSubTarget = 1, kSubMode = 2;

// The left shift moves bit 23 into the sign bit, and the right shift, done on the signed type,
// copies it through the top byte: 0xFFFFCE becomes 0xFFFFCE00 and then -50.
int32_t SignExtend24(uint32_t v) { return int32_t(v << 8) >> 8; }

// Signed decimal with an optional sign.
std::optional<int64_t> ParseSigned(const std::string& text) {
    size_t at = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // An empty text or a lone sign has no digits. The limit of ten digits keeps strtoll far inside
    // 64 bits, so it cannot overflow.
    if (at == text.size() || text.size() - at > 10) return std::nullopt;
    for (size_t i = at; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string AmountText(const SubValue& v) {
    // Index 0 of the target means no target, so the minimum it would compute to is not shown as a
    // voltage.
    if (v.subIndex == kSubTarget && v.current == 0) return "none";
    std::string text = std::to_string(SubValueAmount(v, v.current));
    if (v.subIndex != kSubMode) text += " mV";
    return text;
}

}  // namespace

std::optional<std::vector<SubValue>> ParseSubValues(const std::vector<uint32_t>& words) {
    std::vector<SubValue> out;
    size_t at = 0;
    // The end mark is looked for at record boundaries alone; the same word inside a record, such
    // as a current value of -1, is data.
    while (at < words.size() && words[at] != ITEM_LIST_END) {
        // A record cut short rejects the whole block, and must do so before w[0] to w[6] are read.
        if (at + kRecordWords > words.size()) return std::nullopt;
        const uint32_t* w = &words[at];
        out.push_back(SubValue{w[0], w[1], w[2], w[3], SignExtend24(w[4] & 0x00FFFFFF), w[5], w[6]});
        at += kRecordWords;
    }
    if (at >= words.size() || out.empty()) return std::nullopt;  // no terminator, or nothing in it
    return out;
}

int64_t SubValueAmount(const SubValue& v, uint32_t index) {
    // The index is reinterpreted as signed and the product is taken in 64 bits: minimum 0, step 1
    // and index 0xFFFFFFCE give -50.
    return int64_t(v.minimum) + int64_t(v.step) * int64_t(int32_t(index));
}

// The upper half of the ID decides; the lower half may be anything.
bool IsVoltageRecordItem(const ItemInfo& info) { return (info.id & 0xFFFF0000) == 0x030D0000; }

const char* SubValueName(uint32_t subIndex) {
    switch (subIndex) {
        case kSubOffset: return "offset";
        case kSubTarget: return "target";
        case kSubMode: return "mode";
        default: return nullptr;
    }
}

std::optional<std::string> RecordText(const ItemInfo& info, const std::vector<uint32_t>& words) {
    if (!IsVoltageRecordItem(info)) return std::nullopt;
    std::optional<std::vector<SubValue>> values = ParseSubValues(words);
    if (!values) return std::nullopt;
    std::string text;
    for (const SubValue& v : *values) {
        const char* name = SubValueName(v.subIndex);
        if (!text.empty()) text += ", ";
        text += (name ? std::string(name) : "sub " + std::to_string(v.subIndex)) + " " + AmountText(v);
    }
    return text;
}

std::optional<nlohmann::ordered_json> RecordJson(const ItemInfo& info, const std::vector<uint32_t>& words) {
    if (!IsVoltageRecordItem(info)) return std::nullopt;
    std::optional<std::vector<SubValue>> values = ParseSubValues(words);
    if (!values) return std::nullopt;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const SubValue& v : *values) {
        const char* name = SubValueName(v.subIndex);
        nlohmann::ordered_json j;
        j["subIndex"] = v.subIndex;
        j["name"] = name ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
        j["value"] = v.current;
        j["flags"] = v.flags;
        j["defaultValue"] = v.defaultValue;
        j["minimum"] = v.minimum;
        j["step"] = v.step;
        j["count"] = v.count;
        j["amount"] = SubValueAmount(v, v.current);
        if (v.subIndex == kSubTarget) j["noTarget"] = v.current == 0;
        all.push_back(j);
    }
    return all;
}

bool IsAssignment(const std::string& word) {
    size_t eq = word.find('=');
    return eq != std::string::npos && eq > 0 && eq + 1 < word.size();
}

std::optional<std::vector<uint32_t>> PairsFromAssignments(const std::vector<SubValue>& subValues,
                                                          const std::vector<std::string>& assignments,
                                                          std::string& error) {
    std::vector<uint32_t> pairs;
    for (const std::string& a : assignments) {
        if (!IsAssignment(a)) {
            error = "expected NAME=VALUE, got \"" + a + "\"";
            return std::nullopt;
        }
        const std::string name = a.substr(0, a.find('='));
        const std::string text = a.substr(a.find('=') + 1);
        const SubValue* v = nullptr;
        for (const SubValue& candidate : subValues) {
            const char* n = SubValueName(candidate.subIndex);
            // The search runs on after a match, so of two sub-values with the same name the last
            // one is used.
            if (n != nullptr && name == n) v = &candidate;
        }
        if (v == nullptr) {
            error = "the item has no sub-value \"" + name + "\"";
            return std::nullopt;
        }
        int64_t index = 0;
        // Handled apart from the step arithmetic, since 0 mV may lie below the minimum and would
        // then give a negative index.
        if (v->subIndex == kSubTarget && (text == "none" || text == "0")) {
            index = 0;  // no target
        } else {
            std::optional<int64_t> amount = ParseSigned(text);
            if (!amount) {
                error = "malformed " + name + " \"" + text + "\"";
                return std::nullopt;
            }
            const int64_t above = *amount - v->minimum;
            // Zero is tested first because the remainder would divide by it. With minimum 250 and
            // step 5, 1200 is 950 above and gives index 190, while 1203 leaves a remainder of 3
            // and is rejected.
            if (v->step == 0 || above % int64_t(v->step) != 0) {
                error = name + " " + text + " does not lie on the item's steps of " + std::to_string(v->step);
                return std::nullopt;
            }
            index = above / int64_t(v->step);
            if (index < INT32_MIN || index > INT32_MAX) {
                error = name + " " + text + " is too far from the item's range";
                return std::nullopt;
            }
        }
        pairs.push_back(v->subIndex);
        // A negative index travels as two's complement: -50 becomes 0xFFFFFFCE.
        pairs.push_back(uint32_t(int32_t(index)));
    }
    pairs.push_back(ITEM_LIST_END);
    return pairs;
}

std::string PairListText(const std::vector<uint32_t>& pairs) {
    std::string text;
    // Written as i + 1 < size so that an empty list does not wrap the unsigned size and a trailing
    // half pair is not read.
    for (size_t i = 0; i + 1 < pairs.size() && pairs[i] != ITEM_LIST_END; i += 2)
        text += (text.empty() ? "" : " ") + std::to_string(pairs[i]) + ":" + std::to_string(int32_t(pairs[i + 1]));
    return text;
}

}  // namespace torvik
