// The live and the stored value of a setting, and a set that says where its
// value went. One model for every front end over the plug-in: torvik's get,
// list, set, save and load, and the dashboard's settings view and its sets,
// so that they show the same state and make the same checks with the same
// messages.
//
// A setting has up to two values:
//   live    what the hardware runs now: a ratio register, the regulator, a
//           PCH pad, a mailbox setting of the processor;
//   stored  what the firmware's settings (its UEFI variables) hold, which
//           POST programs into the hardware at the next boot (docs/boot.md).
// They differ after a set that reached one of them only: a value stored but
// not yet booted is "pending at the next boot"; a value set live only is
// lost at the next restart.
//
// Which of the two an item's get reports, and where a set puts the value,
// is the item's own (KeepingOf, from a table in setting_state.cpp):
//   Keeping::Stored         the get reports a field of the firmware's
//                           settings (Fast Boot, SpeedStep, the fan modes,
//                           the LED switches); what the hardware runs follows
//                           it at the next boot and no item reads it back:
//                           live is not known.
//   Keeping::Live           the get reads the hardware and the item stores
//                           nothing for the next boot (the ring ratio, the
//                           CPU internal voltages, the VRM rails, the
//                           load-line levels, the package power limit):
//                           stored is not known. The phase control reads
//                           back only what the firmware's settings held when
//                           the plug-in loaded: its sets cannot be checked.
//   Keeping::LiveAndStored  the get reads the hardware; OPERATION_APPLY
//                           stores a field that POST applies (the board
//                           rails, the core and graphics ratios): both are
//                           known, the stored one read from the firmware's
//                           variable store.
//
// Reading the state: the live value is what a get answers in a process that
// made no set (a new host process, or the fresh instance of the plug-in a
// set reads back through); the stored one is the get of a Keeping::Stored
// item in such a process, or the item's field in FirmwareSettings.
//
// Setting (SetSetting): the value is given as a person writes it (units
// first, see ParseValue in display.h; NAME=VALUE sub-values for a record
// item), checked before the plug-in sees it (Refusal), sent with the
// operation bits asked for (--apply: OPERATION_APPLY, --immediate:
// OPERATION_IMMEDIATE), and read back through a fresh instance of the
// plug-in and the variable store. The result's first line says where the
// value is:
//   live (not stored; lost at the next restart)
//   stored (applied at the next boot; the board runs 58x until then)
//   live and stored
//   not kept: the board holds ...
//   sent (...)  for an item that cannot be read back
// and its exit code is 0 only when the value is where the request asked:
// stored with --apply, live with --immediate, somewhere without either.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/torvik/display.h"
#include "tools/torvik/items.h"
#include "tools/torvik/records.h"

namespace torvik {

enum class Keeping { Stored, Live, LiveAndStored };
Keeping KeepingOf(ItemId id);
const char* KeepingName(Keeping keeping);  // "stored", "live", "live and stored"

// A setting's value as a get reports it and a set takes it back: the value,
// or for a record item its (sub-index, value) pairs.
struct SettingValue {
    bool record = false;
    uint32_t value = 0;
    std::vector<std::pair<uint32_t, uint32_t>> sub;
    bool operator==(const SettingValue& o) const { return record ? sub == o.sub : value == o.value; }
    bool operator!=(const SettingValue& o) const { return !(*this == o); }
};

// The value a get reported (record items: the sub-values of its buffer).
SettingValue ValueOf(const HostItem& item, const Reading& r);
// Whether `have` holds what `want` asks: the value, or every sub-value
// `want` names.
bool Holds(const SettingValue& have, const SettingValue& want);
// A value in the item's units ("1.350 V", "Auto", "offset -50 mV, target
// none, mode 0"); record sub-values by the descriptors a get reported.
std::string ValueText(const HostItem& item, const SettingValue& v, const std::optional<std::vector<SubValue>>& described,
                      const DisplayContext& ctx);
// The same as `set` takes it back ("1.350 V", "58x", "Auto", "on",
// "offset=-50mV target=none mode=0"); a value outside the item's range as
// "raw:0x..".
std::string InputText(const HostItem& item, const SettingValue& v, const std::optional<std::vector<SubValue>>& described);

// The firmware's settings: fields of its UEFI variables, read when first
// asked for and kept (one read per field for the object's life).
class FirmwareSettings {
public:
    // Reads a field: (variable name, GUID text, offset, size 1 or 2) ->
    // its value, 0 where the variable does not hold it, nothing when it
    // cannot be read.
    using Reader = std::function<std::optional<uint32_t>(const std::string&, const std::string&, uint32_t, uint32_t)>;
    FirmwareSettings() = default;  // none: every field unknown
    explicit FirmwareSettings(Reader reader) : reader_(std::move(reader)) {}
    // The board's settings, through the firmware's variable mailbox
    // (plugin_host.h, ReadFirmwareVariable).
    static FirmwareSettings Read();
    std::optional<uint32_t> field(const std::string& name, const std::string& guid, uint32_t offset,
                                  uint32_t size) const;

private:
    Reader reader_;
    mutable std::map<std::pair<std::string, uint32_t>, std::optional<uint32_t>> read_;  // (name, offset) -> value
};

struct SettingState {
    Keeping keeping = Keeping::Stored;
    std::optional<SettingValue> live;    // what the hardware runs; none when not known
    std::optional<SettingValue> stored;  // what the next boot applies; none when not known
    // The stored field is 0, "not set": the next boot leaves the hardware at
    // its reset value. `stored` then holds that value where the item's
    // default is it (the board rails), and nothing otherwise.
    bool storedUnset = false;
    std::optional<std::vector<SubValue>> described;  // a record item's sub-value descriptors
    // Both known and different: the stored value takes over at the next boot.
    bool pending() const { return live && stored && *live != *stored; }
};

// The state of `item` from a get of it (`r`, answered by an instance of the
// plug-in that made no set since it loaded) and the firmware's settings.
// `coreGroup`: the core-count group a core ratio item's get was made for.
SettingState StateOf(const HostItem& item, const Reading& r, const FirmwareSettings& firmware,
                     std::optional<uint32_t> coreGroup = std::nullopt);

// Where the value is, as a person reads it: "live and stored", "live 1.200
// V, stored 1.350 V (pending at the next boot)", "stored (the next boot
// applies it)", "live only (not stored; lost at the next restart)".
std::string StateText(const HostItem& item, const SettingState& s, const DisplayContext& ctx);

// The operation bits that bring a setting to `want` everywhere it keeps
// its value: OPERATION_APPLY where the stored value differs (or is not
// known), OPERATION_IMMEDIATE where the live one does. 0: it holds `want`.
uint32_t OperationToReach(const SettingState& now, const SettingValue& want);

// The items as a new host process sees them (a fresh instance of the
// plug-in); null when none could be loaded.
using FreshItems = std::function<std::shared_ptr<const std::vector<HostItem>>()>;

struct SetRequest {
    std::string item;                 // ID or label
    std::vector<std::string> values;  // one value, or NAME=VALUE sub-values of a record item
    bool raw = false;                 // the value is the raw index
    bool apply = false;               // OPERATION_APPLY: store it for the next boot
    bool immediate = false;           // OPERATION_IMMEDIATE: run it now
    std::vector<std::string> words;   // 32-bit words for the host buffer
    std::optional<uint32_t> cores;    // a core ratio item's core-count group 0-7
};

enum class Outcome { Refused, Live, Stored, LiveAndStored, NotKept, Sent, Unknown };
// "refused", "live", "stored", "live and stored", "not kept", "sent", "unknown"
const char* OutcomeName(Outcome outcome);

struct SetResult {
    Outcome outcome = Outcome::Refused;
    int exitCode = 1;  // 0: the value is where the request asked
    // Refused: why nothing was sent. Otherwise the first line of the
    // report: where the value is ("stored (applied at the next boot; the
    // board runs 58x until then)").
    std::string line;
    std::vector<std::string> notes;  // what follows it: a hint, the pairs sent
    const HostItem* item = nullptr;  // in the items SetSetting was given (null when refused before finding one)
    std::string name;                // "DRAM Voltage (0302001B)", "... group 0" with --cores
    SettingValue want;
    uint32_t operation = 0;
    ItemStatus status{};             // what the plug-in's set answered
    SettingState before, after;      // after: read anew (a fresh instance and the variable store)
    std::string beforeText, wantText;  // in units
    bool unchanged = false;          // the board held the value already, where it was asked
};

// Finds, checks, sends and reads back one set over `items` (this process's
// instance of the plug-in); `fresh` reads it back as the next process would.
// `boardAnswers`, when given, is asked after the send: a board that stopped
// answering makes the outcome Unknown (nothing is read back: the plug-in
// would answer from its cache). A front end that keeps the board's history
// records a result whose value went live or stored and was not there
// before (board_records.h, RecordSet).
SetResult SetSetting(const std::vector<HostItem>& items, const SetRequest& request, const FreshItems& fresh,
                     const std::function<bool()>& boardAnswers = {});

// The value a person wrote for `item` (a value in units, or NAME=VALUE
// sub-values against the sub-values `described` reports), checked as a set
// checks it. Nothing, with `error`, when it is not one the item takes.
std::optional<SettingValue> ParseSettingValue(const HostItem& item, const std::vector<std::string>& words, bool raw,
                                              const std::optional<std::vector<SubValue>>& described,
                                              const DisplayContext& ctx, std::string& error);

}  // namespace torvik
