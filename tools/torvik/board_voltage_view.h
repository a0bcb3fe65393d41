// Board voltage and power-delivery items as a person reads them: a board
// voltage's value is an index into its range, shown in volts; a
// power-delivery value is an option index, shown by its label.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>

#include "plugin/framework/item_records.h"

namespace torvik {

// Volts for a settable voltage item (kind 0x02, not a read-only sensor):
// index 0 is the signed 24-bit first value of `minimum`, each index adds
// `step`, and `minimum`'s top byte scales the result by 10^code mV (code 0
// is millivolts, -2 is units of 10 uV). Nothing for other items or for a
// value outside the range.
std::optional<double> BoardVolts(const ItemInfo& info, uint32_t value);
// "1.20000 V", with as many decimals as the unit has.
std::optional<std::string> BoardVoltageText(const ItemInfo& info, uint32_t value);

// The option label of a power-delivery item's value (group 0x0E), if it
// has one.
std::optional<std::string> PowerDeliveryOption(const ItemInfo& info, uint32_t value);

}  // namespace torvik
