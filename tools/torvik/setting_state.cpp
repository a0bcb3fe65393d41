#include "tools/torvik/setting_state.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "tools/torvik/plugin_host.h"
#include "tools/torvik/ratio_groups.h"

namespace torvik {

namespace {

constexpr const char* kOcmr = "VARSTORE_OCMR_SETTINGS_NAME";
constexpr const char* kOcmrGuid = "A3A3B874-7636-4182-BA1E-F52C584494E3";

// Items whose get reads the hardware and whose sets store nothing the next
// boot applies. `readsBack` false: the get reports what the firmware's
// settings held when the plug-in loaded, never what a set sent.
struct LiveItem {
    ItemId id;
    bool readsBack;
};
constexpr LiveItem kLiveItems[] = {
    {0x030600FD, true},   // "CPU Cache Ratio": MSR 0x620 and the ring domain's ratio
    {0x03060F0A, true},   // "AVX Offset": the processor's AVX ratio offset
    {0x030D0012, true},   // "Global Core SVID Voltage": the overclocking mailbox's domain settings
    {0x030D0022, true},   // "CPU System Agent Voltage"
    {0x030D0026, true},   // "CPU L2 Voltage"
    {0x030D0028, true},   // "Cache SVID Voltage"
    {0x03020027, true},   // "Actual VRM Core Voltage": the regulator's VID or offset registers
    {0x03020061, true},   // "CPU Graphics Voltage"
    {0x0E080020, true},   // "CPU Load-line Calibration": regulator registers 0x0D, 0x0E
    {0x0E08002A, true},   // "CPU Graphics Load-line Calibration": register 0x2E
    {0x0E080026, false},  // "CPU Power Phase Control": the regulator's phase registers
    {0x0B060081, true},   // "PPT Limit[W]": MSR 0x610
};

// Items whose get reads the hardware and whose OPERATION_APPLY stores a
// field of the OCMR settings that POST programs (docs/boot.md). The field
// holds index + bias (the ratios: the ratio itself, bias = the range's
// first ratio); 0 is "not set", after which the hardware keeps its reset
// value: the item's default for the board rails, something the host cannot
// know for the others.
struct StoredField {
    ItemId id;
    uint32_t offset;
    uint8_t size;
    bool ratioBias;    // bias = the first value of the range; else 1
    bool unsetIsDefault;
    int32_t controlOffset = -1;  // a byte that must read 2 for the fields to be in force
    bool perCoreGroup = false;   // one byte per core-count group from `offset`
};
constexpr StoredField kStoredFields[] = {
    {0x0302001B, 402, 2, false, true},  // "DRAM Voltage": rail controller register 0x03
    {0x03020034, 382, 2, false, true},  // "CPU Input Voltage": register 0x01
    {0x03020036, 394, 2, false, true},  // "PLL Termination Voltage": register 0x02
    {0x03020035, 392, 2, false, true},  // "CPU 1.8V Small Rail": PCH pad 0x08000014
    {0x03020037, 521, 2, false, true},  // "PCH Core Voltage": pad 0x08000013
    {0x03020038, 519, 2, false, true},  // "PCH 1.05V Primary Voltage": pad 0x08000015
    {0x03020039, 523, 2, false, true},  // "PCH 1.8V Primary Voltage": pad 0x08110015
    {0x03010060, 52, 1, true, false},   // "CPU Graphics Frequency": the graphics ratio
    {0x03060013, 55, 1, true, false, 54, true},  // "Performance Core Ratio": MSR 0x1AD byte g
    {0x03060015, 73, 1, true, false, 72, true},  // "Efficient Core Ratio": MSR 0x650 byte g
};
constexpr uint8_t kRatioControlInForce = 2;

const LiveItem* LiveItemOf(ItemId id) {
    for (const LiveItem& l : kLiveItems)
        if (l.id == id) return &l;
    return nullptr;
}

const StoredField* StoredFieldOf(ItemId id) {
    for (const StoredField& f : kStoredFields)
        if (f.id == id) return &f;
    return nullptr;
}

bool ReadsBack(ItemId id) {
    const LiveItem* l = LiveItemOf(id);
    return l == nullptr || l->readsBack;
}

// The value a stored field stands for, as the item's index.
struct StoredRead {
    std::optional<SettingValue> value;
    bool unset = false;
};
StoredRead ReadStoredField(const HostItem& item, const StoredField& f, const FirmwareSettings& firmware,
                           std::optional<uint32_t> coreGroup) {
    StoredRead r;
    if (f.perCoreGroup && !coreGroup) return r;  // a value per group: none for the item as a whole
    const uint32_t offset = f.offset + (f.perCoreGroup ? *coreGroup : 0);
    std::optional<uint32_t> raw = firmware.field(kOcmr, kOcmrGuid, offset, f.size);
    if (!raw) return r;
    if (f.controlOffset >= 0) {
        std::optional<uint32_t> control = firmware.field(kOcmr, kOcmrGuid, uint32_t(f.controlOffset), 1);
        if (control && *control != kRatioControlInForce) raw = 0;  // the processor's own limits
    }
    if (*raw == 0) {
        r.unset = true;
        if (f.unsetIsDefault) r.value = SettingValue{false, item.info.defaultValue, {}};
        return r;
    }
    const int64_t bias = f.ratioBias ? Decode(item.info).first : 1;
    r.value = SettingValue{false, uint32_t(int64_t(*raw) - bias), {}};
    return r;
}

const SubValue* Described(const std::optional<std::vector<SubValue>>& described, uint32_t subIndex) {
    if (described)
        for (const SubValue& c : *described)
            if (c.subIndex == subIndex) return &c;
    return nullptr;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : separator) + p;
    return text;
}

}  // namespace

Keeping KeepingOf(ItemId id) {
    if (LiveItemOf(id)) return Keeping::Live;
    if (StoredFieldOf(id)) return Keeping::LiveAndStored;
    return Keeping::Stored;
}

const char* KeepingName(Keeping keeping) {
    switch (keeping) {
        case Keeping::Stored: return "stored";
        case Keeping::Live: return "live";
        case Keeping::LiveAndStored: return "live and stored";
    }
    return "?";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Refused: return "refused";
        case Outcome::Live: return "live";
        case Outcome::Stored: return "stored";
        case Outcome::LiveAndStored: return "live and stored";
        case Outcome::NotKept: return "not kept";
        case Outcome::Sent: return "sent";
        case Outcome::Unknown: return "unknown";
    }
    return "?";
}

SettingValue ValueOf(const HostItem& item, const Reading& r) {
    SettingValue v;
    v.value = r.status.value;
    if (KindOf(item.info.id) != 0x0D) return v;
    if (std::optional<std::vector<SubValue>> subs = ParseSubValues(r.words)) {
        v.record = true;
        for (const SubValue& s : *subs) v.sub.emplace_back(s.subIndex, s.current);
    }
    return v;
}

bool Holds(const SettingValue& have, const SettingValue& want) {
    if (!want.record) return !have.record && have.value == want.value;
    for (auto [index, value] : want.sub) {
        bool found = false;
        for (auto [i, v] : have.sub)
            if (i == index) found = v == value;
        if (!found) return false;
    }
    return true;
}

std::string ValueText(const HostItem& item, const SettingValue& v, const std::optional<std::vector<SubValue>>& described,
                      const DisplayContext& ctx) {
    if (!v.record) return Show(item.info, v.value, ctx).text;
    std::string text;
    for (auto [index, value] : v.sub) {
        const SubValue* d = Described(described, index);
        const char* name = SubValueName(index);
        if (!text.empty()) text += ", ";
        // A sub-value outside the published range is marked so.
        SubValue shown = d ? *d : SubValue{};
        shown.current = value;
        text += (name ? std::string(name) : "sub " + std::to_string(index)) + " " +
                (d ? SubValueShown(shown) : "raw " + Hex(value));
    }
    return text;
}

std::string InputText(const HostItem& item, const SettingValue& v, const std::optional<std::vector<SubValue>>& described) {
    if (v.record) {
        std::vector<std::string> words;
        for (auto [index, value] : v.sub) {
            const SubValue* d = Described(described, index);
            const char* name = SubValueName(index);
            if (name == nullptr || d == nullptr) return "";  // no words a person writes for it
            std::string text = SubValueText(*d, value);
            text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
            words.push_back(std::string(name) + "=" + text);
        }
        return Join(words, " ");
    }
    const Shown shown = Show(item.info, v.value);
    if (!shown.inRange) return "raw:" + Hex(v.value);
    const Decoding d = Decode(item.info);
    if ((d.form == Form::Range || d.form == Form::Reading) && shown.value) return AmountText(d, *shown.value);
    return shown.text;
}

FirmwareSettings FirmwareSettings::Read() { return FirmwareSettings(ReadFirmwareVariable); }

std::optional<uint32_t> FirmwareSettings::field(const std::string& name, const std::string& guid, uint32_t offset,
                                                uint32_t size) const {
    if (!reader_) return std::nullopt;
    auto key = std::make_pair(name, offset);
    auto it = read_.find(key);
    if (it == read_.end()) it = read_.emplace(key, reader_(name, guid, offset, size)).first;
    return it->second;
}

SettingState StateOf(const HostItem& item, const Reading& r, const FirmwareSettings& firmware,
                     std::optional<uint32_t> coreGroup) {
    SettingState s;
    s.keeping = KeepingOf(item.info.id);
    if (KindOf(item.info.id) == 0x0D) s.described = ParseSubValues(r.words);
    const bool answered = r.ok() && !r.echoed && (KindOf(item.info.id) != 0x0D || s.described);
    std::optional<SettingValue> got;
    if (answered) got = ValueOf(item, r);
    switch (s.keeping) {
        case Keeping::Stored:
            s.stored = got;
            break;
        case Keeping::Live:
            if (ReadsBack(item.info.id)) s.live = got;
            break;
        case Keeping::LiveAndStored: {
            s.live = got;
            StoredRead stored = ReadStoredField(item, *StoredFieldOf(item.info.id), firmware, coreGroup);
            s.stored = stored.value;
            s.storedUnset = stored.unset;
            break;
        }
    }
    return s;
}

std::string StateText(const HostItem& item, const SettingState& s, const DisplayContext& ctx) {
    auto text = [&](const SettingValue& v) { return ValueText(item, v, s.described, ctx); };
    switch (s.keeping) {
        case Keeping::Stored:
            return s.stored ? "stored (the next boot applies it)" : "unknown (the item reports no value)";
        case Keeping::Live:
            return s.live ? "live only (not stored; lost at the next restart)"
                          : "live only, and the item cannot read it back";
        case Keeping::LiveAndStored: break;
    }
    if (!s.live) return "unknown (the item reports no value)";
    if (s.pending()) return "live " + text(*s.live) + ", stored " + text(*s.stored) + " (pending at the next boot)";
    if (s.stored) return s.storedUnset ? "live and stored (not set: the rail's default)" : "live and stored";
    if (s.storedUnset) return "live; stored: not set (the next boot leaves the hardware's reset value)";
    return "live (stored per core-count group: --cores 0-7)";
}

uint32_t OperationToReach(const SettingState& now, const SettingValue& want) {
    uint32_t operation = 0;
    if (now.keeping != Keeping::Live && (!now.stored || now.storedUnset || !Holds(*now.stored, want)))
        operation |= OPERATION_APPLY;
    if (now.keeping != Keeping::Stored && (!now.live || !Holds(*now.live, want))) operation |= OPERATION_IMMEDIATE;
    return operation;
}

std::optional<SettingValue> ParseSettingValue(const HostItem& item, const std::vector<std::string>& words, bool raw,
                                              const std::optional<std::vector<SubValue>>& described,
                                              const DisplayContext& ctx, std::string& error) {
    SettingValue v;
    if (words.empty()) {
        error = "no value";
        return std::nullopt;
    }
    if (IsAssignment(words[0])) {
        if (!IsVoltageRecordItem(item.info) || !described) {
            error = Named(item.info) + " has no named sub-values";
            return std::nullopt;
        }
        std::optional<std::vector<uint32_t>> pairs = PairsFromAssignments(*described, words, error);
        if (!pairs) {
            error = Named(item.info) + ": " + error;
            return std::nullopt;
        }
        v.record = true;
        for (size_t k = 0; k + 1 < pairs->size(); k += 2) v.sub.emplace_back((*pairs)[k], (*pairs)[k + 1]);
        return v;
    }
    if (words.size() != 1) {
        error = "one value, or NAME=VALUE sub-values";
        return std::nullopt;
    }
    if (IsVoltageRecordItem(item.info)) {
        error = Named(item.info) + " takes NAME=VALUE sub-values (offset=-50mV target=1200mV mode=1)";
        return std::nullopt;
    }
    Parsed p = ParseValue(item.info, words[0], raw, ctx);
    if (!p.raw) {
        error = p.error;
        return std::nullopt;
    }
    if (std::optional<std::string> why = Refusal(item.info, *p.raw, ctx)) {
        error = *why;
        return std::nullopt;
    }
    v.value = *p.raw;
    return v;
}

SetResult SetSetting(const std::vector<HostItem>& items, const SetRequest& request, const FreshItems& fresh,
                     const std::function<bool()>& boardAnswers) {
    SetResult result;
    auto refuse = [&result](const std::string& why) {
        result.outcome = Outcome::Refused;
        result.exitCode = 1;
        result.line = why;
        return result;
    };
    std::string error;
    // A label a setting shares with a sensor ("DRAM Voltage") names the setting.
    std::vector<HostItem> settable;
    for (const HostItem& i : items)
        if (!SetRefusal(i.info) || GroupSelectOf(i.info.id) != 0) settable.push_back(i);
    const HostItem* found = FindItem(settable, request.item, error);
    if (found != nullptr) {
        for (const HostItem& i : items)
            if (i.info.id == found->info.id) found = &i;
    } else {
        found = FindItem(items, request.item, error);
    }
    if (found == nullptr) return refuse(error);
    const HostItem& item = *found;
    result.item = &item;
    result.name = Named(item.info) + (request.cores ? " group " + std::to_string(*request.cores) : "");
    const DisplayContext ctx = ContextFor(items);

    // The core ratio items carry the disabled flag from their descriptor on
    // every board; their group protocol is how a host sets them.
    ItemInfo checked = item.info;
    const bool grouped = GroupSelectOf(item.info.id) != 0;
    if (request.cores && !grouped) return refuse(Named(item.info) + " has no core groups; --cores is for the core ratios");
    if (grouped && !request.cores)
        return refuse(Named(item.info) + " is set one core-count group at a time: add --cores G (0-7); nothing was set");
    if (grouped) checked.flags &= ~ITEM_FLAG_DISABLED;
    if (std::optional<std::string> why = SetRefusal(checked)) return refuse(*why + "; nothing was set");
    const HostItem checkedItem{item.callbacks, checked};

    if (request.cores && !SelectGroup(items, item, *request.cores, error)) return refuse(error);
    const Reading before = Read(item);
    const FirmwareSettings firmwareBefore = FirmwareSettings::Read();
    result.before = StateOf(item, before, firmwareBefore, request.cores);

    // What to send, checked as load checks it, before the plug-in sees it.
    std::optional<SettingValue> want =
        ParseSettingValue(checkedItem, request.values, request.raw, result.before.described, ctx, error);
    if (!want) return refuse(error + "; nothing was set");
    result.want = *want;
    std::vector<uint32_t> buffer;
    if (want->record) {
        for (auto [index, value] : want->sub) buffer.insert(buffer.end(), {index, value});
    } else {
        for (const std::string& w : request.words) {
            std::optional<uint32_t> word = ParseNumber(w);
            if (!word) return refuse("malformed word \"" + w + "\" (0 to 0xFFFFFFFF); nothing was set");
            buffer.push_back(*word);
        }
    }
    buffer.push_back(ITEM_LIST_END);
    const SettingValue beforeValue = ValueOf(item, before);
    result.beforeText = before.ok() ? ValueText(item, beforeValue, result.before.described, ctx)
                                    : "unavailable (" + StatusName(before.status.status) + ")";
    result.wantText = ValueText(item, *want, result.before.described, ctx);

    result.operation = (request.apply ? OPERATION_APPLY : 0) | (request.immediate ? OPERATION_IMMEDIATE : 0);
    ItemStatus s{};
    s.value = want->record ? 0 : want->value;
    s.operation = result.operation;
    s.bufferSize = uint32_t(buffer.size() * 4);
    s.buffer = buffer.data();
    if (request.cores) {
        std::optional<ItemStatus> committed =
            SetGroupRatio(items, item, *request.cores, want->value, result.operation, error);
        if (!committed) return refuse(error);
        s.status = committed->status;
    } else {
        item.callbacks.set(&s);
    }
    s.buffer = nullptr;
    result.status = s;
    // A board that stopped answering during the set, or during its read-back,
    // leaves nothing read from it: what a failed read gives is no value of
    // the board's.
    const auto boardStopped = [&] {
        if (!boardAnswers || boardAnswers()) return false;
        result.outcome = Outcome::Unknown;
        result.exitCode = 1;
        result.after = SettingState{};
        result.after.keeping = result.before.keeping;
        result.line = "the board stopped answering during the set: whether it took the value is unknown";
        return true;
    };
    if (boardStopped()) return result;

    // Read back as the next host process reads: a fresh instance of the
    // plug-in, and the variable store.
    std::shared_ptr<const std::vector<HostItem>> again = fresh ? fresh() : nullptr;
    const HostItem* anew = nullptr;
    if (again)
        for (const HostItem& i : *again)
            if (i.info.id == item.info.id) anew = &i;
    if (anew && request.cores && !SelectGroup(*again, *anew, *request.cores, error)) anew = nullptr;
    if (!anew && request.cores) SelectGroup(items, item, *request.cores, error);
    const Reading after = Read(anew ? *anew : item);
    result.after = StateOf(anew ? *anew : item, after, FirmwareSettings::Read(), request.cores);
    if (boardStopped()) return result;
    if (!result.after.described) result.after.described = result.before.described;

    auto text = [&](const SettingValue& v) { return ValueText(item, v, result.after.described, ctx); };
    const bool live = result.after.live && Holds(*result.after.live, *want);
    const bool stored = result.after.stored && !result.after.storedUnset && Holds(*result.after.stored, *want);
    // An item whose get answers no value (UNSUPPORTED), before the set and
    // after it, has nothing to check the set by.
    const bool answers = before.ok() || after.ok();
    const bool checkable = ReadsBack(item.info.id) && answers && (KindOf(item.info.id) != 0x0D || want->record);
    result.unchanged = (!result.before.live || Holds(*result.before.live, *want)) &&
                       (!result.before.stored || result.before.storedUnset || Holds(*result.before.stored, *want)) &&
                       (result.before.live || result.before.stored) && checkable;
    std::string holds;
    if (result.after.live) holds = text(*result.after.live);
    if (result.after.stored && (!result.after.live || result.after.pending()))
        holds += (holds.empty() ? "" : ", stored ") + text(*result.after.stored);
    if (holds.empty()) holds = after.ok() ? "a value it does not report" : "nothing it reports (" + StatusName(after.status.status) + ")";

    if (!IsOk(s.status)) {
        result.outcome = Outcome::NotKept;
        result.line = "not kept: the plug-in answered " + StatusName(s.status) + "; the board holds " + holds;
    } else if (!checkable) {
        result.outcome = Outcome::Sent;
        result.line = ReadsBack(item.info.id) ? "sent (the item reports no value to check it by)"
                                              : "sent (not stored; the item reads back only what the firmware's "
                                                "settings held when it loaded)";
    } else if (live && stored) {
        result.outcome = Outcome::LiveAndStored;
        result.line = "live and stored";
    } else if (live) {
        result.outcome = Outcome::Live;
        result.line = "live (not stored; lost at the next restart)";
    } else if (stored) {
        result.outcome = Outcome::Stored;
        result.line = result.after.live ? "stored (applied at the next boot; the board runs " + text(*result.after.live) +
                                              " until then)"
                                        : "stored (applied at the next boot)";
    } else {
        result.outcome = Outcome::NotKept;
        result.line = "not kept: the board holds " + holds;
        std::vector<std::string> would;
        if (!request.immediate && result.after.keeping != Keeping::Stored) would.push_back("--immediate to run it now");
        if (!request.apply && result.after.keeping != Keeping::Live) would.push_back("--apply to store it for the next boot");
        if (!would.empty()) result.notes.push_back("add " + Join(would, ", or "));
    }
    if (want->record) {
        std::vector<uint32_t> pairs;
        for (auto [index, value] : want->sub) pairs.insert(pairs.end(), {index, value});
        pairs.push_back(ITEM_LIST_END);
        result.notes.push_back("pairs " + PairListText(pairs) + " (sub-index:index) went to the plug-in");
    }
    const bool somewhere = result.outcome != Outcome::NotKept;
    const bool asked = (!request.apply || stored || result.outcome == Outcome::Sent) &&
                       (!request.immediate || live || result.outcome == Outcome::Sent);
    result.exitCode = somewhere && asked ? 0 : 1;
    if (somewhere && request.apply && !stored && result.after.keeping == Keeping::Live)
        result.notes.push_back(Named(item.info) + " keeps nothing in the firmware's settings (--apply)");
    if (somewhere && request.immediate && !live && result.after.keeping == Keeping::Stored)
        result.notes.push_back(Named(item.info) + " changes the hardware only at the next boot (--immediate)");
    return result;
}

}  // namespace torvik
