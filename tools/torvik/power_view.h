// The package power items in the host's units: "PPT Value[W]" reports
// tenths of a watt, "PPT Limit[W]" whole watts.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>

#include "plugin/framework/item_records.h"

namespace torvik {

// "PPT Value[W]", the package power measured from the energy counter.
bool IsPackagePowerMeasurement(const ItemInfo& info);

// Watts for a package power item's value, nothing for other items.
std::optional<double> PackageWatts(const ItemInfo& info, uint32_t value);

// "50.0 W" (tenths for the measured power, whole watts for the limit).
std::optional<std::string> PackagePowerText(const ItemInfo& info, uint32_t value);

}  // namespace torvik
