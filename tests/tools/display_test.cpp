// torvik's one decoding of a descriptor into what its value means: values
// in their units (volts from the range and the host code, ratios with the
// reference clock, sensors with their limits, options by label, switches as
// off/on), input in the same terms, and the check every set and load makes.
// A golden file per board profile pins the decoding of every registered
// descriptor; regenerate after an intended change with
//
//     TORVIK_UPDATE_GOLDEN=1 ./bin/tools_tests --gtest_filter='DisplayGolden*'
//
// from the build directory, and review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/torvik/display.h"
#include "tools/torvik/items.h"

namespace {

using namespace torvik;

// These arrays carry no length of their own, so an item's count is the bound for reading them.
// kFastBootOptions has exactly two entries and no closing null: option 5 in the refusal cases must
// be turned down on count before the array is indexed.
const char* const kFastBootOptions[] = {"Disabled", "Auto"};
const char* const kLevels[] = {"Level 1", "Level 2", nullptr};
// The null sits between two labels, so slot 2 is a hole and not the end of the list. A reader that
// stopped at the first null would lose "Profile", whose raw value stays 3.
const char* const kModes[] = {"Auto", "Manual", nullptr, "Profile"};

// The low 24 bits of minimum hold the first value and the top byte a host code that sets the
// scale. Here 0x0186A0 is 100000, and index 40 adds 40 * 500 to give 120000, shown as 1.200 V.
// With 161 values the last index is 160, which gives 180000, or 1.800 V.
const ItemInfo kDram{.id = 0x0302001B, .label = "DRAM Voltage", .minimum = 0xFE0186A0, .step = 500, .count = 161};
// The first value, 82000, is not a multiple of the step of 10000. Steps must therefore be counted
// from the minimum and not from zero: index 1 is 92000, or 0.92 V.
const ItemInfo kPchCore{.id = 0x03020037, .label = "PCH Core Voltage", .minimum = 0xFE014050, .step = 10000, .count = 2};
const ItemInfo kVrmCode{.id = 0x03020027, .label = "Actual VRM Core Voltage", .minimum = 600, .step = 5, .count = 221};
// This has the same id and label as kVrmCode, so only the range can tell the two modes apart. The
// low 24 bits, 0xFFFD85, are a signed number, -635. Index 127 adds 127 * 5 = 635 and lands on 0
// mV, and index 254 reaches +635 mV.
const ItemInfo kVrmOffset{.id = 0x03020027, .label = "Actual VRM Core Voltage", .minimum = 0x00FFFD85, .step = 5,
                          .count = 255};
// The low bits 0x009C40 are 40000 kHz, so index 6000 gives 40000 + 6000 * 10 = 100000 kHz. The
// disabled flag does not stop the value from being shown or parsed; it matters only to Refusal.
const ItemInfo kBclk{.id = 0x03010011, .label = "BCLK Frequency", .flags = ITEM_FLAG_DISABLED, .defaultValue = 6000,
                     .minimum = 0xFF009C40, .step = 10, .count = 49801};
const ItemInfo kGraphics{.id = 0x03010060, .label = "CPU Graphics Frequency", .minimum = 0x02000001, .step = 1,
                         .count = 60};
const ItemInfo kPCore{.id = 0x03060013, .label = "Performance Core Ratio", .minimum = 30, .step = 1, .count = 56};
const ItemInfo kCache{.id = 0x030600FD, .label = "CPU Cache Ratio", .minimum = 8, .step = 1, .count = 73};
const ItemInfo kAvx{.id = 0x03060F0A, .label = "AVX Offset", .step = 1, .count = 31};
// The low 24 bits are zero, so the value is index * step in thousandths of a watt: index 500 is
// 50000, or 50.0 W. The last index, 40950, gives 4095.0 W.
const ItemInfo kPptValue{.id = 0x0B060082, .label = "PPT Value[W]", .minimum = 0xFF000000, .step = 100, .count = 40951};
const ItemInfo kPptLimit{.id = 0x0B060081, .label = "PPT Limit[W]", .step = 1, .count = 4096};
// A reading's raw value is the measurement itself and not an index: 450 is 45.0 degrees whatever
// the minimum. The range ends at 350 + 650 = 1000, while upperLimit is 1300, so a mix-up of range
// and limits shows in the expected texts.
const ItemInfo kCpuTemp{.id = 0x06030012, .label = "CPU", .flags = ITEM_FLAG_READ_ONLY, .defaultValue = 1000,
                        .minimum = 350, .step = 1, .count = 651, .lowerLimit = 350, .upperLimit = 1300};
const ItemInfo kCpuFan{.id = 0x06040013, .label = "CPU Fan", .flags = ITEM_FLAG_READ_ONLY, .minimum = 200, .step = 1,
                       .count = 7001, .lowerLimit = 200, .upperLimit = 7200};
const ItemInfo k12V{.id = 0x06020080, .label = "+12V", .flags = ITEM_FLAG_READ_ONLY, .minimum = 10800, .step = 1,
                    .count = 2401, .lowerLimit = 10800, .upperLimit = 13200};
// The lower limit is left out and so is 0, which lets a reading of 0 pass without an alarm.
const ItemInfo kVcore{.id = 0x06020011, .label = "CPU Core Voltage", .flags = ITEM_FLAG_READ_ONLY, .step = 1,
                      .count = 1701, .upperLimit = 1700};
// A temperature a person sets (a fan curve's point): 30.0..100.0 °C in steps of 1 °C.
const ItemInfo kFanTarget{.id = 0x04030001, .label = "Fan Target Temperature", .minimum = 300, .step = 10, .count = 71};
const ItemInfo kFastBoot{.id = 0x10080003, .label = "Fast Boot", .count = 2, .options = kFastBootOptions};
const ItemInfo kZeno{.id = 0x09080000, .label = "Zeno Overclocking", .count = 4, .options = kModes};
const ItemInfo kLoadLine{.id = 0x0E080020, .label = "CPU Load-line Calibration", .count = 3, .options = kLevels};
// This item and kPackageLimit share the kind byte 0x07 in their ids. The count of 2 makes this one
// a plain off/on switch, whereas kPackageLimit, with no range, takes a whole byte.
const ItemInfo kEnterSetup{.id = 0x10070002, .label = "Enter Bios Setting", .step = 1, .count = 2};
const ItemInfo kPackageLimit{.id = 0x0B070062, .label = "Package C State Limit"};
// The flags here equal those of kSvid and kSources, and none of the three has a range, yet their
// forms are Number, Record and Words. Flags and range alone therefore cannot settle the form.
const ItemInfo kPowerSave{.id = 0x0B060055, .label = "Set Power Save C-state", .flags = 0x08000000};
// The step is 0, so minimum + index * step would give 0 for every index. The index is shown as it
// stands, and count still bounds it to 0..7.
const ItemInfo kCoreSelect{.id = 0x030600F0, .label = "Physical performance core select", .count = 8};
const ItemInfo kHeader{.id = 0x030600A0, .flags = ITEM_FLAG_DISABLED};
const ItemInfo kSvid{.id = 0x030D0012, .label = "Global Core SVID Voltage", .flags = 0x08000000};
const ItemInfo kSources{.id = 0x040D002B, .label = "AIRO Multi Source Switch", .flags = 0x08000000};
const ItemInfo kDefaultRatio{.id = 0x030600F9, .label = "Default Performance Core Ratio", .flags = ITEM_FLAG_READ_ONLY,
                             .minimum = 8, .step = 1, .count = 76};

const DisplayContext kBclk100{100.0};

struct ShowCase {
    const char* what;
    ItemInfo info;
    uint32_t value;
    const char* text;
    // Empty when the text stands for no quantity, as with an option label or an index outside the
    // range. That differs from an amount of 0, which a stopped fan has.
    std::optional<double> amount;
    const char* unit;
};

// Settings and readings part ways outside their range. Index 161 of kDram has no meaning and falls
// back to the raw number, but a fan at 0 RPM or a temperature of -5.5 degrees is a real
// measurement and is shown in its unit. Negative readings arrive as two's complement in the
// unsigned value, so uint32_t(-55) must be read as signed before it is divided by ten.
TEST(Display, ValuesReadInTheirUnits) {
    const ShowCase cases[] = {
        {"DRAM default: index 40 of 1.000 V + 5 mV steps", kDram, 40, "1.200 V", 1.2, "V"},
        {"DRAM top", kDram, 160, "1.800 V", 1.8, "V"},
        {"a two-level rail raised, first value off the step grid", kPchCore, 1, "0.92 V", 0.92, "V"},
        {"VRM in code mode: millivolts", kVrmCode, 69, "0.945 V", 0.945, "V"},
        {"VRM in offset mode: signed millivolts", kVrmOffset, 122, "-25 mV", -25, "mV"},
        {"VRM offset zero", kVrmOffset, 127, "0 mV", 0, "mV"},
        {"VRM offset above zero", kVrmOffset, 130, "+15 mV", 15, "mV"},
        {"an index past the range", kDram, 161, "raw 0xA1 (outside the range)", std::nullopt, ""},
        {"BCLK counts kHz: index 6000 is 100 MHz", kBclk, 6000, "100.00 MHz", 100, "MHz"},
        {"graphics ratio: a multiplier, not of the BCLK", kGraphics, 21, "22x", 22, "x"},
        {"core ratio with the reference clock", kPCore, 28, "58x (5.80 GHz)", 58, "x"},
        {"ring ratio below a GHz", kCache, 0, "8x (800 MHz)", 8, "x"},
        {"a plain offset", kAvx, 3, "3", 3, ""},
        {"measured power: thousandths of a watt per count", kPptValue, 500, "50.0 W", 50, "W"},
        {"measured power", kPptValue, 1253, "125.3 W", 125.3, "W"},
        {"measured power zero", kPptValue, 0, "0.0 W", 0, "W"},
        {"power limit in whole watts", kPptLimit, 95, "95 W", 95, "W"},
        {"temperature in tenths of a degree", kCpuTemp, 450, "45.0 \xC2\xB0" "C", 45, "\xC2\xB0" "C"},
        {"temperature below zero", kCpuTemp, uint32_t(-55), "-5.5 \xC2\xB0" "C", -5.5, "\xC2\xB0" "C"},
        {"the monitor's fault code", kCpuTemp, uint32_t(-3000), "-300.0 \xC2\xB0" "C", -300, "\xC2\xB0" "C"},
        {"fan speed", kCpuFan, 1500, "1500 RPM", 1500, "RPM"},
        {"stopped fan", kCpuFan, 0, "0 RPM", 0, "RPM"},
        {"+12V in millivolts", k12V, 12096, "12.096 V", 12.096, "V"},
        {"core voltage", kVcore, 852, "0.852 V", 0.852, "V"},
        {"an option by label", kFastBoot, 1, "Auto", std::nullopt, ""},
        {"an option past the list", kFastBoot, 2, "raw 0x2 (no such option)", std::nullopt, ""},
        {"a null option entry is no option", kLoadLine, 2, "raw 0x2 (an option without a label)", std::nullopt, ""},
        {"a two-state switch", kEnterSetup, 1, "on", std::nullopt, ""},
        {"a switch at 0", kEnterSetup, 0, "off", std::nullopt, ""},
        {"a switch without a range: the raw byte", kPackageLimit, 8, "8", 8, ""},
        {"a kind-0x07 byte at 1 is on", kPackageLimit, 1, "on", 1, ""},
        {"a kind-0x07 byte at 0 is off", kPackageLimit, 0, "off", 0, ""},
        {"a value without a range", kPowerSave, 5, "5", 5, ""},
        {"an index without a quantity", kCoreSelect, 7, "7", 7, ""},
        {"an index without a quantity, past the range", kCoreSelect, 0xFF, "raw 0xFF (outside the range)", std::nullopt, ""},
    };
    for (const ShowCase& c : cases) {
        const Shown s = Show(c.info, c.value, kBclk100);
        EXPECT_EQ(s.text, c.text) << c.what;
        EXPECT_EQ(s.unit, c.unit) << c.what;
        // This has to be an ASSERT, since the check below dereferences s.value whenever the case
        // has an amount. A mismatch ends the whole test, so later cases do not run.
        ASSERT_EQ(s.value.has_value(), c.amount.has_value()) << c.what;
        if (c.amount) {
            // Scaled values such as 0.945 have no exact binary form, so they are compared within a
            // tolerance while the text is compared exactly.
            EXPECT_NEAR(*s.value, *c.amount, 1e-9) << c.what;
        }
    }
    // Without a reference clock a ratio is the multiplier alone.
    EXPECT_EQ(Show(kPCore, 28).text, "58x");
}

TEST(Display, FormsFollowTheDescriptor) {
    struct FormCase {
        // A reference is enough here because the descriptors live at namespace scope and outlast
        // the table. A temporary ItemInfo in its place would dangle.
        const ItemInfo& info;
        Form form;
    };
    for (const FormCase& c : {FormCase{kHeader, Form::None}, FormCase{kDram, Form::Range}, FormCase{kCpuTemp, Form::Reading},
                              FormCase{kVcore, Form::Reading}, FormCase{kFastBoot, Form::Options},
                              FormCase{kEnterSetup, Form::Switch}, FormCase{kPackageLimit, Form::Byte},
                              FormCase{kPowerSave, Form::Number}, FormCase{kCoreSelect, Form::Index},
                              FormCase{kSvid, Form::Record}, FormCase{kSources, Form::Words}})
        EXPECT_EQ(Decode(c.info).form, c.form) << Label(c.info);
    // A kind and host code the table does not know: plain numbers, the code shown.
    const ItemInfo unknown{.id = 0x03020099, .label = "Odd", .minimum = 0x05000010, .step = 2, .count = 4};
    // The top byte, 5, is the unknown host code. The value is still worked out from the low bits
    // and the step, 16 + 1 * 2 = 18, but it gets no unit.
    EXPECT_FALSE(Decode(unknown).known);
    EXPECT_EQ(Show(unknown, 1).text, "18 (host code 5)");
}

TEST(Display, AcceptedValuesAndNotesInUnits) {
    struct TextCase {
        const ItemInfo& info;
        const char* accepted;
        const char* note;
    };
    const TextCase cases[] = {
        {kDram, "1.000..1.800 V in steps of 0.005 V (raw 0..160)", "1.000..1.800 V"},
        {kVrmOffset, "-635..+635 mV in steps of 5 mV (raw 0..254)", "-635..+635 mV"},
        {kBclk, "40.00..538.00 MHz in steps of 0.01 MHz (raw 0..49800)", "40.00..538.00 MHz"},
        {kPCore, "30x..85x (raw 0..55)", "30x..85x"},
        {kPptLimit, "0..4095 W (raw 0..4095)", "0..4095 W"},
        {kPptValue, "0.0..4095.0 W in steps of 0.1 W (raw 0..40950)", "0.0..4095.0 W"},
        {kCpuTemp, "35.0..100.0 \xC2\xB0" "C", "35.0..130.0 \xC2\xB0" "C"},
        {kCpuFan, "200..7200 RPM", "200..7200 RPM"},
        {k12V, "10.800..13.200 V", "10.800..13.200 V"},
        {kFastBoot, "Disabled, Auto (raw 0..1)", "Disabled|Auto"},
        {kLoadLine, "Level 1, Level 2 (raw 0..1)", "Level 1|Level 2"},
        {kZeno, "Auto, Manual, Profile (raw 0, 1, 3)", "Auto|Manual|Profile"},
        {kEnterSetup, "off (0), on (1)", "off/on"},
        {kPackageLimit, "off (0), on (1), or a byte 0..255", "off/on, 0..255"},
        {kCoreSelect, "0..7", "0..7"},
        {kPowerSave, "any number", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(AcceptedText(c.info), c.accepted) << Label(c.info);
        EXPECT_EQ(RangeNote(c.info), c.note) << Label(c.info);
    }
}

// Both limits belong to the good range: 350 and 1300 are quiet, 349 and 1301 alarm. An item
// without limits does not alarm even when its value is outside its range, as kDram at 500 shows.
TEST(Display, SensorsAlarmOutsideTheirLimits) {
    struct AlarmCase {
        const ItemInfo& info;
        uint32_t value;
        bool alarm;
    };
    for (const AlarmCase& c : {AlarmCase{kCpuTemp, 590, false}, AlarmCase{kCpuTemp, 350, false},
                               AlarmCase{kCpuTemp, 1300, false}, AlarmCase{kCpuTemp, 1301, true},
                               AlarmCase{kCpuTemp, 349, true}, AlarmCase{kCpuTemp, uint32_t(-3000), true},
                               AlarmCase{kCpuFan, 0, true}, AlarmCase{kVcore, 0, false}, AlarmCase{k12V, 13201, true},
                               AlarmCase{kDram, 500, false}})
        EXPECT_EQ(Alarm(c.info, c.value), c.alarm) << Label(c.info) << " " << int32_t(c.value);
    // The next check dereferences the result, so the test must stop here if there are no limits.
    // They come back in the shown unit: 1300 tenths become 130.0.
    ASSERT_TRUE(LimitsOf(kCpuTemp));
    EXPECT_DOUBLE_EQ(LimitsOf(kCpuTemp)->upper, 130.0);
    EXPECT_FALSE(LimitsOf(kDram));
}

TEST(Display, AFailedGetIsUnavailableNeverANumber) {
    struct StatusCase {
        int32_t status;
        const char* text;
    };
    // STATUS_DEFAULT joined to STATUS_OK still counts as success, so a plain comparison with
    // STATUS_OK would wrongly hide that value.
    for (const StatusCase& c : {StatusCase{STATUS_OK, "45.0 \xC2\xB0" "C"}, StatusCase{STATUS_OK | STATUS_DEFAULT, "45.0 \xC2\xB0" "C"},
                                StatusCase{STATUS_FAILED, "unavailable"}, StatusCase{STATUS_UNSUPPORTED, "unavailable"},
                                StatusCase{STATUS_UNSET, "unavailable"}}) {
        ItemStatus s{};
        s.status = c.status;
        // Failed statuses carry the same plausible number as the good ones, so the test shows that
        // the status decides and not an empty or zero value.
        s.value = 450;
        EXPECT_EQ(StatusValueText(kCpuTemp, s), c.text) << c.status;
    }
}

struct InputCase {
    const char* what;
    ItemInfo info;
    const char* text;
    // Empty when the input must be refused. The parsed result is always a raw number, so for a
    // range it is the index and not the amount typed.
    std::optional<uint32_t> raw;
    const char* error;  // a part of the refusal
};

// Parsing runs the decoding backwards and demands an exact step. "1.35V" is 135000, and (135000 -
// 100000) / 500 gives index 70; "1.353V" would be 70.6 and is refused with both neighbours named.
// A bare number means the item's unit, so "-25" on the offset rail is (-25 + 635) / 5 = 122. Only
// the raw: prefix, in any case, gives an index directly for such items, which keeps "42" and
// "raw:42" apart on kCache.
TEST(Display, InputInTheItemsTerms) {
    const InputCase cases[] = {
        {"option label", kFastBoot, "Auto", 1, nullptr},
        {"option label, any case", kFastBoot, "DISABLED", 0, nullptr},
        {"a bare number is no option", kFastBoot, "1", std::nullopt,
         "Fast Boot takes an option by its label: Disabled, Auto (raw 0..1); a raw index needs --raw (raw:1)"},
        {"nor is a hex number", kFastBoot, "0x1", std::nullopt, "a raw index needs --raw (raw:0x1)"},
        {"a raw option index", kFastBoot, "raw:1", 1, nullptr},
        {"a raw option index in hex, the prefix in any case", kFastBoot, "RAW:0x1", 1, nullptr},
        {"no such option", kFastBoot, "Enabled", std::nullopt, "no option \"Enabled\"; options: Disabled, Auto (raw 0..1)"},
        {"a negative number is no raw value", kFastBoot, "-1", std::nullopt, "no option \"-1\""},
        {"ratio", kCache, "42x", 34, nullptr},
        {"ratio, first", kCache, "8x", 0, nullptr},
        {"ratio, last", kCache, "80x", 72, nullptr},
        {"ratio above the range", kCache, "81x", std::nullopt, "81x is outside CPU Cache Ratio's 8x..80x"},
        {"ratio below the range", kCache, "7x", std::nullopt, "outside"},
        {"ratio between steps", kCache, "42.5x", std::nullopt, "does not lie on the steps of 1x"},
        {"a bare number is a ratio", kCache, "42", 34, nullptr},
        {"a bare ratio outside the range", kCache, "85", std::nullopt, "85x is outside CPU Cache Ratio's 8x..80x"},
        {"a raw ratio index", kCache, "raw:42", 42, nullptr},
        {"volts", kDram, "1.35V", 70, nullptr},
        {"millivolts", kDram, "1350mV", 70, nullptr},
        {"volts, any case", kDram, "1.2v", 40, nullptr},
        {"volts with a space", kDram, "1.2 V", 40, nullptr},
        {"between steps", kDram, "1.353V", std::nullopt, "(nearest 1.350 V or 1.355 V)"},
        {"above the range", kDram, "2V", std::nullopt, "2V is outside DRAM Voltage's 1.000..1.800 V"},
        {"a bare number is volts", kDram, "1.35", 70, nullptr},
        {"a bare whole number is volts too", kDram, "1", 0, nullptr},
        {"a bare number between steps", kDram, "1.353", std::nullopt, "1.353 V does not lie on the steps of 0.005 V"},
        {"a hex number is a raw index, refused as a voltage", kDram, "0x28", std::nullopt,
         "0x28 is a raw value: DRAM Voltage takes 1.000..1.800 V"},
        {"a raw index", kDram, "raw:0x28", 0x28, nullptr},
        {"raw: takes no unit", kDram, "raw:1.35V", std::nullopt, "is not a raw value"},
        {"the wrong unit", kDram, "1.35W", std::nullopt, "DRAM Voltage is in V"},
        {"megahertz", kBclk, "100MHz", 6000, nullptr},
        {"a bare number is megahertz", kBclk, "100", 6000, nullptr},
        {"a bare temperature is degrees", kFanTarget, "60", 30, nullptr},
        {"degrees with the unit", kFanTarget, "60C", 30, nullptr},
        {"a bare temperature between steps", kFanTarget, "60.5", std::nullopt, "60.5 \xC2\xB0" "C does not lie on the steps of 1 \xC2\xB0" "C"},
        {"gigahertz", kBclk, "0.1GHz", 6000, nullptr},
        {"between BCLK steps", kBclk, "100.005MHz", std::nullopt, "does not lie on the steps of 0.01 MHz"},
        {"a negative offset", kVrmOffset, "-25mV", 122, nullptr},
        {"offset zero", kVrmOffset, "0mV", 127, nullptr},
        {"an offset in volts", kVrmOffset, "-0.025V", 122, nullptr},
        {"a bare offset is millivolts", kVrmOffset, "-25", 122, nullptr},
        {"a bare offset with its sign", kVrmOffset, "+25", 132, nullptr},
        {"watts", kPptLimit, "95W", 95, nullptr},
        {"a bare number is watts", kPptLimit, "95", 95, nullptr},
        {"too many watts", kPptLimit, "5000W", std::nullopt, "5000W is outside PPT Limit[W]'s 0..4095 W"},
        {"switch on", kEnterSetup, "on", 1, nullptr},
        {"switch off, any case", kEnterSetup, "OFF", 0, nullptr},
        {"switch enabled", kEnterSetup, "enabled", 1, nullptr},
        {"a switch's own 1", kEnterSetup, "1", 1, nullptr},
        {"a switch's own 0", kEnterSetup, "0", 0, nullptr},
        {"not a switch value", kEnterSetup, "maybe", std::nullopt, "is not a value of this switch: off (0), on (1)"},
        {"nor is 2", kEnterSetup, "2", std::nullopt, "is not a value of this switch"},
        {"a byte switch takes on", kPackageLimit, "on", 1, nullptr},
        {"a byte switch takes disabled", kPackageLimit, "Disabled", 0, nullptr},
        {"a byte switch takes the byte it shows", kPackageLimit, "8", 8, nullptr},
        {"a byte switch takes any raw number (the check refuses what does not fit)", kPackageLimit, "0x1FF", 0x1FF, nullptr},
        {"a number where the item has no unit", kAvx, "3x", std::nullopt, "AVX Offset has no unit"},
        {"a bare number where the item has no unit", kAvx, "3", 3, nullptr},
        {"overflow", kAvx, "0x1FFFFFFFF", std::nullopt, "malformed value \"0x1FFFFFFFF\""},
        {"decimal overflow", kAvx, "4294967296", std::nullopt, "4294967296 is outside AVX Offset's 0..30"},
        {"bad hex", kAvx, "0x12G", std::nullopt, "malformed value"},
        {"empty", kAvx, "", std::nullopt, "malformed value"},
    };
    for (const InputCase& c : cases) {
        // The false leaves raw-only mode off, so units, labels and the raw: prefix are all open to
        // the input.
        const Parsed p = ParseValue(c.info, c.text, false, kBclk100);
        EXPECT_EQ(p.raw, c.raw) << c.what << ": " << p.error;
        if (c.error) {
            EXPECT_NE(p.error.find(c.error), std::string::npos) << c.what << ": " << p.error;
        }
    }
}

// In raw-only mode a bare number is the stored value itself: "1" picks Fast Boot's second option,
// although normal parsing refuses it there.
TEST(Display, RawOnlyTakesNumbersAlone) {
    EXPECT_EQ(ParseValue(kFastBoot, "1", true).raw, 1u);
    EXPECT_EQ(ParseValue(kDram, "0x28", true).raw, 0x28u);
    for (const char* text : {"Auto", "1.2V", "on"}) {
        // Each text is paired with an item that takes it in normal parsing, so its refusal here
        // can come only from raw-only mode. The std::string wrappers make the comparison one of
        // contents and not of pointers.
        const ItemInfo& info = std::string(text) == "Auto" ? kFastBoot : std::string(text) == "on" ? kEnterSetup : kDram;
        const Parsed p = ParseValue(info, text, true);
        EXPECT_FALSE(p.raw) << text;
        EXPECT_NE(p.error.find("--raw"), std::string::npos) << p.error;
    }
}

struct RefusalCase {
    const char* what;
    ItemInfo info;
    uint32_t raw;
    const char* refusal;  // nullptr: taken
};

// Refusal judges a raw number after parsing, so it must catch what ParseValue lets through, such
// as 0x1FF for a byte item. The read-only and disabled cases use raw values inside their ranges (1
// of 0..75, 6000 of 0..49800), which leaves the flag as the only ground for refusing them.
TEST(Display, OneCheckForSetAndLoad) {
    ItemInfo readOnlyRatio = kDefaultRatio;
    ItemInfo disabledBclk = kBclk;
    const RefusalCase cases[] = {
        {"an option", kFastBoot, 1, nullptr},
        {"past the options", kFastBoot, 5, "Fast Boot (10080003) has no option 5; options: Disabled, Auto (raw 0..1)"},
        {"a null option entry", kLoadLine, 2, "has no option 2; options: Level 1, Level 2 (raw 0..1)"},
        {"in range", kPptLimit, 4095, nullptr},
        {"out of range", kPptLimit, 5000, "0x1388 is outside PPT Limit[W] (0B060081)'s 0..4095 W (raw 0..4095)"},
        {"two's complement of -1", kPptLimit, 0xFFFFFFFF, "0xFFFFFFFF is outside"},
        {"a switch", kEnterSetup, 1, nullptr},
        {"a switch past on", kEnterSetup, 2, "Enter Bios Setting (10070002) is off (0) or on (1), not 0x2"},
        {"a byte", kPackageLimit, 0xFF, nullptr},
        {"past the byte the firmware stores", kPackageLimit, 0x1FF,
         "0x1FF does not fit the byte Package C State Limit (0B070062) stores (0..255)"},
        {"any number where no range is declared", kPowerSave, 5, nullptr},
        {"an index", kCoreSelect, 7, nullptr},
        {"past an index", kCoreSelect, 8, "0x8 is outside"},
        {"read-only", readOnlyRatio, 1, "Default Performance Core Ratio (030600F9) is read-only"},
        {"disabled", disabledBclk, 6000, "BCLK Frequency (03010011) is disabled on this board"},
        {"a group header", kHeader, 0, "is disabled on this board"},
    };
    for (const RefusalCase& c : cases) {
        std::optional<std::string> why = Refusal(c.info, c.raw);
        if (c.refusal == nullptr) {
            // The message dereferences why, which is sound because it is evaluated only when the
            // check fails, and then why holds a text.
            EXPECT_FALSE(why) << c.what << ": " << *why;
        } else {
            ASSERT_TRUE(why) << c.what;
            EXPECT_NE(why->find(c.refusal), std::string::npos) << c.what << ": " << *why;
        }
    }
}

// The descriptors of a catalogue golden file (tests/plugin/golden).
struct Catalogue {
    // The label and options pointers in these items point into the two vectors below, so an
    // ItemInfo copied out must not outlive its Catalogue.
    std::vector<ItemInfo> items;
    // Each string has its own heap allocation because a short string keeps its characters inside
    // the object. Held directly in the vector, it would move when the vector grows and leave
    // earlier label pointers dangling.
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<std::vector<const char*>>> optionArrays;
};

// Strings are read as hexadecimal, with or without 0x, and JSON numbers as they are: "10" gives 16
// while 10 gives 10. Text that does not begin with a hex number makes std::stoul throw, which
// fails the test.
uint32_t Number(const nlohmann::json& j) {
    return j.is_string() ? uint32_t(std::stoul(j.get<std::string>(), nullptr, 16)) : j.get<uint32_t>();
}

// A file that cannot be opened leaves the stream without data, so the JSON parser throws and the
// test fails. Each entry must have every key read below, because operator[] on a const object does
// not supply a missing one.
Catalogue LoadCatalogue(const std::string& path) {
    Catalogue c;
    std::ifstream in(path);
    nlohmann::json all = nlohmann::json::parse(in);
    for (const nlohmann::json& j : all) {
        ItemInfo info{};
        info.id = Number(j["id"]);
        if (j["label"].is_string()) info.label = c.texts.emplace_back(new std::string(j["label"].get<std::string>()))->c_str();
        info.flags = Number(j["flags"]);
        info.defaultValue = Number(j["defaultValue"]);
        info.minimum = Number(j["minimum"]);
        info.step = Number(j["step"]);
        info.count = Number(j["count"]);
        if (j["options"].is_array()) {
            auto& array = *c.optionArrays.emplace_back(new std::vector<const char*>);
            // A null entry is kept as a null pointer, since an option's position is its raw value.
            // Dropping it would give every later label the wrong number.
            for (const nlohmann::json& o : j["options"])
                array.push_back(o.is_string() ? c.texts.emplace_back(new std::string(o.get<std::string>()))->c_str()
                                              : nullptr);
            // The pointer is taken only once the array is full, because push_back may move the
            // elements.
            info.options = array.data();
        }
        info.lowerLimit = Number(j["lowerLimit"]);
        info.upperLimit = Number(j["upperLimit"]);
        c.items.push_back(info);
    }
    // Returning by value keeps the pointers in items valid: moving the vectors hands over the heap
    // blocks without relocating the strings or arrays.
    return c;
}

// One line per item: how the host decodes its descriptor, and its default,
// first and last values as a person reads them.
std::string DecodingTable(const Catalogue& c) {
    std::ostringstream out;
    for (const ItemInfo& info : c.items) {
        const Decoding d = Decode(info);
        out << Hex8(info.id) << " " << Label(info) << "\n    form " << FormName(d.form);
        if (!d.unit.empty()) out << ", unit " << d.unit << (d.counts.empty() ? "" : " (counts " + d.counts + ")");
        out << ", decimals " << d.decimals << (d.known ? "" : ", host code unknown") << "\n";
        out << "    default " << Show(info, info.defaultValue, kBclk100).text << "\n";
        // With a count of 0, count - 1 would wrap to 0xFFFFFFFF. Readings are left out because
        // their raw values are not indices, so 0 and count - 1 would not be the ends of their
        // range.
        if (info.count > 0 && d.form != Form::Reading)
            out << "    first " << Show(info, 0, kBclk100).text << ", last " << Show(info, info.count - 1, kBclk100).text
                << "\n";
        out << (d.form == Form::Reading ? "    range " : "    accepts ") << AcceptedText(info, kBclk100) << "\n";
        const std::string note = RangeNote(info, kBclk100);
        if (!note.empty()) out << "    note " << note << "\n";
    }
    return out.str();
}

class DisplayGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(DisplayGolden, EveryRegisteredDescriptorDecodesAsTheGoldenFileSays) {
    const Catalogue c = LoadCatalogue(std::string(CATALOGUE_GOLDEN_DIR) + "/" + GetParam() + ".json");
    // An empty catalogue would yield an empty table, which would match an empty golden file and
    // prove nothing.
    ASSERT_FALSE(c.items.empty());
    const std::string table = DecodingTable(c);
    const std::string path = std::string(GOLDEN_DIR) + "/display-" + GetParam() + ".txt";
    // Unset, empty or "0" means compare; any other value rewrites the golden file. The skip then
    // ends the test, so a run that regenerates reports itself as skipped and not as passed.
    if (const char* update = std::getenv("TORVIK_UPDATE_GOLDEN"); update && *update && std::string(update) != "0") {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the skip.
        std::ofstream(path) << table;
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no golden file " << path << " (TORVIK_UPDATE_GOLDEN=1 writes it)";
    std::stringstream want;
    want << in.rdbuf();
    // The first line that differs, not the whole table.
    std::istringstream got(table), expected(want.str());
    std::string a, b;
    // The golden file drives the loop, and line counts from 1 to match an editor. The ASSERTs stop
    // at the first difference, since one inserted line would put all the later ones out of step.
    // Reading by getline also ignores whether the last line ends in a newline.
    for (int line = 1; std::getline(expected, b) ? true : false; ++line) {
        ASSERT_TRUE(std::getline(got, a)) << path << ":" << line << ": the table ends before \"" << b << "\"";
        ASSERT_EQ(a, b) << path << ":" << line << " (TORVIK_UPDATE_GOLDEN=1 regenerates after an intended change)";
    }
    // The loop ends with the golden text, so extra table lines are caught only here: with 3 golden
    // lines and 4 in the table, the fourth is reported.
    EXPECT_FALSE(std::getline(got, a)) << path << ": the table goes on with \"" << a << "\"";
}

// The golden comparison alone would accept "host code unknown" once it had been written into the
// file by a regeneration; this test still fails then. It uses EXPECT so that one run lists every
// unknown item.
TEST_P(DisplayGolden, EveryKindAndHostCodeTheCatalogueUsesIsKnown) {
    const Catalogue c = LoadCatalogue(std::string(CATALOGUE_GOLDEN_DIR) + "/" + GetParam() + ".json");
    for (const ItemInfo& info : c.items) {
        const Decoding d = Decode(info);
        EXPECT_TRUE(d.known) << Hex8(info.id) << " kind " << int(KindOf(info.id)) << " code " << d.hostCode;
    }
}

// Each name is also a file stem: "default" reads default.json and compares with
// display-default.txt. A new profile needs both files.
INSTANTIATE_TEST_SUITE_P(Profiles, DisplayGolden, ::testing::Values("default", "cpu-locked", "no-integrated-graphics"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so "cpu-locked" becomes cpu_locked. Only this
                             // copy changes; GetParam() keeps the hyphen that the file names need.
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
