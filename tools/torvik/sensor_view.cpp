/*
 * Classifies monitor items as sensors and turns their raw readings and ranges into numbers and
 * text. SensorKindOf gives the kind, which then selects the scale, the decimals and the unit in
 * the other functions. Readings and range ends go through the same Scaled and SensorNumber, so
 * they are comparable and look alike.
 */
#include "tools/torvik/sensor_view.h"

#include <stdio.h>

#include "tools/torvik/power_view.h"

namespace torvik {

namespace {
constexpr uint8_t kMonitorGroup = 0x06;

// Sensor values are signed for temperatures (tenths of a degree), plain for
// fans (RPM), voltages (mV) and the package power (tenths of a watt).
double Scaled(SensorKind kind, uint32_t raw) {
    // The cast matters for temperatures alone: raw 0xFFFFFFCE is -5.0 degrees, not a number in the
    // hundred millions.
    switch (kind) {
    case SensorKind::Temperature: return int32_t(raw) / 10.0;
    case SensorKind::Voltage: return raw / 1000.0;
    case SensorKind::Power: return raw / 10.0;
    default: return raw;
    }
}
}  // namespace

std::optional<SensorKind> SensorKindOf(const ItemInfo& info) {
    // Asked first, so the package power is recognized without having to meet the group and
    // read-only tests below.
    if (IsPackagePowerMeasurement(info)) return SensorKind::Power;
    if (info.id >> 24 != kMonitorGroup || (info.flags & ITEM_FLAG_READ_ONLY) == 0) return std::nullopt;
    switch ((info.id >> 16) & 0xFF) {
    case 0x02: return SensorKind::Voltage;
    case 0x03: return SensorKind::Temperature;
    case 0x04: return SensorKind::FanSpeed;
    default: return std::nullopt;
    }
}

const char* SensorUnit(SensorKind kind) {
    switch (kind) {
    case SensorKind::Temperature: return "C";
    case SensorKind::FanSpeed: return "RPM";
    case SensorKind::Power: return "W";
    default: return "V";
    }
}

// The literal is split because a hex escape takes every hex digit that follows, and C is one.
const char* SensorUnitText(SensorKind kind) { return kind == SensorKind::Temperature ? "\xC2\xB0" "C" : SensorUnit(kind); }

std::optional<double> SensorValue(SensorKind kind, const ItemStatus& status) {
    // The default flag may accompany a good reading, so it is masked out before the comparison;
    // any other status gives no value.
    if ((status.status & ~STATUS_DEFAULT) != STATUS_OK) return std::nullopt;
    return Scaled(kind, status.value);
}

std::string SensorNumber(SensorKind kind, double value) {
    char text[32];
    switch (kind) {
    case SensorKind::Temperature:
    case SensorKind::Power: snprintf(text, sizeof text, "%.1f", value); break;
    case SensorKind::Voltage: snprintf(text, sizeof text, "%.3f", value); break;
    default: snprintf(text, sizeof text, "%.0f", value); break;
    }
    return text;
}

std::string SensorText(SensorKind kind, const ItemStatus& status) {
    std::optional<double> v = SensorValue(kind, status);
    if (!v) return "unavailable";
    return SensorNumber(kind, *v) + " " + SensorUnitText(kind);
}

SensorRange SensorRangeOf(SensorKind kind, const ItemInfo& info) {
    // The measured power counts 0.1 W steps from 0: its range is its count.
    if (kind == SensorKind::Power) return {0.0, Scaled(kind, info.count == 0 ? 0 : info.count - 1)};
    const uint32_t first = info.minimum & 0x00FFFFFF;
    // A count of 0 gives a range of one point and keeps count - 1 from wrapping. For a temperature
    // with minimum 350, step 10 and count 71, the last raw value is 1050, shown as 35.0..105.0.
    const uint32_t last = info.count == 0 ? first : first + info.step * (info.count - 1);
    return {Scaled(kind, first), Scaled(kind, last)};
}

std::string SensorRangeText(SensorKind kind, const ItemInfo& info) {
    SensorRange r = SensorRangeOf(kind, info);
    return SensorNumber(kind, r.first) + ".." + SensorNumber(kind, r.last) + " " + SensorUnitText(kind);
}

}  // namespace torvik
