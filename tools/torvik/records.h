// Record items (kind 0x0D) whose buffer is a block of sub-values, as a
// person reads and writes them. A get fills the host buffer with 7-word
// records (sub-index, current value, flags, default, minimum, step, count)
// ended by 0xFFFFFFFF; the current value is an index into minimum +
// step * index, minimum being a 24-bit two's complement number. A set takes
// (sub-index, value) pairs ended by 0xFFFFFFFF.
//
// The voltage records ("... Voltage", Form::Record) name their sub-values
// offset (mV, signed), target (mV; index 0 is "no target") and mode.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interfaces/item_records.h"

namespace torvik {

struct SubValue {
    uint32_t subIndex;
    uint32_t current;  // an index; negative values travel as two's complement
    uint32_t flags;
    uint32_t defaultValue;
    int32_t minimum;   // sign-extended from 24 bits
    uint32_t step;
    uint32_t count;
};

// The sub-values of a get's buffer; nothing when the words are not such a block.
std::optional<std::vector<SubValue>> ParseSubValues(const std::vector<uint32_t>& words);

// An index in the sub-value's unit: minimum + step * index (index signed).
int64_t SubValueAmount(const SubValue& v, uint32_t index);

// Whether the item's buffer holds named voltage sub-values.
bool IsVoltageRecordItem(const ItemInfo& info);
// "offset", "target", "mode", or nothing for another sub-index.
const char* SubValueName(uint32_t subIndex);
// "-50 mV", "+50 mV", "1200 mV", "none", "1".
std::string SubValueText(const SubValue& v, uint32_t index);

// Whether the processor's current setting lies in the range the item
// publishes (a set of it would be refused), and the current setting in its
// unit, "3999 mV (outside the range)" when it does not.
bool SubValueInRange(const SubValue& v);
std::string SubValueShown(const SubValue& v);

// "offset -50 mV, target 1200 mV, mode 1" for a voltage record item.
std::optional<std::string> RecordText(const ItemInfo& info, const std::vector<uint32_t>& words);
// The same as JSON: one object per sub-value with its raw fields, amount and display.
std::optional<nlohmann::ordered_json> RecordJson(const ItemInfo& info, const std::vector<uint32_t>& words);

// What a sub-value accepts: an index into its range, where an offset (a
// signed quantity whose index may travel negative) reaches as far below zero
// as its range reaches above. Nothing when `index` is accepted.
std::optional<std::string> SubValueRefusal(const SubValue& v, uint32_t index);

// What the sub-value accepts: "-999..+999 mV", "none, 251..1920 mV", "0..1".
std::string SubValueRangeText(const SubValue& v);

// NAME=VALUE.
bool IsAssignment(const std::string& word);
// The pair list for assignments such as offset=-50mV target=1.2V mode=1
// (a number without a unit is in mV; target=none or target=0 for no
// target), from the sub-values a get reported, each checked against its
// range. Empty with `error` set on an unknown name, a malformed number, a
// value between two steps or outside the range.
std::optional<std::vector<uint32_t>> PairsFromAssignments(const std::vector<SubValue>& subValues,
                                                          const std::vector<std::string>& assignments,
                                                          std::string& error);

// "0:949 2:1" for a pair list.
std::string PairListText(const std::vector<uint32_t>& pairs);

}  // namespace torvik
