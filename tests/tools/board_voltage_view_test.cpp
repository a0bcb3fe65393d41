// torvik's reading of board voltage and power-delivery items: volts from
// the range and its unit code, option labels by index.
#include <gtest/gtest.h>

#include "tools/torvik/board_voltage_view.h"

namespace {

using torvik::BoardVoltageText;
using torvik::BoardVolts;
using torvik::PowerDeliveryOption;

// One reading to check. A null text marks a case that must be refused, so the struct needs no
// separate success flag.
struct VoltCase {
    const char* what;
    ItemInfo info;
    uint32_t value;
    const char* text;
};

class BoardVoltageView : public ::testing::TestWithParam<VoltCase> {};

// A refused case must come back empty from both functions, so the text and the number cannot
// disagree about what counts as a voltage.
TEST_P(BoardVoltageView, ValueIsIndexZeroPlusStepTimesTheIndexInTheUnitOfTheCode) {
    const VoltCase& c = GetParam();
    std::optional<std::string> text = BoardVoltageText(c.info, c.value);
    if (c.text == nullptr) {
        EXPECT_FALSE(text) << c.what;
        EXPECT_FALSE(BoardVolts(c.info, c.value)) << c.what;
    } else {
        ASSERT_TRUE(text) << c.what;
        EXPECT_EQ(*text, c.text) << c.what;
    }
}

// The low 24 bits of minimum hold the first value and can be negative. DRAM at index 40 gives
// 100000 + 40 * 500 = 120000, read as 1.20000 V. In VRM offset mode 0xFFFD85 is -635, so index 122
// gives -635 + 610 = -25, read as -0.025 V.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardVoltageView,
    ::testing::Values(
        VoltCase{"DRAM default", {.id = 0x0302001B, .minimum = 0xFE0186A0, .step = 500, .count = 161}, 40, "1.20000 V"},
        VoltCase{"DRAM top", {.id = 0x0302001B, .minimum = 0xFE0186A0, .step = 500, .count = 161}, 160, "1.80000 V"},
        VoltCase{"PCH core raised", {.id = 0x03020037, .minimum = 0xFE014050, .step = 10000, .count = 2}, 1,
                 "0.92000 V"},
        VoltCase{"VRM code mode", {.id = 0x03020027, .minimum = 600, .step = 5, .count = 221}, 69, "0.945 V"},
        VoltCase{"VRM offset mode, below zero", {.id = 0x03020027, .minimum = 0x00FFFD85, .step = 5, .count = 255},
                 122, "-0.025 V"},
        VoltCase{"VRM offset mode, zero", {.id = 0x03020027, .minimum = 0x00FFFD85, .step = 5, .count = 255}, 127,
                 "0.000 V"},
        VoltCase{"outside the range", {.id = 0x0302001B, .minimum = 0xFE0186A0, .step = 500, .count = 161}, 161,
                 nullptr},
        VoltCase{"a read-only sensor", {.id = 0x06020001, .flags = ITEM_FLAG_READ_ONLY, .step = 1, .count = 10}, 1,
                 nullptr},
        VoltCase{"not a voltage", {.id = 0x03060013, .step = 1, .count = 84}, 1, nullptr}));

// Index 2 is inside the count of 3 but its entry is null, while index 3 equals the count. Both
// must give no label, and the null must be caught before a string is built from it.
TEST(PowerDeliveryView, OptionsAreShownByTheirLabel) {
    static const char* const kLevels[] = {"Level 1", "Level 2", nullptr};
    ItemInfo ll{.id = 0x0E080020, .count = 3, .options = kLevels};
    EXPECT_EQ(PowerDeliveryOption(ll, 1), "Level 2");
    EXPECT_FALSE(PowerDeliveryOption(ll, 2));  // no label
    EXPECT_FALSE(PowerDeliveryOption(ll, 3));  // past the options
    // The options are the same and index 0 has a label, so the refusal here can come from nothing
    // but the item's id.
    ItemInfo elsewhere{.id = 0x04080001, .count = 3, .options = kLevels};
    EXPECT_FALSE(PowerDeliveryOption(elsewhere, 0));
}

}  // namespace
