// torvik's reading of the hardware-monitor sensors: units and decimals, the
// item's range, and a failed get shown as unavailable rather than 0.
#include <gtest/gtest.h>

#include "tools/torvik/sensor_view.h"

namespace {

using torvik::SensorKind;
using torvik::SensorKindOf;
using torvik::SensorRangeText;
using torvik::SensorText;

// Builds item statuses and descriptors by hand and compares the kinds and strings derived from
// them, so no plug-in or board takes part. Got makes the statuses for a table that one
// parameterized test runs; two plain tests cover which descriptors count as sensors and how a
// range is written. The cases share no state.
ItemStatus Got(uint32_t value, int32_t status = STATUS_OK) {
    ItemStatus s{};
    s.status = status;
    s.value = value;
    return s;
}

struct TextCase {
    const char* what;
    SensorKind kind;
    ItemStatus status;
    const char* text;
};

class SensorReading : public ::testing::TestWithParam<TextCase> {};

TEST_P(SensorReading, ShowsTheUnitWithItsDecimals) {
    const TextCase& c = GetParam();
    EXPECT_EQ(SensorText(c.kind, c.status), c.text) << c.what;
}

// Temperatures count tenths and voltages thousandths: 450 is 45.0, 852 is 0.852. The raw word is
// read as signed for temperatures, so uint32_t(-55) gives -5.5. The literals are split before "C"
// because a hex escape would take that letter as one more digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorReading,
    ::testing::Values(TextCase{"45.0 C", SensorKind::Temperature, Got(450), "45.0 \xC2\xB0" "C"},
                      TextCase{"below zero", SensorKind::Temperature, Got(uint32_t(-55)), "-5.5 \xC2\xB0" "C"},
                      TextCase{"the monitor's fault code", SensorKind::Temperature, Got(uint32_t(-3000)),
                               "-300.0 \xC2\xB0" "C"},
                      TextCase{"fan", SensorKind::FanSpeed, Got(1500), "1500 RPM"},
                      TextCase{"stopped fan", SensorKind::FanSpeed, Got(0), "0 RPM"},
                      TextCase{"+12V", SensorKind::Voltage, Got(12096), "12.096 V"},
                      TextCase{"VCORE", SensorKind::Voltage, Got(852), "0.852 V"},
                      TextCase{"with the default bit", SensorKind::Voltage, Got(1200, STATUS_OK | STATUS_DEFAULT),
                               "1.200 V"},
                      TextCase{"lock not obtained", SensorKind::Temperature, Got(0, STATUS_FAILED), "unavailable"},
                      TextCase{"no reading, not 0 RPM", SensorKind::FanSpeed, Got(0, STATUS_FAILED), "unavailable"},
                      TextCase{"unsupported", SensorKind::Voltage, Got(0, STATUS_UNSUPPORTED), "unavailable"}));

TEST(SensorView, OnlyReadOnlyMonitorItemsAreSensors) {
    EXPECT_EQ(SensorKindOf({.id = 0x06030012, .flags = ITEM_FLAG_READ_ONLY}), SensorKind::Temperature);
    // The disabled flag does not stop an item from being a sensor; a missing read-only flag does,
    // as the last case shows with the temperature's own ID.
    EXPECT_EQ(SensorKindOf({.id = 0x06040051, .flags = ITEM_FLAG_READ_ONLY | ITEM_FLAG_DISABLED}),
              SensorKind::FanSpeed);
    EXPECT_EQ(SensorKindOf({.id = 0x06020080, .flags = ITEM_FLAG_READ_ONLY}), SensorKind::Voltage);
    EXPECT_FALSE(SensorKindOf({.id = 0x060600A0, .flags = ITEM_FLAG_DISABLED}));      // group header
    EXPECT_FALSE(SensorKindOf({.id = 0x0302001B}));                                    // a voltage setting
    EXPECT_FALSE(SensorKindOf({.id = 0x04070010, .flags = ITEM_FLAG_READ_ONLY}));     // elsewhere
    EXPECT_FALSE(SensorKindOf({.id = 0x06030012}));                                    // not read-only
}

TEST(SensorView, RangeComesFromTheItemsRangeFields) {
    // The upper end is the minimum plus count - 1 steps: 350 + 650 = 1000 tenths, shown as 100.0.
    EXPECT_EQ(SensorRangeText(SensorKind::Temperature, {.minimum = 350, .step = 1, .count = 651}),
              "35.0..100.0 \xC2\xB0" "C");
    EXPECT_EQ(SensorRangeText(SensorKind::FanSpeed, {.minimum = 600, .step = 1, .count = 7001}), "600..7600 RPM");
    EXPECT_EQ(SensorRangeText(SensorKind::Voltage, {.minimum = 10800, .step = 1, .count = 2401}),
              "10.800..13.200 V");
    // With a count of 0, count - 1 would wrap in unsigned arithmetic; the range must collapse to
    // its minimum instead.
    EXPECT_EQ(SensorRangeText(SensorKind::Voltage, {.minimum = 0, .step = 1, .count = 0}), "0.000..0.000 V");
}

}  // namespace
