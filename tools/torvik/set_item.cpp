/*
 * Sets one item through the plug-in and reports what became of the value. SetItemValue finds the
 * item, checks the request without sending anything, reads the old state, sets, then reads back
 * twice: through the loaded plug-in and through a fresh instance. From these readings and two
 * snapshots of the firmware's settings it words where the value now lives. The order matters,
 * since each comparison needs its reading from before the set. The remaining functions turn
 * readings and outcomes into text or JSON.
 */
#include "tools/torvik/set_item.h"

#include <memory>

#include "tools/torvik/listing.h"
#include "tools/torvik/records.h"
#include "tools/torvik/plugin_host.h"
#include "tools/torvik/ratio_groups.h"

namespace torvik {

namespace {

using nlohmann::ordered_json;

// Whether `r` holds what the set asked for: the value, or each assigned sub-value.
bool Holds(const Reading& r, const SetOutcome& want) {
    // A failed reading proves nothing, so it never counts as holding the value.
    if (!r.ok()) return false;
    if (!want.record) return r.status.value == want.value;
    std::optional<std::vector<SubValue>> subs = ParseSubValues(r.words);
    if (!subs) return false;
    // pairs is a flat list of sub-index and value closed by ITEM_LIST_END; k + 1 < size keeps the
    // value in range. For {2, 1200, END} only sub-index 2 is compared, so sub-values that were not
    // assigned may differ.
    for (size_t k = 0; k + 1 < want.pairs.size() && want.pairs[k] != ITEM_LIST_END; k += 2) {
        bool found = false;
        for (const SubValue& v : *subs)
            if (v.subIndex == want.pairs[k]) found = v.current == want.pairs[k + 1];
        if (!found) return false;
    }
    return true;
}

SetOutcome Refused(const ItemInfo& info, const std::string& why) {
    SetOutcome o;
    o.info = info;
    o.refusal = why;
    return o;
}

}  // namespace

// Tries the cases in order: a failed read gives its status name, a record its own text, and
// anything else the display form of the single value.
std::string ReadingValueText(const ItemInfo& info, const Reading& r, const DisplayContext& ctx) {
    if (!r.ok()) return "unavailable (" + StatusName(r.status.status) + ")";
    if (auto record = RecordText(info, r.words)) return *record;
    return Show(info, r.status.value, ctx).text;
}

// Failed reads and records carry null for value and unit, as neither has one number to offer; the
// keys stay the same so a reader can rely on them.
ordered_json ReadingValueJson(const ItemInfo& info, const Reading& r, const DisplayContext& ctx) {
    if (!r.ok()) return {{"text", ReadingValueText(info, r, ctx)}, {"value", nullptr}, {"unit", nullptr}};
    if (auto record = RecordText(info, r.words)) return {{"text", *record}, {"value", nullptr}, {"unit", nullptr}};
    return DisplayJson(Show(info, r.status.value, ctx));
}

SetOutcome SetItemValue(const std::vector<HostItem>& items, const SetRequest& o) {
    std::string error;
    // A label a setting shares with a sensor ("DRAM Voltage") names the setting.
    std::vector<HostItem> settable;
    for (const HostItem& i : items)
        if (!SetRefusal(i.info)) settable.push_back(i);
    const HostItem* item = FindItem(settable, o.item, error);
    // Searched again among all items, so that an item which cannot be set is refused below with
    // its own reason and not as unknown.
    if (item == nullptr) item = FindItem(items, o.item, error);
    if (item == nullptr) return Refused({}, error);
    if (o.values.empty()) return Refused(item->info, "no value given; nothing was set");
    const DisplayContext ctx = ContextFor(items);
    // The core ratio items carry the disabled flag from their descriptor on
    // every board; their group protocol is how a host sets them.
    ItemInfo checked = item->info;
    // The flag is cleared on a copy: parsing and range checks use checked, while messages and the
    // outcome keep the descriptor as the plug-in gave it.
    if (o.coreGroup) {
        if (GroupSelectOf(item->info.id) == 0) return Refused(item->info, Named(item->info) + " has no core groups");
        checked.flags &= ~ITEM_FLAG_DISABLED;
    }
    if (std::optional<std::string> why = SetRefusal(checked)) return Refused(item->info, *why + "; nothing was set");

    // What to send, checked as load checks it, before the plug-in sees it.
    SetOutcome out;
    out.info = item->info;
    // Read before the branch because assignments such as offset=-50mV are matched against the
    // sub-values that the record holds now.
    out.before = Read(*item);
    if (IsAssignment(o.values[0])) {
        std::optional<std::vector<SubValue>> subValues = ParseSubValues(out.before.words);
        if (!IsVoltageRecordItem(item->info) || !subValues)
            return Refused(item->info, Named(item->info) + " has no named sub-values");
        std::optional<std::vector<uint32_t>> pairs = PairsFromAssignments(*subValues, o.values, error);
        if (!pairs) return Refused(item->info, Named(item->info) + ": " + error + "; nothing was set");
        out.record = true;
        out.pairs = *pairs;
    } else {
        if (o.values.size() != 1) return Refused(item->info, "one value, or NAME=VALUE sub-values");
        if (IsVoltageRecordItem(item->info))
            return Refused(item->info,
                           Named(item->info) + " takes NAME=VALUE sub-values (offset=-50mV target=1200mV mode=1)");
        Parsed p = ParseValue(checked, o.values[0], o.raw, ctx);
        if (!p.raw) return Refused(item->info, p.error + "; nothing was set");
        if (std::optional<std::string> why = Refusal(checked, *p.raw, ctx))
            return Refused(item->info, *why + "; nothing was set");
        out.value = *p.raw;
        // Extra words follow the value in the buffer, closed by the same end mark as a pair list;
        // a malformed one refuses the whole set.
        for (const std::string& w : o.words) {
            std::optional<uint32_t> word = ParseNumber(w);
            if (!word) return Refused(item->info, "malformed word \"" + w + "\" (0 to 0xFFFFFFFF); nothing was set");
            out.pairs.push_back(*word);
        }
        out.pairs.push_back(ITEM_LIST_END);
    }

    // A core group's value: read and set through its select item.
    if (o.coreGroup && !SelectGroup(items, *item, *o.coreGroup, error)) return Refused(item->info, error);
    // Read again after the group was selected, since the earlier reading may belong to whichever
    // group was selected then.
    const Reading groupBefore = o.coreGroup ? Read(*item) : out.before;
    out.before = groupBefore;
    // Taken just before the set and compared with a second one after it; if either is missing,
    // stored stays false.
    const std::optional<std::string> storedBefore = FirmwareSettingsSnapshot();
    ItemStatus s{};
    s.value = out.value;
    s.operation = (o.apply ? OPERATION_APPLY : 0) | (o.immediate ? OPERATION_IMMEDIATE : 0);
    // A copy goes to the plug-in, so whatever it writes there leaves out.pairs intact for the
    // Holds checks below.
    std::vector<uint32_t> buffer = out.pairs;
    // The size is in bytes: three words make 12.
    s.bufferSize = uint32_t(buffer.size() * 4);
    s.buffer = buffer.data();
    if (o.coreGroup) {
        std::optional<ItemStatus> committed = SetGroupRatio(items, *item, *o.coreGroup, out.value, s.operation, error);
        if (!committed) return Refused(item->info, error);
        s.status = committed->status;
        // Selects the group again, so that the read-back below concerns this group.
        SelectGroup(items, *item, *o.coreGroup, error);
    } else {
        item->callbacks.set(&s);
    }
    out.operation = s.operation;
    out.status = s.status;
    out.readBack = Read(*item);
    const std::optional<std::string> storedAfter = FirmwareSettingsSnapshot();
    out.stored = storedBefore && storedAfter && *storedBefore != *storedAfter;

    // What the next host process reads: a fresh instance of the plug-in.
    std::unique_ptr<FreshPlugin> fresh = FreshPlugin::Load(error);
    if (fresh)
        for (const HostItem& again : fresh->items())
            if (again.info.id == item->info.id) {
                // If the group cannot be selected, board stays empty rather than showing another
                // group's ratio.
                if (o.coreGroup && !SelectGroup(fresh->items(), again, *o.coreGroup, error)) break;
                out.board = Read(again);
            }
    // Without a reading from the fresh instance, the read-back from this process has to decide.
    const Reading& board = out.board ? *out.board : out.readBack;

    const bool setOk = IsOk(s.status);
    // Plain items of kind 0x0D are treated as not readable, so for them neither unchanged nor kept
    // is claimed.
    const bool checkable = KindOf(item->info.id) != 0x0D || out.record;
    out.unchanged = checkable && Holds(groupBefore, out);
    out.kept = checkable && Holds(board, out);
    out.ok = setOk;
    // The first case that fits wins, so the narrower ones stand first. If the board held 1100 and
    // 1200 was set with apply alone, a changed snapshot and a board still at 1100 give "stored",
    // with 1100 named as the value until the next boot.
    if (!setOk) out.where = "the set failed";
    else if (!checkable || !board.ok())
        out.where = std::string(out.stored ? "stored in the firmware's settings (takes effect at the next boot); " : "") +
                    "the item cannot be read back" +
                    (checkable ? " (its get answers " + StatusName(board.status.status) + ")" : "");
    else if (out.unchanged && out.kept) out.where = "unchanged: the board already holds it";
    else if (out.kept && out.stored && o.immediate)
        out.where = "live now, and stored in the firmware's settings for the next boot";
    else if (out.kept && out.stored) out.where = "stored in the firmware's settings (takes effect at the next boot)";
    else if (out.stored)
        out.where = "stored in the firmware's settings (takes effect at the next boot); until then the board runs " +
                    ReadingValueText(item->info, board, ctx);
    else if (out.kept) out.where = "live until the board restarts";
    else if (!o.apply && !o.immediate) out.where = "not stored: add --apply";
    else {
        // The set reported success, yet the value is neither on the board nor in the settings
        // although a lasting or immediate effect was asked for, so ok is withdrawn.
        out.where = "not kept: the board holds " + ReadingValueText(item->info, board, ctx);
        out.ok = false;
    }

    out.oldText = ReadingValueText(item->info, groupBefore, ctx);
    // A record shows its whole state as read back, because the request may have named only some of
    // its sub-values.
    out.newText = out.record ? ReadingValueText(item->info, out.readBack, ctx) : Show(item->info, out.value, ctx).text;
    out.readBackText = ReadingValueText(item->info, out.readBack, ctx);
    if (out.board) out.boardText = ReadingValueText(item->info, *out.board, ctx);
    return out;
}

// The refusal text is not among these fields, so a caller has to look at o.refusal itself. board
// is null when no fresh instance could be read, and pairs appears only for a record.
ordered_json SetOutcomeJson(const SetOutcome& o, const DisplayContext& ctx) {
    ordered_json j{{"id", o.info.id},
                   {"idHex", Hex8(o.info.id)},
                   {"label", o.info.label ? ordered_json(o.info.label) : ordered_json(nullptr)},
                   {"value", o.value},
                   {"operation", o.operation},
                   {"status", o.status},
                   {"statusName", StatusName(o.status)},
                   {"old", ReadingValueJson(o.info, o.before, ctx)},
                   {"readBack", ReadingValueJson(o.info, o.readBack, ctx)},
                   {"board", o.board ? ReadingValueJson(o.info, *o.board, ctx) : ordered_json(nullptr)},
                   {"where", o.where},
                   {"ok", o.ok}};
    if (o.record) j["pairs"] = PairListText(o.pairs);
    return j;
}

}  // namespace torvik
