/*
 * Turns items, already read, into what the user sees: table lines for a list, a page of rows for
 * one item, and JSON for both the item and its state. The caller supplies the descriptor, the
 * Reading from the get, the SettingState and the DisplayContext; nothing here calls an item's
 * callbacks directly. RowOf() condenses an item to a value and a note, and ListText() measures
 * these rows before it prints them. ItemText() and ItemJson() go through the same decoding
 * helpers, so units and ranges agree between the forms. A failed get is shown as its status, not
 * as a value.
 */
#include "tools/torvik/listing.h"

#include <stdio.h>

#include <algorithm>

#include "tools/common/console.h"
#include "tools/torvik/output.h"
#include "tools/torvik/ratio_groups.h"
#include "tools/torvik/records.h"
#include "tools/torvik/settings.h"

namespace torvik {

namespace {

using nlohmann::ordered_json;

// The groups the plug-in's chains build, by their ID's top byte.
struct Group {
    uint8_t id;
    const char* name;
};
// GroupName() searches this table; an ID byte without an entry still gets a name made from its
// number.
constexpr Group kGroups[] = {
    {0x00, "plug-in"},         {0x03, "overclocking"},  {0x04, "fans"},        {0x06, "hardware monitor"},
    {0x09, "auto overclocking"}, {0x0B, "power"},      {0x0E, "power delivery"}, {0x10, "boot"},
    {0x11, "watchdog"},        {0x13, "LEDs"},
};

// Columns of a list line: ID, label, value, note. A terminal narrower than
// 80 columns still gets 80; a wider one gives the label, the value and most
// of all the note more room.
constexpr size_t kIdWidth = 8, kLabelWidth = 32, kValueWidth = 16, kMinLineWidth = 80;

// The separator depends on the text so far being non-empty, so empty parts at the start add none,
// while a later empty part does.
std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
    return text;
}

bool Unnamed(const ItemInfo& info) { return info.label == nullptr; }

// What list shows of an item: its value in units (the get's failure, or the
// raw word), and its note; whether it is in alarm or pending.
struct ListRow {
    std::string value, note;
    bool alarm = false, pending = false;
};

// The value is chosen in a fixed order: a failed get, an echoing get, a record, then a plain
// value. An echoed word must be caught before the last case, or the host's own input would be
// shown as the item's setting.
ListRow RowOf(const HostItem& item, const Reading& r, const SettingState& state, const DisplayContext& ctx) {
    const ItemInfo& i = item.info;
    std::vector<std::string> note;
    ListRow row;
    if (!r.ok()) {
        row.value = StatusName(r.status.status);
    } else if (r.echoed) {
        row.value = "-";
        note.push_back("reports no value");
    } else if (std::optional<std::string> record = RecordText(i, r.words)) {
        // The code relies on RecordText() giving text only for words that ParseSubValues() splits
        // into at least one sub-value. The first fills the value column and the rest go to the
        // note.
        std::optional<std::vector<SubValue>> subs = ParseSubValues(r.words);
        row.value = std::string(SubValueName(subs->front().subIndex) ? SubValueName(subs->front().subIndex) : "sub") +
                    " " + SubValueShown(subs->front());
        for (size_t k = 1; k < subs->size(); ++k)
            note.push_back(std::string(SubValueName((*subs)[k].subIndex) ? SubValueName((*subs)[k].subIndex) : "sub") +
                           " " + SubValueShown((*subs)[k]));
    } else {
        const Shown shown = Show(i, r.status.value, ctx);
        if (shown.inRange) {
            row.value = shown.text;
        } else {
            row.value = "raw " + Hex(r.status.value);
            note.push_back("outside the range");
        }
    }
    // Tested before the alarm and pending notes are added, so those do not suppress the range.
    // "reports no value", "outside the range" and further sub-values do; an item whose get failed
    // still shows its range.
    if (note.empty()) {
        const std::string range = RangeNote(i, ctx);
        if (!range.empty()) note.push_back(range);
    }
    // r.ok() comes first because the value of a failed get must not be judged against the limits.
    row.alarm = r.ok() && Alarm(i, r.status.value);
    if (row.alarm) note.insert(note.begin(), "ALARM");
    row.pending = state.pending();
    // Inserted at the front after ALARM, so it would stand before it if both applied. pending()
    // has to imply that `stored` is filled, as it is dereferenced here unchecked.
    if (row.pending) note.insert(note.begin(), "next boot " + ValueText(item, *state.stored, state.described, ctx));
    // "per core group" takes the place of "disabled": such items carry the disabled flag and yet
    // are set through their groups.
    if (GroupSelectOf(i.id) != 0) note.push_back("per core group");
    else if (i.flags & ITEM_FLAG_DISABLED) note.push_back("disabled");
    if ((i.flags & ITEM_FLAG_READ_ONLY) && Decode(i).form != Form::Reading) note.push_back("read-only");
    row.note = Join(note, ", ");
    return row;
}

// The fixed part goes through a bounded buffer; the words and the line break are added to the
// string afterwards, so the buffer's size never cuts them off. Ten words, for example, print as
// the first eight and " ...".
std::string RawLine(const HostItem& item, const Reading& r) {
    const ItemInfo& i = item.info;
    char text[256];
    snprintf(text, sizeof text,
             "         raw %s (%s)  default 0x%X  minimum 0x%08X  step %u  count %u  flags 0x%08X  limits %u..%u",
             Hex(r.status.value).c_str(), StatusName(r.status.status).c_str(), i.defaultValue, i.minimum, i.step,
             i.count, i.flags, i.lowerLimit, i.upperLimit);
    std::string line = text;
    if (!r.words.empty()) {
        line += "  words";
        for (size_t k = 0; k < r.words.size() && k < 8; ++k) line += " " + Hex(r.words[k]);
        if (r.words.size() > 8) line += " ...";
    }
    return line + "\n";
}

}  // namespace

// A group outside the table, such as 0x12, comes back as "group 0x12", so callers always have a
// name to print.
std::string GroupName(uint8_t group) {
    for (const Group& g : kGroups)
        if (g.id == group) return g.name;
    char text[16];
    snprintf(text, sizeof text, "group 0x%02X", group);
    return text;
}

// An absent value or an empty unit becomes null rather than a missing key, so the object has the
// same three keys for every item.
ordered_json DisplayJson(const Shown& shown) {
    return {{"text", shown.text},
            {"value", shown.value ? ordered_json(*shown.value) : ordered_json(nullptr)},
            {"unit", shown.unit.empty() ? ordered_json(nullptr) : ordered_json(shown.unit)}};
}

// An unset value is null as a whole. A record gets "subValues" and a plain value gets "value",
// "unit" and "raw", so a reader of the JSON must look at which keys are present.
ordered_json SettingValueJson(const HostItem& item, const std::optional<SettingValue>& v, const SettingState& state,
                              const DisplayContext& ctx) {
    if (!v) return nullptr;
    ordered_json j{{"text", ValueText(item, *v, state.described, ctx)}, {"input", InputText(item, *v, state.described)}};
    if (v->record) {
        ordered_json sub = ordered_json::array();
        // The cast restores the sign of a two's complement word: 0xFFFFFFCE is written as -50, not
        // 4294967246. "raw" below stays unsigned.
        for (auto [index, value] : v->sub) sub.push_back({{"subIndex", index}, {"value", int32_t(value)}});
        j["subValues"] = sub;
    } else {
        const Shown shown = Show(item.info, v->value, ctx);
        j["value"] = shown.value ? ordered_json(*shown.value) : ordered_json(nullptr);
        j["unit"] = shown.unit.empty() ? ordered_json(nullptr) : ordered_json(shown.unit);
        j["raw"] = v->value;
    }
    return j;
}

// The order of the tests matters. The core-group test must precede the one for the flags, because
// those items carry the disabled flag and would otherwise be said to accept nothing. A read-only
// or disabled record falls past the first test and ends there as well.
std::string Accepts(const HostItem& item, const DisplayContext& ctx) {
    const ItemInfo& i = item.info;
    if (Decode(i).form == Form::Record && !(i.flags & (ITEM_FLAG_READ_ONLY | ITEM_FLAG_DISABLED)))
        return "NAME=VALUE for the sub-values below (offset=-50mV target=1.2V mode=1)";
    if (GroupSelectOf(i.id) != 0 && !(i.flags & ITEM_FLAG_READ_ONLY))
        return AcceptedText(i, ctx) + ", one core-count group at a time (--cores 0-7)";
    // Only the two blocking bits are passed to FlagNames(), so the reason names no flag that has
    // nothing to do with the refusal.
    if (i.flags & (ITEM_FLAG_READ_ONLY | ITEM_FLAG_DISABLED))
        return "nothing (" + Join(FlagNames(i.flags & (ITEM_FLAG_READ_ONLY | ITEM_FLAG_DISABLED)), ", ") + ")";
    return AcceptedText(i, ctx);
}

// The live and stored values are both worded with the same state, whose `described` ValueText()
// and InputText() need.
ordered_json StateJson(const HostItem& item, const SettingState& state, const DisplayContext& ctx) {
    return {{"keeping", KeepingName(state.keeping)},
            {"live", SettingValueJson(item, state.live, state, ctx)},
            {"stored", SettingValueJson(item, state.stored, state, ctx)},
            {"storedUnset", state.storedUnset},
            {"pending", state.pending()},
            {"text", StateText(item, state, ctx)}};
}

// The raw descriptor fields come first, then their decoded forms, then the reading. Keys keep this
// order because the object is an ordered_json. Status and raw value are written even when the get
// failed, so the value has to be read together with "statusName".
ordered_json ItemJson(const HostItem& item, const Reading& r, const DisplayContext& ctx, const SettingState& state) {
    const ItemInfo& i = item.info;
    const Decoding d = Decode(i);
    ordered_json j;
    j["id"] = i.id;
    j["label"] = i.label ? ordered_json(i.label) : ordered_json(nullptr);
    j["flags"] = i.flags;
    j["defaultValue"] = i.defaultValue;
    j["minimum"] = i.minimum;
    j["step"] = i.step;
    j["count"] = i.count;
    if (i.options == nullptr) {
        j["options"] = nullptr;
    } else {
        ordered_json options = ordered_json::array();
        // A null label stays in the array as null instead of being skipped, so an option's
        // position still equals its index. The descriptor must hold at least `count` pointers.
        for (uint32_t k = 0; k < i.count; ++k) options.push_back(i.options[k] ? ordered_json(i.options[k]) : ordered_json(nullptr));
        j["options"] = options;
    }
    j["lowerLimit"] = i.lowerLimit;
    j["upperLimit"] = i.upperLimit;
    j["idHex"] = Hex8(i.id);
    j["group"] = GroupOf(i.id);
    j["kind"] = KindName(i.id);
    j["form"] = FormName(d.form);
    j["flagNames"] = FlagNames(i.flags);
    j["hostCode"] = d.hostCode;
    j["rangeFirst"] = d.first;
    // The descriptor's range, limits and default in units, as get and list show them.
    j["unit"] = d.unit.empty() ? ordered_json(nullptr) : ordered_json(d.unit);
    if (std::optional<ValueRange> range = RangeOf(i)) {
        j["range"] = {{"first", range->first}, {"last", range->last}, {"step", range->step},
                      {"unit", d.unit.empty() ? ordered_json(nullptr) : ordered_json(d.unit)},
                      {"text", Span(d, range->first, range->last)}};
    } else {
        j["range"] = nullptr;
    }
    if (std::optional<Limits> l = LimitsOf(i)) {
        j["limits"] = {{"lower", l->lower}, {"upper", l->upper},
                       {"unit", d.unit.empty() ? ordered_json(nullptr) : ordered_json(d.unit)},
                       {"text", Span(d, l->lower, l->upper)}};
    } else {
        j["limits"] = nullptr;
    }
    // These three forms have no single value that the default could be shown as, so the key is
    // kept with null.
    j["default"] = d.form == Form::None || d.form == Form::Record || d.form == Form::Words
                       ? ordered_json(nullptr)
                       : DisplayJson(Show(i, i.defaultValue, ctx));
    j["accepts"] = Accepts(item, ctx);
    j["note"] = RangeNote(i, ctx);
    j["status"] = r.status.status;
    j["statusName"] = StatusName(r.status.status);
    j["value"] = r.status.value;
    // Only kind 0x0D fills the host buffer, so other kinds get no "words" key at all.
    if (KindOf(i.id) == 0x0D) j["words"] = r.words;
    if (auto subValues = RecordJson(i, r.words)) j["subValues"] = *subValues;
    if (!r.ok()) {
        j["display"] = {{"text", "unavailable (" + StatusName(r.status.status) + ")"}, {"value", nullptr}, {"unit", nullptr}};
    } else if (auto record = RecordText(i, r.words)) {
        j["display"] = {{"text", *record}, {"value", nullptr}, {"unit", nullptr}};
    } else {
        j["display"] = DisplayJson(Show(i, r.status.value, ctx));
    }
    // An item has either "alarm" or "state": a reading is not set and has no stored value to
    // compare. The alarm is false when the get failed.
    if (d.form == Form::Reading) j["alarm"] = r.ok() && Alarm(i, r.status.value);
    else j["state"] = StateJson(item, state, ctx);
    return j;
}

// The filters combine, and an item must pass every one that is on. The group is tested for
// presence before its value, so group 0x00 can be asked for too.
bool Listed(const HostItem& item, const Reading& r, const ListFilter& filter) {
    if (!filter.verbose && Unnamed(item.info)) return false;
    if (filter.group && GroupOf(item.info.id) != *filter.group) return false;
    if (filter.sensors && Decode(item.info).form != Form::Reading) return false;
    if (filter.settings && !IsSetting(item, r)) return false;
    return true;
}

// The three vectors run in parallel, so `readings` and `states` need an entry for each item. A
// first pass filters and measures, and a second prints, because column widths depend on the
// longest entry. With nothing to show, only the header line comes back.
std::string ListText(const std::vector<HostItem>& items, const std::vector<Reading>& readings,
                     const std::vector<SettingState>& states, const ListFilter& filter, const DisplayContext& ctx,
                     const ListLayout& layout) {
    std::vector<size_t> shown;
    std::vector<ListRow> rows;
    // Five columns are the width of the headings "Label" and "Value", so the columns never get
    // narrower than their titles.
    size_t labelWidth = 5, valueWidth = 5;
    for (size_t k = 0; k < items.size(); ++k) {
        if (!Listed(items[k], readings[k], filter)) continue;
        shown.push_back(k);
        rows.push_back(RowOf(items[k], readings[k], states[k], ctx));
        labelWidth = std::max(labelWidth, Columns(Label(items[k].info)));
        valueWidth = std::max(valueWidth, Columns(rows.back().value));
    }
    // A pipe gets every column whole; a terminal its width.
    const bool fit = layout.width != 0;
    const size_t lineWidth = fit ? std::max(layout.width, kMinLineWidth) : kMinLineWidth;
    if (fit) {
        // For a width of 120, extra is 40: the label may take 32 + 10 = 42 columns and the value
        // 16 + 5 = 21. These are upper bounds; shorter contents keep the columns narrower and
        // leave the rest to the note.
        const size_t extra = lineWidth - kMinLineWidth;
        labelWidth = std::min(labelWidth, kLabelWidth + extra / 4);
        valueWidth = std::min(valueWidth, kValueWidth + extra / 8);
    }
    // The 3 is the spaces between the columns. At full caps a width of 80 leaves 80 - 8 - 32 - 16
    // - 3 = 21. Without a terminal width the columns are uncapped and this unsigned difference can
    // wrap, but cut() then ignores it.
    const size_t noteWidth = lineWidth - kIdWidth - labelWidth - valueWidth - 3;
    std::string out = Padded("ID", kIdWidth) + " " + Padded("Label", labelWidth) + " " + Padded("Value", valueWidth) +
                      " Note\n";
    std::optional<uint8_t> group;
    for (size_t n = 0; n < shown.size(); ++n) {
        const HostItem& item = items[shown[n]];
        const ListRow& row = rows[n];
        // A heading is printed whenever the group differs from the previous shown row, so a group
        // whose items are not adjacent gets one each time it resumes.
        if (!group || *group != GroupOf(item.info.id)) {
            group = GroupOf(item.info.id);
            char heading[96];
            snprintf(heading, sizeof heading, "-- %02X %s ", *group, GroupName(*group).c_str());
            // The longest heading, that of "auto overclocking", has 24 characters, so the
            // subtraction from at least 80 cannot go below zero.
            out += heading + std::string(lineWidth - Columns(heading), '-') + "\n";
        }
        auto cut = [fit](const std::string& text, size_t width) { return fit ? Truncated(text, width) : text; };
        std::string note = cut(row.note, noteWidth);
        // Cut and padded before Paint(), so that colour codes neither count towards the column
        // width nor get cut in half.
        std::string value = Padded(cut(row.value, valueWidth), valueWidth);
        if (row.alarm) {
            value = console::Paint(value, console::Colour::Red, layout.colour);
            note = console::Paint(note, console::Colour::Red, layout.colour);
        } else if (row.pending) {
            note = console::Paint(note, console::Colour::Yellow, layout.colour);
        }
        // The spaces left by an empty note are stripped from the end of the finished line.
        std::string line = Hex8(item.info.id) + " " + Padded(cut(Label(item.info), labelWidth), labelWidth) + " " +
                           value + " " + note;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        // `shown[n]` is the item's index in the full vectors; `n` alone would pick the reading of
        // another item once the filter has dropped one.
        if (filter.verbose) out += RawLine(item, readings[shown[n]]);
    }
    return out;
}

// The value, limits or state, and sub-values are printed for everyone; the descriptor rows after
// them appear only with `verbose`.
std::string ItemText(const HostItem& item, const Reading& r, const DisplayContext& ctx, const SettingState& state,
                     bool verbose, bool colour) {
    const ItemInfo& i = item.info;
    const Decoding d = Decode(i);
    std::string out = Named(i) + "\n";
    auto row = [&out](const char* name, const std::string& text) { out += "  " + Padded(name, 10) + " " + text + "\n"; };
    std::string value;
    if (!r.ok()) value = "unavailable (" + StatusName(r.status.status) + ")";
    else if (r.echoed) value = "none reported (the get hands back what the host sends)";
    else if (auto record = RecordText(i, r.words)) value = *record;
    else value = Show(i, r.status.value, ctx).text;
    if (verbose) value += "  (raw " + Hex(r.status.value) + ", " + StatusName(r.status.status) + ")";
    row("value", value);
    if (d.form == Form::Reading) {
        // A reading without usable limits gets no row here. When the get failed, the limits are
        // printed without saying whether the value is within them.
        if (std::optional<Limits> l = LimitsOf(i)) {
            const bool alarm = r.ok() && Alarm(i, r.status.value);
            row("limits", Span(d, l->lower, l->upper) +
                              (alarm ? "  " + console::Paint("ALARM: outside its limits", console::Colour::Red, colour)
                                     : r.ok() ? "  within them" : ""));
        }
        row("state", "a reading (read-only)");
    } else {
        row("accepts", Accepts(item, ctx));
        if (d.form != Form::Record && d.form != Form::Words && d.form != Form::None)
            row("default", Show(i, i.defaultValue, ctx).text + (verbose ? "  (raw " + Hex(i.defaultValue) + ")" : ""));
        std::string text = StateText(item, state, ctx);
        // Painted before the flags are appended, so only the pending state is coloured.
        if (state.pending()) text = console::Paint(text, console::Colour::Yellow, colour);
        std::vector<std::string> flags;
        // The core ratios carry the disabled flag on every board; their groups are set.
        if ((i.flags & ITEM_FLAG_DISABLED) && GroupSelectOf(i.id) == 0) flags.push_back("disabled on this board");
        if (i.flags & ITEM_FLAG_READ_ONLY) flags.push_back("read-only");
        if (!flags.empty()) text += "; " + Join(flags, ", ");
        row("state", text);
    }
    // RecordText() decides whether this is a record at all; for other items the words are left
    // unparsed and may be printed raw below.
    if (std::optional<std::vector<SubValue>> subs = RecordText(i, r.words) ? ParseSubValues(r.words) : std::nullopt) {
        for (const SubValue& v : *subs) {
            const char* name = SubValueName(v.subIndex);
            std::string text = SubValueShown(v) + "  (" + SubValueRangeText(v) + ", default " +
                               SubValueText(v, v.defaultValue) +
                               (verbose ? "; raw " + std::to_string(int32_t(v.current)) : "") + ")";
            // The temporary string behind c_str() lives until the end of this statement, and row()
            // copies the name before then.
            row(name ? name : ("sub " + std::to_string(v.subIndex)).c_str(), text);
        }
    } else if (verbose && !r.words.empty()) {
        std::string words;
        for (uint32_t w : r.words) words += (words.empty() ? "" : " ") + Hex(w);
        row("words", words);
    }
    if (!verbose) return out;

    char kind[64];
    snprintf(kind, sizeof kind, "0x%02X %s (shown as %s)", KindOf(i.id), KindName(i.id).c_str(), FormName(d.form));
    row("kind", kind);
    // The first two of the eight hex digits are the group byte: ID 0x10080003 gives "0x10".
    row("group", GroupName(GroupOf(i.id)) + " (0x" + Hex8(i.id).substr(0, 2) + ")");
    std::vector<std::string> named;
    // Entries that begin with "0x" are bits given only as numbers; they are left out because the
    // row starts with the whole flag word anyway.
    for (const std::string& n : FlagNames(i.flags))
        if (n.rfind("0x", 0) != 0) named.push_back(n);
    row("flags", "0x" + Hex8(i.flags) + (named.empty() ? "" : "  " + Join(named, ", ")));
    char minimum[96];
    snprintf(minimum, sizeof minimum, "0x%08X  first %d, host code %d", i.minimum, d.first, d.hostCode);
    row("minimum", minimum);
    row("step", std::to_string(i.step));
    row("count", std::to_string(i.count));
    if (!d.unit.empty()) row("unit", d.unit + (d.counts.empty() || d.counts == d.unit ? "" : "  (the plug-in counts " + d.counts + ")"));
    if (std::optional<ValueRange> range = RangeOf(i)) row("range", Span(d, range->first, range->last));
    if (i.options) {
        std::string options;
        // Each label is preceded by its index, which is the raw value that selects it, and a null
        // label is spelled out so that the numbering has no gaps.
        for (uint32_t k = 0; k < i.count; ++k)
            options += (k ? " | " : "") + std::to_string(k) + " " + (i.options[k] ? i.options[k] : "(null)");
        row("options", options);
    } else {
        row("options", "-");
    }
    // Limits that decode are shown in units, with the raw words as signed numbers. If they do not
    // decode but either is non-zero, the unsigned raw pair is shown, and "-" means both are zero.
    if (std::optional<Limits> l = LimitsOf(i)) row("limits", Span(d, l->lower, l->upper) +
                                                             "  (raw " + std::to_string(int32_t(i.lowerLimit)) + ".." +
                                                             std::to_string(int32_t(i.upperLimit)) + ")");
    else if (i.lowerLimit || i.upperLimit) row("limits", std::to_string(i.lowerLimit) + ".." + std::to_string(i.upperLimit));
    else row("limits", "-");
    return out;
}

}  // namespace torvik
