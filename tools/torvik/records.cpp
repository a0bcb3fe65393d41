/*
 * Turns the word block a get returns into text or JSON, and NAME=VALUE assignments back into the
 * pair list a set takes. Reading runs from ParseSubValues through the text helpers into RecordText
 * and RecordJson. Writing needs the sub-values of an earlier get, because PairsFromAssignments
 * takes minimum, step and count from them. Both directions share SubValueRefusal, so a setting
 * shown as outside the range is one an assignment would refuse too. No state is kept between
 * calls.
 */
#include "tools/torvik/records.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "tools/torvik/display.h"

namespace torvik {

namespace {

constexpr size_t kRecordWords = 7;
// A sub-index other than these three is still displayed, by its number, but no assignment can
// reach it because it has no name.
constexpr uint32_t kSubOffset = 0, kSubTarget = 1, kSubMode = 2;

// The left shift moves bit 23 into the sign bit and the right shift copies it back down: 0xFFFC19
// becomes -999.
int32_t SignExtend24(uint32_t v) { return int32_t(v << 8) >> 8; }

// The amount at the highest index. Without the test for zero, count - 1 would wrap to 0xFFFFFFFF,
// which SubValueAmount reads as index -1.
int64_t Last(const SubValue& v) { return SubValueAmount(v, v.count == 0 ? 0 : v.count - 1); }

// An amount in mV: a signed decimal, "mV" or "V" after it.
std::optional<double> ParseMillivolts(const std::string& text) {
    std::string number = text, unit;
    // Letters come off the end, so "1.2V" splits into "1.2" and "v". A space before the unit stays
    // in the number and fails the digit check below.
    while (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back()))) {
        unit.insert(unit.begin(), char(std::tolower(static_cast<unsigned char>(number.back()))));
        number.pop_back();
    }
    double factor = 1;
    if (unit == "v") factor = 1000;
    else if (!unit.empty() && unit != "mv") return std::nullopt;
    size_t at = !number.empty() && (number[0] == '-' || number[0] == '+') ? 1 : 0;
    if (at == number.size() || number.size() - at > 12) return std::nullopt;
    // With only digits and a dot let through, strtod never sees an exponent or a hexadecimal
    // number.
    for (size_t i = at; i < number.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(number[i])) && number[i] != '.') return std::nullopt;
    if (number.find('.') != number.rfind('.')) return std::nullopt;
    return std::strtod(number.c_str(), nullptr) * factor;
}

// SubValueRangeText cuts the three characters of " mV" off this text, so the suffix must keep that
// length.
std::string Millivolts(int64_t mv, bool withSign) {
    std::string text = std::to_string(mv);
    if (withSign && mv > 0) text = "+" + text;
    return text + " mV";
}

}  // namespace

std::optional<std::vector<SubValue>> ParseSubValues(const std::vector<uint32_t>& words) {
    std::vector<SubValue> out;
    size_t at = 0;
    // The terminator is looked for only where a record starts, so a current value of 0xFFFFFFFF
    // (index -1) does not end the list.
    while (at < words.size() && words[at] != ITEM_LIST_END) {
        if (at + kRecordWords > words.size()) return std::nullopt;
        const uint32_t* w = &words[at];
        out.push_back(SubValue{w[0], w[1], w[2], w[3], SignExtend24(w[4] & 0x00FFFFFF), w[5], w[6]});
        at += kRecordWords;
    }
    if (at >= words.size() || out.empty()) return std::nullopt;  // no terminator, or nothing in it
    return out;
}

// With minimum 0 and step 1, index 0xFFFFFFCE is read as -50 and gives -50. The product is taken
// in 64 bits, where a full 32-bit step and index still fit.
int64_t SubValueAmount(const SubValue& v, uint32_t index) {
    return int64_t(v.minimum) + int64_t(v.step) * int64_t(int32_t(index));
}

bool IsVoltageRecordItem(const ItemInfo& info) { return Decode(info).form == Form::Record; }

const char* SubValueName(uint32_t subIndex) {
    switch (subIndex) {
        case kSubOffset: return "offset";
        case kSubTarget: return "target";
        case kSubMode: return "mode";
        default: return nullptr;
    }
}

std::string SubValueText(const SubValue& v, uint32_t index) {
    if (v.subIndex == kSubTarget && index == 0) return "none";
    if (v.subIndex == kSubMode || SubValueName(v.subIndex) == nullptr) return std::to_string(SubValueAmount(v, index));
    return Millivolts(SubValueAmount(v, index), v.subIndex == kSubOffset);
}

bool SubValueInRange(const SubValue& v) { return !SubValueRefusal(v, v.current); }

std::string SubValueShown(const SubValue& v) {
    return SubValueText(v, v.current) + (SubValueInRange(v) ? "" : " (outside the range)");
}

std::optional<std::string> RecordText(const ItemInfo& info, const std::vector<uint32_t>& words) {
    if (!IsVoltageRecordItem(info)) return std::nullopt;
    std::optional<std::vector<SubValue>> values = ParseSubValues(words);
    if (!values) return std::nullopt;
    std::string text;
    for (const SubValue& v : *values) {
        const char* name = SubValueName(v.subIndex);
        if (!text.empty()) text += ", ";
        text += (name ? std::string(name) : "sub " + std::to_string(v.subIndex)) + " " + SubValueShown(v);
    }
    return text;
}

std::optional<nlohmann::ordered_json> RecordJson(const ItemInfo& info, const std::vector<uint32_t>& words) {
    if (!IsVoltageRecordItem(info)) return std::nullopt;
    std::optional<std::vector<SubValue>> values = ParseSubValues(words);
    if (!values) return std::nullopt;
    using nlohmann::ordered_json;
    ordered_json all = ordered_json::array();
    for (const SubValue& v : *values) {
        const char* name = SubValueName(v.subIndex);
        // For no target the display value and unit are null, while "amount" still carries the
        // computed number, such as 250 for a minimum of 250.
        const bool none = v.subIndex == kSubTarget && v.current == 0;
        const bool millivolts = name != nullptr && v.subIndex != kSubMode;
        ordered_json j;
        j["subIndex"] = v.subIndex;
        j["name"] = name ? ordered_json(name) : ordered_json(nullptr);
        j["value"] = v.current;
        j["flags"] = v.flags;
        j["defaultValue"] = v.defaultValue;
        j["minimum"] = v.minimum;
        j["step"] = v.step;
        j["count"] = v.count;
        j["amount"] = SubValueAmount(v, v.current);
        j["inRange"] = SubValueInRange(v);
        if (v.subIndex == kSubTarget) j["noTarget"] = none;
        j["display"] = {{"text", SubValueText(v, v.current)},
                        {"value", none ? ordered_json(nullptr) : ordered_json(SubValueAmount(v, v.current))},
                        {"unit", millivolts && !none ? ordered_json("mV") : ordered_json(nullptr)}};
        all.push_back(j);
    }
    return all;
}

std::optional<std::string> SubValueRefusal(const SubValue& v, uint32_t index) {
    const char* name = SubValueName(v.subIndex);
    const std::string what = name ? name : "sub-value " + std::to_string(v.subIndex);
    // An offset whose minimum is not negative is judged by amount, not index: with minimum 0, step
    // 1 and count 1000, anything from -999 to 999 passes, although index -50 as an unsigned number
    // lies far beyond count.
    if (v.subIndex == kSubOffset && v.minimum >= 0) {
        const int64_t amount = SubValueAmount(v, index), last = Last(v);
        if (amount >= -last && amount <= last) return std::nullopt;
        return what + " " + Millivolts(amount, true) + " is outside " + SubValueRangeText(v);
    }
    // The comparison is unsigned, so a negative index counts as huge and is refused here.
    if (index < v.count) return std::nullopt;
    if (v.count == 0) return what + " takes no value";
    return what + " " + SubValueText(v, index) + " is outside " + SubValueRangeText(v) + " (raw 0.." +
           std::to_string(v.count - 1) + ")";
}

std::string SubValueRangeText(const SubValue& v) {
    if (v.count == 0) return "nothing";
    if (v.subIndex == kSubOffset && v.minimum >= 0) return std::to_string(-Last(v)) + ".." + Millivolts(Last(v), true);
    // Index 0 means no target, so the amounts start at index 1: minimum 250, step 1 and count 1671
    // give "none, 251..1920 mV", with the unit cut from the first amount.
    if (v.subIndex == kSubTarget && v.count > 1)
        return "none, " + SubValueText(v, 1).substr(0, SubValueText(v, 1).size() - 3) + ".." + SubValueText(v, v.count - 1);
    const std::string first = SubValueText(v, 0), last = SubValueText(v, v.count - 1);
    return v.subIndex == kSubMode || SubValueName(v.subIndex) == nullptr ? first + ".." + last
                                                                         : first.substr(0, first.size() - 3) + ".." + last;
}

bool IsAssignment(const std::string& word) {
    size_t eq = word.find('=');
    // Both sides need at least one character. Only the first '=' separates them, so a further one
    // belongs to the value.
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
            if (n != nullptr && name == n) v = &candidate;
        }
        if (v == nullptr) {
            error = "the item has no sub-value \"" + name + "\"";
            return std::nullopt;
        }
        int64_t index = 0;
        // This must come before the conversion: with minimum 250 and step 1, an amount of 0 would
        // become index -250 and be refused.
        if (v->subIndex == kSubTarget && (text == "none" || text == "0")) {
            index = 0;  // no target
        } else {
            std::optional<double> amount = v->subIndex == kSubMode ? std::nullopt : ParseMillivolts(text);
            // A mode has no unit, so only plain digits count; at most nine of them keep the number
            // within 32 bits.
            if (v->subIndex == kSubMode && !text.empty() && text.size() < 10 &&
                text.find_first_not_of("0123456789") == std::string::npos)
                amount = std::strtod(text.c_str(), nullptr);
            if (!amount) {
                error = "malformed " + name + " \"" + text + "\"";
                return std::nullopt;
            }
            const double above = *amount - v->minimum;
            // The tolerance absorbs floating-point error from scaling volts. With minimum 250 and
            // step 5, 1202 is 952 above the minimum, the nearest step is 950, and the value is
            // refused. Step 0 is tested first because it would divide by zero.
            if (v->step == 0 || std::fabs(std::round(above / v->step) * v->step - above) > 1e-6) {
                error = name + " " + text + " does not lie on the item's steps of " + std::to_string(v->step) +
                        (v->subIndex == kSubMode ? "" : " mV");
                return std::nullopt;
            }
            const double steps = std::round(above / v->step);
            // Checked before narrowing, since a larger count of steps would wrap into a different
            // index that might pass the range check.
            if (steps < INT32_MIN || steps > INT32_MAX) {
                error = name + " " + text + " is too far from the item's range";
                return std::nullopt;
            }
            index = int64_t(steps);
        }
        if (std::optional<std::string> why = SubValueRefusal(*v, uint32_t(int32_t(index)))) {
            error = *why;
            return std::nullopt;
        }
        // Pairs follow the order of the assignments, and a name given twice yields two pairs.
        pairs.push_back(v->subIndex);
        pairs.push_back(uint32_t(int32_t(index)));
    }
    // With no assignments the list is the terminator alone.
    pairs.push_back(ITEM_LIST_END);
    return pairs;
}

std::string PairListText(const std::vector<uint32_t>& pairs) {
    std::string text;
    // Values print as signed, so the pair 0, 0xFFFFFFCE reads "0:-50". A last word without a
    // partner is left out.
    for (size_t i = 0; i + 1 < pairs.size() && pairs[i] != ITEM_LIST_END; i += 2)
        text += (text.empty() ? "" : " ") + std::to_string(pairs[i]) + ":" + std::to_string(int32_t(pairs[i + 1]));
    return text;
}

}  // namespace torvik
