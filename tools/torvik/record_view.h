// Record items (kind 0x0D) whose buffer is a block of sub-values, as a
// person reads and writes them. A get fills the host buffer with 7-word
// records (sub-index, current value, flags, default, minimum, step, count)
// ended by 0xFFFFFFFF; the current value is an index into minimum +
// step * index, minimum being a 24-bit two's complement number. A set takes
// (sub-index, value) pairs ended by 0xFFFFFFFF.
//
// The CPU internal voltages (0x030D....) name their sub-values offset (mV),
// target (mV; index 0 is "no target") and mode.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/framework/item_records.h"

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

// "offset -50 mV, target 1200 mV, mode 1" for a voltage record item.
std::optional<std::string> RecordText(const ItemInfo& info, const std::vector<uint32_t>& words);
// The same as JSON: one object per sub-value with its raw fields and amount.
std::optional<nlohmann::ordered_json> RecordJson(const ItemInfo& info, const std::vector<uint32_t>& words);

// NAME=VALUE.
bool IsAssignment(const std::string& word);
// The pair list for assignments such as offset=-50 target=1200 mode=1 (mV;
// target=none or target=0 for no target), from the sub-values a get
// reported. The plug-in decides what lies in range; this only turns units
// into indices. Empty with `error` set on an unknown name, a malformed
// number or a value between two steps.
std::optional<std::vector<uint32_t>> PairsFromAssignments(const std::vector<SubValue>& subValues,
                                                          const std::vector<std::string>& assignments,
                                                          std::string& error);

// "0:949 2:1" for a pair list.
std::string PairListText(const std::vector<uint32_t>& pairs);

}  // namespace torvik
