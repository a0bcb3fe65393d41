/*
 * Recognises the two package power items by ID and turns their raw values into watts, as a number
 * or as text; other items yield nothing, so callers can try any item.
 */
#include "tools/torvik/power_view.h"

#include <stdio.h>

namespace torvik {

namespace {
constexpr ItemId kPptLimit = 0x0B060081;
constexpr ItemId kPptValue = 0x0B060082;
}  // namespace

bool IsPackagePowerMeasurement(const ItemInfo& info) { return info.id == kPptValue; }

std::optional<double> PackageWatts(const ItemInfo& info, uint32_t value) {
    if (info.id == kPptValue) return value / 10.0;
    if (info.id == kPptLimit) return double(value);
    return std::nullopt;
}

std::optional<std::string> PackagePowerText(const ItemInfo& info, uint32_t value) {
    char text[32];
    // Integer arithmetic keeps the tenth exact: 505 prints as "50.5 W".
    if (info.id == kPptValue) snprintf(text, sizeof text, "%u.%u W", value / 10, value % 10);
    else if (info.id == kPptLimit) snprintf(text, sizeof text, "%u W", value);
    else return std::nullopt;
    return std::string(text);
}

}  // namespace torvik
