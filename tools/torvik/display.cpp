/*
 * Turns the raw 32-bit numbers of a plug-in's items into text with units, and typed text back into
 * raw numbers. Decode reads the descriptor once into a Decoding (form, unit, scale, decimals), and
 * nearly all other functions here start from it and branch on its form, so a new form or unit
 * begins there. Show goes from raw to text, ParseValue from text to raw. ParseValue leaves some
 * range checks to Refusal, so a caller that sends a value on needs both. ContextFor reads the
 * reference clock that Show needs to print a ratio's frequency.
 */
#include "tools/torvik/display.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "tools/torvik/items.h"

namespace torvik {

namespace {

// The values KindOf yields from an item's id. Together with the host code they pick the row in
// kUnits.
constexpr uint8_t kKindFrequency = 0x01, kKindVoltage = 0x02, kKindTemperature = 0x03, kKindFanSpeed = 0x04,
                  kKindValue = 0x06, kKindSwitch = 0x07, kKindOptions = 0x08, kKindBuffer = 0x0D;

// What the plug-in's numbers count, by kind and host code. A plain value
// (kind 0x06) takes its unit from its label ("PPT Limit[W]") or is a ratio
// ("CPU Cache Ratio"); code -1 there counts thousandths of that unit.
struct UnitRow {
    uint8_t kind;
    // Signed, to match Decoding::hostCode: a top byte of 0xFE in `minimum` is looked up as -2.
    int8_t hostCode;
    const char* unit;
    // Multiplying a count by this gives the amount in `unit`; ParseValue divides by it on the way
    // back, so it must not be zero.
    double perCount;
    const char* counts;
};
// Each kind and host code pair stands here once. With voltage and code -2, a count of 120000 is
// 120000 * 1e-5 = 1.2 V. A pair without a row makes Decode clear `known`, and the value is then
// shown as a plain number.
constexpr UnitRow kUnits[] = {
    {kKindFrequency, -1, "MHz", 1e-3, "kHz"},       // BCLK
    {kKindFrequency, 2, "x", 1, "ratio"},           // graphics ratio; its clock is not the BCLK
    {kKindVoltage, 0, "V", 1e-3, "mV"},
    {kKindVoltage, -2, "V", 1e-5, "10 \xC2\xB5V"},
    {kKindTemperature, 0, "\xC2\xB0" "C", 0.1, "0.1 \xC2\xB0" "C"},
    {kKindFanSpeed, 0, "RPM", 1, "RPM"},
    {kKindValue, 0, "", 1, ""},
    {kKindValue, -1, "", 1e-3, "thousandths"},
};

// Units a person may type, per shown unit, with their factor to it.
struct Spelling {
    const char* unit;
    // Must be lower case, because ParseValue compares it with input it has already lowered.
    const char* typed;
    double factor;
};
// Matched on both the shown and the typed unit, so "mv" has factor 1e-3 for an item in V but 1 for
// an offset shown in mV. An item whose unit has no row here takes numbers only with the unit left
// out.
constexpr Spelling kSpellings[] = {
    {"V", "v", 1},          {"V", "mv", 1e-3},     {"mV", "mv", 1},      {"mV", "v", 1e3},
    {"MHz", "mhz", 1},      {"MHz", "ghz", 1e3},   {"MHz", "khz", 1e-3}, {"x", "x", 1},
    {"\xC2\xB0" "C", "c", 1}, {"\xC2\xB0" "C", "\xC2\xB0" "c", 1},       {"RPM", "rpm", 1},
    {"W", "w", 1},          {"W", "mw", 1e-3},
};

// Works byte by byte and keeps the length, which ParseValue relies on when it uses a position
// found in the typed text on the lowered copy. The cast is needed because tolower is undefined for
// negative char values.
std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Finds a whole word in a label, whatever the label's case. Only the label is lowered, so `word`
// must be given in lower case. "ratio" is found in "CPU Cache Ratio" but would not be in "Ratios".
bool HasWord(const char* label, const char* word) {
    if (label == nullptr) return false;
    const std::string l = Lower(label), w = word;
    // Goes on after a hit inside a longer word, since the word may still stand alone further on.
    for (size_t at = l.find(w); at != std::string::npos; at = l.find(w, at + 1)) {
        const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(l[at - 1]));
        const bool after = at + w.size() == l.size() || !std::isalnum(static_cast<unsigned char>(l[at + w.size()]));
        if (before && after) return true;
    }
    return false;
}

// "PPT Limit[W]": the unit in the label's brackets.
std::string LabelUnit(const char* label) {
    if (label == nullptr) return "";
    const std::string l = label;
    const size_t open = l.rfind('['), close = l.rfind(']');
    // The bracket must close the label and hold at least one character, so "Limit[W] max" and
    // "Limit[]" give no unit. An empty label leaves at the first test, before the wrapped l.size()
    // - 1 matters.
    if (open == std::string::npos || close != l.size() - 1 || close <= open + 1) return "";
    return l.substr(open + 1, close - open - 1);
}

// Decimals that show `amount` exactly, at most six.
int DecimalsFor(double amount) {
    // Tries 0 to 5 decimals until the scaled amount is whole: 0.005 gives 0.005, 0.05, 0.5, then
    // 5, so 3. The tolerance grows with the amount, because products such as 5 * 1e-3 are not
    // exact in binary.
    for (int d = 0; d < 6; ++d) {
        const double scaled = std::fabs(amount) * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) return d;
    }
    return 6;
}

// Two zero limits mean the item has none; a single non-zero one is enough, so a sensor may have a
// lower limit of 0.
bool HasLimitsField(const ItemInfo& info) { return info.lowerLimit != 0 || info.upperLimit != 0; }

std::string Number(double v, int decimals) {
    char text[48];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    // A small negative amount can round to zero and keep its sign: -0.0004 with three decimals
    // prints as "-0.000", which becomes "0.000" here.
    if (s == "-0" || (s.rfind("-0.", 0) == 0 && s.find_first_not_of("-0.") == std::string::npos)) s.erase(0, 1);
    return s;
}

std::string Frequency(double mhz) {
    char text[32];
    if (mhz >= 1000) snprintf(text, sizeof text, "%.2f GHz", mhz / 1000);
    else snprintf(text, sizeof text, "%.0f MHz", mhz);
    return text;
}

// An amount rounded to the decimals it is shown with (1.2, not 1.2000000000000002).
double Rounded(const Decoding& d, double amount) {
    const double scale = std::pow(10.0, d.decimals);
    return std::round(amount * scale) / scale;
}

// Each term becomes a double before the arithmetic, so a large step times index cannot wrap in 32
// bits. With first 1000, step 5 and perCount 1e-3, index 40 is (1000 + 200) * 1e-3 = 1.2.
double AmountAt(const Decoding& d, int64_t index) { return (double(d.first) + double(d.step) * double(index)) * d.perCount; }

// The value a reading carries: temperatures are signed.
double ReadingAmount(const Decoding& d, uint32_t value) { return double(int32_t(value)) * d.perCount; }

// Null entries are skipped, yet `i` still counts them, so a printed index is the entry's real
// place in the table. The text is empty when no entry has a label.
std::string OptionList(const ItemInfo& info, bool withIndex) {
    std::string text;
    for (uint32_t i = 0; i < info.count; ++i) {
        if (info.options[i] == nullptr) continue;
        if (!text.empty()) text += withIndex ? ", " : "|";
        text += info.options[i];
        if (withIndex) text += " (" + std::to_string(i) + ")";
    }
    return text;
}

}  // namespace

const char* FormName(Form form) {
    switch (form) {
        case Form::None: return "none";
        case Form::Range: return "range";
        case Form::Index: return "index";
        case Form::Reading: return "reading";
        case Form::Options: return "options";
        case Form::Switch: return "switch";
        case Form::Byte: return "byte";
        case Form::Number: return "number";
        case Form::Record: return "record";
        case Form::Words: return "words";
    }
    // Reached only for a value that none of the cases names.
    return "?";
}

// Settles the form first, then the unit and scale, then the decimals, which depend on the final
// scale. Later steps override earlier ones: the label's unit replaces the row's, and the offset
// rule rescales volts to millivolts.
Decoding Decode(const ItemInfo& info) {
    Decoding d;
    const uint8_t kind = KindOf(info.id);
    d.hostCode = int8_t(info.minimum >> 24);
    // Shifting the host code out and back extends the sign of the 24-bit value: a `minimum` of
    // 0x00FFFD85 gives host code 0 and first -635.
    d.first = int32_t(info.minimum << 8) >> 8;
    d.step = info.step;
    d.count = info.count;

    // The first test that holds decides, so the order matters. Options come before the switch and
    // limit tests, so an item with labels is shown by label. Limits come before the count, so a
    // sensor that declares no range is still a Reading rather than a Number.
    if (info.label == nullptr && (info.id & 0xFFFF) == 0x00A0) d.form = Form::None;
    else if (kind == kKindBuffer) d.form = HasWord(info.label, "voltage") ? Form::Record : Form::Words;
    else if (info.options != nullptr) d.form = Form::Options;
    else if (kind == kKindSwitch) d.form = info.count == 2 ? Form::Switch : info.count == 0 ? Form::Byte : Form::Index;
    else if (HasLimitsField(info)) d.form = Form::Reading;
    else if (info.count == 0) d.form = Form::Number;
    else if (info.step == 0 || kind == kKindOptions) d.form = Form::Index;
    else d.form = Form::Range;
    // The other forms stand for no quantity and keep the defaults: no unit, perCount 1, no
    // decimals.
    if (d.form != Form::Range && d.form != Form::Reading) return d;

    const UnitRow* row = nullptr;
    for (const UnitRow& r : kUnits)
        if (r.kind == kind && r.hostCode == d.hostCode) row = &r;
    if (row == nullptr) {
        d.known = false;  // plain numbers, the code shown beside them
    } else {
        d.unit = row->unit;
        d.perCount = row->perCount;
        d.counts = row->counts;
    }
    if (kind == kKindValue) {
        // The table's empty unit gives way to the one in the label's brackets, even when the host
        // code has no row.
        d.unit = LabelUnit(info.label);
        // Only a label without a bracketed unit can make a ratio, and only with host code 0, where
        // one count is one whole multiple.
        if (d.unit.empty() && d.hostCode == 0 && HasWord(info.label, "ratio")) {
            d.unit = "x";
            d.ratio = true;
        }
        // With code -1 a count is a thousandth, so a label ending in "[W]" gives "mW".
        if (!d.unit.empty() && row != nullptr) d.counts = d.hostCode == 0 ? d.unit : "m" + d.unit;
    }
    if (row && row->kind == kKindFrequency && row->hostCode == 2) d.ratio = false;
    if (kind == kKindVoltage && d.first < 0 && d.form == Form::Range) {
        // A range that starts below zero is an offset: millivolts, signed.
        d.unit = "mV";
        // perCount must change together with the unit: 1e-3 V per count becomes 1 mV per count.
        d.perCount *= 1e3;
        d.signedAmount = true;
    }
    // A measurement can be any number of counts, so one count sets its decimals. A range holds
    // only first plus whole steps, so those two are enough: first 1.000 V needs 0 and a step of
    // 0.005 V needs 3, so 3 are used.
    if (d.form == Form::Reading) d.decimals = DecimalsFor(d.perCount);
    else d.decimals = std::max(DecimalsFor(double(d.step) * d.perCount), DecimalsFor(double(d.first) * d.perCount));
    return d;
}

std::string AmountText(const Decoding& d, double amount) {
    std::string text = Number(amount, d.decimals);
    if (d.signedAmount && amount > 0) text = "+" + text;
    if (d.unit == "x") return text + "x";
    return d.unit.empty() ? text : text + " " + d.unit;
}

// "1.000..1.800 V", "-635..+635 mV", "30x..85x": the unit once, at the end.
std::string Span(const Decoding& d, double first, double last) {
    std::string a = AmountText(d, first);
    // Cuts the space and the unit from the lower end. Sizes are in bytes, so the two-byte degree
    // sign is removed whole. The "x" stays on both ends.
    if (!d.unit.empty() && d.unit != "x") a.resize(a.size() - d.unit.size() - 1);
    return a + ".." + AmountText(d, last);
}

Shown Show(const ItemInfo& info, uint32_t value, const DisplayContext& ctx) {
    const Decoding d = Decode(info);
    Shown s;
    // Called before `value` is filled in, so an index the item does not have leaves with its raw
    // hex text and no quantity.
    auto outside = [&](const char* why) {
        s.text = "raw " + Hex(value) + " (" + why + ")";
        s.inRange = false;
        return s;
    };
    switch (d.form) {
        case Form::None:
        case Form::Record:
        case Form::Words:
            s.text = Hex(value);
            return s;
        case Form::Options:
            if (value >= info.count) return outside("no such option");
            if (info.options[value] == nullptr) return outside("an option without a label");
            s.text = info.options[value];
            return s;
        case Form::Switch:
            if (value > 1) return outside("neither off nor on");
            s.text = value ? "on" : "off";
            return s;
        case Form::Byte:
            // A kind-0x07 byte is a switch where it holds 0 or 1.
            s.text = value == 0 ? "off" : value == 1 ? "on" : std::to_string(value);
            s.value = double(value);
            return s;
        case Form::Number:
        case Form::Index:
            // A Number declares no range, so only an Index is checked against `count`.
            if (d.form == Form::Index && value >= info.count) return outside("outside the range");
            s.text = std::to_string(value);
            s.value = double(value);
            return s;
        // Carries no range check: a sensor may report anything, and Alarm judges it against the
        // limits.
        case Form::Reading: {
            const double amount = ReadingAmount(d, value);
            s.text = AmountText(d, amount);
            s.value = Rounded(d, amount);
            s.unit = d.unit;
            if (!d.known) s.text += " (host code " + std::to_string(d.hostCode) + ")";
            return s;
        }
        case Form::Range: {
            if (value >= info.count) return outside("outside the range");
            const double amount = AmountAt(d, value);
            s.text = AmountText(d, amount);
            s.value = Rounded(d, amount);
            s.unit = d.unit;
            // With a reference of 100 MHz, 58x becomes 5800 MHz and prints as "58x (5.80 GHz)".
            // Without a reference the ratio stands alone.
            if (d.ratio && ctx.referenceMHz) s.text += " (" + Frequency(amount * *ctx.referenceMHz) + ")";
            if (!d.known) s.text += " (host code " + std::to_string(d.hostCode) + ")";
            return s;
        }
    }
    return s;
}

std::string StatusValueText(const ItemInfo& info, const ItemStatus& status, const DisplayContext& ctx) {
    // The value is looked at only when the status is OK.
    return IsOk(status.status) ? Show(info, status.value, ctx).text : "unavailable";
}

std::string AcceptedText(const ItemInfo& info, const DisplayContext& ctx) {
    const Decoding d = Decode(info);
    (void)ctx;
    switch (d.form) {
        case Form::None: return "nothing";
        case Form::Options: {
            // By label; the raw indexes beside, as a range where they have no gap.
            std::string indexes;
            // `first` starts past the end so that the first labelled index lowers it; `labelled`
            // counts the entries that are not null.
            uint32_t first = info.count, last = 0, labelled = 0;
            for (uint32_t i = 0; i < info.count; ++i) {
                if (info.options[i] == nullptr) continue;
                indexes += (indexes.empty() ? "" : ", ") + std::to_string(i);
                first = std::min(first, i);
                last = i;
                ++labelled;
            }
            if (labelled == 0) return "nothing (no option has a label)";
            // Without a gap the labelled entries fill the whole span. Labels at 1, 2 and 3 give 3
            // == 3 - 1 + 1 and "1..3"; labels at 0, 1 and 3 give 3 against 4, so the list "0, 1,
            // 3" stays.
            if (labelled == last - first + 1) indexes = std::to_string(first) + ".." + std::to_string(last);
            std::string labels = OptionList(info, false);
            std::replace(labels.begin(), labels.end(), '|', ',');
            // The step of 2 passes the comma and the space just inserted; without moving on, the
            // search would find the same comma for ever.
            for (size_t at = 0; (at = labels.find(',', at)) != std::string::npos; at += 2) labels.insert(at + 1, " ");
            return labels + " (raw " + indexes + ")";
        }
        case Form::Switch: return "off (0), on (1)";
        case Form::Byte: return "off (0), on (1), or a byte 0..255";
        case Form::Number: return "any number";
        case Form::Index: return info.count ? "0.." + std::to_string(info.count - 1) : "nothing";
        case Form::Record: return "NAME=VALUE sub-values";
        case Form::Words: return "words for the host buffer (--words)";
        case Form::Reading:
        case Form::Range: break;
    }
    // Must come before the spans below, where count - 1 would wrap to 0xFFFFFFFF.
    if (info.count == 0) return "nothing";
    if (d.form == Form::Reading) {
        // A reading is shown from its counts, not from an index, so the ends of its range are
        // worked out as counts. The 64-bit product keeps step * (count - 1) from wrapping before
        // the sum is narrowed.
        return Span(d, ReadingAmount(d, uint32_t(d.first)),
                    ReadingAmount(d, uint32_t(d.first + int64_t(d.step) * (info.count - 1))));
    }
    std::string text = Span(d, AmountAt(d, 0), AmountAt(d, info.count - 1));
    // Steps are left out when one step is exactly one unit, or when the range has at most two
    // values. A signed item would print the step as "+5 mV", so the substr drops the plus.
    if (std::fabs(double(d.step) * d.perCount - 1) > 1e-9 && info.count > 2)
        text += " in steps of " + AmountText(d, double(d.step) * d.perCount).substr(d.signedAmount ? 1 : 0);
    return text + " (raw 0.." + std::to_string(info.count - 1) + ")";
}

std::string RangeNote(const ItemInfo& info, const DisplayContext& ctx) {
    const Decoding d = Decode(info);
    (void)ctx;
    switch (d.form) {
        case Form::Options: return OptionList(info, false);
        case Form::Switch: return "off/on";
        case Form::Byte: return "off/on, 0..255";
        case Form::Index: return info.count ? "0.." + std::to_string(info.count - 1) : "";
        case Form::Reading:
            // For a sensor the note gives its limits, while AcceptedText and RangeOf give the
            // descriptor's range.
            if (std::optional<Limits> l = LimitsOf(info)) return Span(d, l->lower, l->upper);
            return "";
        case Form::Range:
            if (info.count == 0) return "";
            return Span(d, AmountAt(d, 0), AmountAt(d, info.count - 1));
        default: return "";
    }
}

std::optional<ValueRange> RangeOf(const ItemInfo& info) {
    const Decoding d = Decode(info);
    // The count is tested here so that count - 1 below cannot wrap.
    if ((d.form != Form::Range && d.form != Form::Reading) || info.count == 0) return std::nullopt;
    if (d.form == Form::Reading)
        return ValueRange{Rounded(d, ReadingAmount(d, uint32_t(d.first))),
                          Rounded(d, ReadingAmount(d, uint32_t(d.first + int64_t(d.step) * (info.count - 1)))),
                          Rounded(d, double(d.step) * d.perCount)};
    return ValueRange{Rounded(d, AmountAt(d, 0)), Rounded(d, AmountAt(d, info.count - 1)),
                      Rounded(d, double(d.step) * d.perCount)};
}

std::optional<Limits> LimitsOf(const ItemInfo& info) {
    const Decoding d = Decode(info);
    if (d.form != Form::Reading) return std::nullopt;
    return Limits{Rounded(d, ReadingAmount(d, info.lowerLimit)), Rounded(d, ReadingAmount(d, info.upperLimit))};
}

// Compares counts as signed numbers, without units or rounding; a value equal to a limit is no
// alarm. A temperature of -5.0 degrees arrives as 0xFFFFFFCE (-50) and would look far above the
// upper limit if compared unsigned.
bool Alarm(const ItemInfo& info, uint32_t value) {
    const Decoding d = Decode(info);
    if (d.form != Form::Reading) return false;
    const int64_t v = int32_t(value);
    return v < int64_t(int32_t(info.lowerLimit)) || v > int64_t(int32_t(info.upperLimit));
}

namespace {

constexpr const char* kRawPrefix = "raw:";

// "1.35", "-50", "55": a decimal number, with a sign and a fraction.
bool IsDecimal(const std::string& text) {
    // One leading sign is passed over. "." and "+" fail for want of a digit and "1.2.3" for its
    // second point, while ".5" and "5." pass.
    size_t at = text.size() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    size_t digits = 0, points = 0;
    for (; at < text.size(); ++at) {
        if (std::isdigit(static_cast<unsigned char>(text[at]))) ++digits;
        else if (text[at] == '.') ++points;
        else return false;
    }
    return digits > 0 && points <= 1;
}

}  // namespace

// Fills either `raw` or `error`. Raw input and the plain-number forms are only read as numbers
// here, so an index past the range gets through and is left to Refusal; an amount in units is
// checked fully.
Parsed ParseValue(const ItemInfo& info, const std::string& typed, bool rawOnly, const DisplayContext& ctx) {
    const Decoding d = Decode(info);
    Parsed p;
    auto refuse = [&](const std::string& why) {
        p.error = why;
        return p;
    };
    std::string text = typed;
    if (Lower(text).rfind(kRawPrefix, 0) == 0) {
        text = text.substr(std::string(kRawPrefix).size());
        rawOnly = true;
    }
    // A raw value is the index the plug-in receives, as it is.
    if (rawOnly) {
        if ((p.raw = ParseNumber(text))) return p;
        return refuse("\"" + text + "\" is not a raw value (--raw and raw: take 0 to 0xFFFFFFFF, decimal or 0x hex)");
    }
    const std::string accepted = AcceptedText(info, ctx);
    const std::string rawHint = "; a raw index needs --raw (raw:" + text + ")";
    const std::string want = Lower(text);
    static const char* const kOff[] = {"off", "disabled", "disable", "false", "no"};
    static const char* const kOn[] = {"on", "enabled", "enable", "true", "yes"};
    // The optional tells "off", which is 0, from a word that is neither: callers test whether it
    // holds something, not its value.
    auto onOff = [&]() -> std::optional<uint32_t> {
        for (const char* w : kOff)
            if (want == w) return 0;
        for (const char* w : kOn)
            if (want == w) return 1;
        return std::nullopt;
    };
    switch (d.form) {
        case Form::Options:
            // Labels are tried before numbers, so a label that is itself a number can be typed as
            // it is. Of labels that differ only in case, the first wins.
            for (uint32_t i = 0; i < info.count; ++i)
                if (info.options[i] != nullptr && Lower(info.options[i]) == want) return p.raw = i, p;
            if (ParseNumber(text)) return refuse(Label(info) + " takes an option by its label: " + accepted + rawHint);
            return refuse("no option \"" + text + "\"; options: " + accepted);
        case Form::Switch:
            if ((p.raw = onOff())) return p;
            // 0 and 1 are the switch's own values.
            if (text == "0" || text == "1") return p.raw = uint32_t(text[0] - '0'), p;
            return refuse("\"" + text + "\" is not a value of this switch: " + accepted);
        case Form::Byte:
            if ((p.raw = onOff())) return p;
            // A byte takes the switch words first, then any number; whether it fits 0..255 is left
            // to Refusal.
            [[fallthrough]];
        case Form::Index:
        case Form::Number:
        case Form::Words:
        case Form::Record:
        case Form::None:
            // The value shown is the number the plug-in takes.
            if ((p.raw = ParseNumber(text))) return p;
            if (d.form == Form::Byte) return refuse("\"" + text + "\" is not a value of this switch: " + accepted);
            return refuse("malformed value \"" + text + "\"; " + Label(info) + " takes " + accepted);
        case Form::Range:
        case Form::Reading: break;
    }

    // A number in the item's unit, the unit written or left out.
    size_t at = 0;
    // Splits "1350mV" into "1350" and "mv". Exponents are not read: "1e3" leaves "e3" as its unit,
    // which the digit test below rejects.
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) ++at;
    const std::string number = text.substr(0, at);
    std::string unit = want.substr(at);
    while (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
    bool unitOk = true;
    for (char c : unit) unitOk = unitOk && !std::isdigit(static_cast<unsigned char>(c)) && c != ' ';
    if (!IsDecimal(number) || !unitOk) {
        // Input such as 0x1F is no amount but does read as a number, so the message points to
        // --raw instead of calling it malformed.
        if (ParseNumber(text))
            return refuse(text + " is a raw value: " + Label(info) + " takes " + accepted + rawHint);
        return refuse("malformed value \"" + text + "\"; " + Label(info) + " takes " + accepted);
    }
    const double amount = std::strtod(number.c_str(), nullptr);
    double factor = 1;
    if (!unit.empty()) {
        if (d.unit.empty()) return refuse("\"" + text + "\": " + Label(info) + " has no unit; it takes " + accepted);
        const Spelling* spelling = nullptr;
        for (const Spelling& s : kSpellings)
            if (d.unit == s.unit && unit == s.typed) spelling = &s;
        if (spelling == nullptr)
            return refuse("\"" + text + "\": " + Label(info) + " is in " + d.unit + "; it takes " + accepted);
        factor = spelling->factor;
    }
    // Guards the division by step below: a Reading may come without a step or a count, unlike a
    // Range.
    if (info.count == 0 || d.step == 0) return refuse(Label(info) + " declares no range; it takes " + accepted);
    // The inverse of AmountAt. With first 1000, step 5 and perCount 1e-3, "1.35" is 1350 counts
    // and index (1350 - 1000) / 5 = 70.
    const double counts = amount * factor / d.perCount;
    const double index = (counts - d.first) / double(d.step);
    const double nearest = std::round(index);
    const std::string shown = unit.empty() && !d.unit.empty() ? text + (d.unit == "x" ? "x" : " " + d.unit) : text;
    // The tolerance absorbs floating-point error only. On the same item 1.203 V gives index 40.6,
    // so it is refused with 1.200 V and 1.205 V named as the nearest.
    if (std::fabs(index - nearest) > 1e-6)
        return refuse(shown + " does not lie on the steps of " + AmountText(d, double(d.step) * d.perCount) +
                      " of " + Label(info) + " (nearest " + AmountText(d, AmountAt(d, int64_t(std::floor(index)))) +
                      " or " + AmountText(d, AmountAt(d, int64_t(std::ceil(index)))) + ")");
    // Compared as doubles before the cast, because converting a negative or too large double to
    // uint32_t is undefined.
    if (nearest < 0 || nearest >= double(info.count)) return refuse(shown + " is outside " + Label(info) + "'s " + accepted);
    p.raw = uint32_t(nearest);
    return p;
}

// A returned text means no and is the reason; an empty optional means the item can be set.
std::optional<std::string> SetRefusal(const ItemInfo& info) {
    if (info.flags & ITEM_FLAG_READ_ONLY) return Named(info) + " is read-only";
    if (info.flags & ITEM_FLAG_DISABLED) return Named(info) + " is disabled on this board";
    if (Decode(info).form == Form::None) return Named(info) + " holds no setting";
    return std::nullopt;
}

std::optional<std::string> Refusal(const ItemInfo& info, uint32_t raw, const DisplayContext& ctx) {
    if (std::optional<std::string> why = SetRefusal(info)) return why;
    const Decoding d = Decode(info);
    const std::string accepted = AcceptedText(info, ctx);
    switch (d.form) {
        case Form::Options:
            // The bound comes first, so that `options` is not indexed past its end.
            if (raw < info.count && info.options[raw] != nullptr) return std::nullopt;
            return Named(info) + " has no option " + std::to_string(raw) + "; options: " + accepted;
        case Form::Switch:
            if (raw <= 1) return std::nullopt;
            return Named(info) + " is off (0) or on (1), not " + Hex(raw);
        case Form::Byte:
            if (raw <= 0xFF) return std::nullopt;
            return Hex(raw) + " does not fit the byte " + Named(info) + " stores (0..255)";
        case Form::Index:
        case Form::Range:
        case Form::Reading:
            if (raw < info.count) return std::nullopt;
            return Hex(raw) + " is outside " + Named(info) + "'s " + accepted;
        // Number, Record and Words take any raw value here; None has already been turned away by
        // SetRefusal.
        default: return std::nullopt;
    }
}

DisplayContext ContextFor(const std::vector<HostItem>& items) {
    DisplayContext ctx;
    for (const HostItem& item : items) {
        const Decoding d = Decode(item.info);
        // The unit test leaves out the graphics ratio, which has the same kind but is shown in
        // "x".
        if (KindOf(item.info.id) != kKindFrequency || d.unit != "MHz" || !HasWord(item.info.label, "bclk")) continue;
        // The BCLK item may only echo what the host sends (it keeps nothing):
        // a value outside its range means the board runs at its default.
        Reading r = Read(item);
        const bool reported = r.ok() && !r.echoed && r.status.value < item.info.count;
        const uint32_t index = reported ? r.status.value : item.info.defaultValue;
        // If the default is out of range too, the reference stays empty and ratios are shown
        // without a clock.
        if (index < item.info.count) ctx.referenceMHz = AmountAt(d, index);
        // The first matching item decides, so at most one item is read.
        break;
    }
    return ctx;
}

}  // namespace torvik
