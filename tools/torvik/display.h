// What an item's value means to a person, decoded once from its descriptor
// (kind, `minimum` with its host code, `step`, `count`, options, flags,
// limits) and used by every command: list, get, set, watch, the diffs of
// save/load and the JSON.
//
// A settable item's value is an index: index i stands for
// first + step * i, first being the signed 24-bit low part of `minimum`,
// counted in the unit the kind and the host code (the top byte of
// `minimum`) give, as the table in display.cpp lists them. A sensor (an
// item with limits) reports the measurement itself in its kind's unit.
// Options are shown by label, two-state switches as off/on, a kind-0x07
// switch that declares no range as the byte the firmware stores (off and on
// for 0 and 1).
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "interfaces/item_records.h"

namespace torvik {

enum class Form {
    None,     // group headers: no value worth showing
    Range,    // an index into first + step * index
    Index,    // an index 0 .. count-1 that stands for no quantity (step 0)
    Reading,  // a measurement (items with limits)
    Options,  // an option index, shown by its label
    Switch,   // off (0) / on (1)
    Byte,     // a switch without a range: the raw byte the firmware stores
    Number,   // a number the item declares no range for
    Record,   // sub-values in the host buffer
    Words,    // other words in the host buffer
};
const char* FormName(Form form);

struct Decoding {
    Form form = Form::None;
    std::string unit;      // "V", "mV", "MHz", "°C", "RPM", "W", "x"; empty for plain numbers
    double perCount = 1;   // `unit` per count of the plug-in's numbers
    std::string counts;    // one count of the plug-in's numbers ("10 µV", "kHz"), for -v
    int decimals = 0;      // enough to show the first value and one step
    bool ratio = false;    // a multiplier of the reference clock
    bool signedAmount = false;  // an offset: shown with its sign
    bool known = true;     // the kind and host code are in the table
    int32_t first = 0;     // the first value of the range (24 bits, signed)
    uint32_t step = 0, count = 0;
    int hostCode = 0;      // the top byte of `minimum`, signed
};
Decoding Decode(const ItemInfo& info);

// The reference clock that ratios multiply ("58x (5.80 GHz)"), when the
// plug-in has a BCLK item.
struct DisplayContext {
    std::optional<double> referenceMHz;
};

// A value as a person reads it. `value` and `unit` are empty where the
// value stands for no quantity (an option, a switch, a header).
struct Shown {
    std::string text;
    std::optional<double> value;
    std::string unit;
    bool inRange = true;  // false for an index past the range, a missing option
};
Shown Show(const ItemInfo& info, uint32_t value, const DisplayContext& ctx = {});
// What a get answered, in units: "unavailable" unless it answered OK.
std::string StatusValueText(const ItemInfo& info, const ItemStatus& status, const DisplayContext& ctx = {});
// A number in a unit with the item's decimals: "1.200 V", "-50 mV", "58x".
std::string AmountText(const Decoding& d, double amount);
// A range with the unit once: "1.000..1.800 V", "-635..+635 mV", "30x..85x".
std::string Span(const Decoding& d, double first, double last);

// What a set accepts, in the item's units, for messages and `get`:
// "30x..85x (raw 0..55)", "1.000..1.800 V in steps of 0.005 V (raw 0..160)",
// "Disabled, Auto (raw 0..1)", "off (0), on (1)", "0..255", "any number".
std::string AcceptedText(const ItemInfo& info, const DisplayContext& ctx = {});
// The short note `list` prints: "1.000..1.800 V", "Disabled|Auto", "35.0..130.0 °C".
std::string RangeNote(const ItemInfo& info, const DisplayContext& ctx = {});

// The descriptor's range in the item's unit (first + step * index for the
// indexes 0 .. count-1), for a range or a reading; a reading's limits are
// another thing (LimitsOf).
struct ValueRange {
    double first, last, step;
};
std::optional<ValueRange> RangeOf(const ItemInfo& info);

// A sensor's limits in its unit, when it has them, and whether a reading
// lies outside them.
struct Limits {
    double lower, upper;
};
std::optional<Limits> LimitsOf(const ItemInfo& info);
bool Alarm(const ItemInfo& info, uint32_t value);

// Input in the item's terms, the unit it is shown in first: a number is in
// that unit with or without it written ("55" and "55x" for a ratio, "1.35"
// and "1350mV" for a voltage, "95" for watts, "60" for degrees), an option
// by its label (any case), a switch by on/off/enabled/disabled (or 0/1). A
// raw index, the value the plug-in receives as it is, needs rawOnly (--raw)
// or the prefix "raw:" ("raw:0x1F"). Where the value shown is the raw
// number itself (an index with no quantity, a byte), that number is taken.
// Refusals say what is accepted.
struct Parsed {
    std::optional<uint32_t> raw;
    std::string error;
};
Parsed ParseValue(const ItemInfo& info, const std::string& text, bool rawOnly, const DisplayContext& ctx = {});

// The one check of a raw value before it goes to the plug-in, for set and
// load: read-only and disabled items, values outside the range, options
// that do not exist (a null entry is no option), bytes that do not fit.
// Nothing when the item takes the value.
std::optional<std::string> Refusal(const ItemInfo& info, uint32_t raw, const DisplayContext& ctx = {});
// Whether the item takes any set at all (neither read-only nor disabled).
std::optional<std::string> SetRefusal(const ItemInfo& info);

// The reference clock from the registered items: the BCLK item's value when
// it reports one in its range, else its default.
struct HostItem;
DisplayContext ContextFor(const std::vector<HostItem>& items);

}  // namespace torvik
