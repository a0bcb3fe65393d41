// Hardware-monitor sensors as a person reads them: temperatures in degrees
// Celsius with one decimal, fan speeds in RPM, voltages in volts with three
// decimals, each with its item's range. A reading the item could not take
// (any status but OK) is "unavailable", never a number.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>

#include "plugin/framework/item_records.h"

namespace torvik {

enum class SensorKind { Temperature, FanSpeed, Voltage, Power };

// The read-only group 0x06 items of kinds 0x03, 0x04 and 0x02, and the
// measured package power ("PPT Value[W]", tenths of a watt).
std::optional<SensorKind> SensorKindOf(const ItemInfo& info);

// "C", "RPM", "V", "W": for column headers and logs.
const char* SensorUnit(SensorKind kind);
// The unit as shown in the table ("°C" for temperatures).
const char* SensorUnitText(SensorKind kind);

// The reading in its unit (tenths of a degree, RPM, mV scaled), or nothing
// when the get did not succeed.
std::optional<double> SensorValue(SensorKind kind, const ItemStatus& status);
// The number alone with the kind's decimals: "45.0", "1500", "12.096".
std::string SensorNumber(SensorKind kind, double value);
// "45.0 °C", "1500 RPM", "12.096 V", "65.0 W" or "unavailable".
std::string SensorText(SensorKind kind, const ItemStatus& status);

// The item's range in the unit: first value, last value.
struct SensorRange {
    double first, last;
};
SensorRange SensorRangeOf(SensorKind kind, const ItemInfo& info);
// "35.0..105.0 °C".
std::string SensorRangeText(SensorKind kind, const ItemInfo& info);

}  // namespace torvik
