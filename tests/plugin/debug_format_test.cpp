/*
 * Checks the text that DebugFormat produces and how long that text lives. Each row of the table
 * pairs a formatting call with the exact string expected, and one parameterized test runs them
 * all. The remaining tests cover what a single row cannot: the null format, the static buffer
 * shared by successive calls, and the cut at 127 characters.
 */
#include "plugin/framework/debug_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The call is wrapped in a function so that each row can pass its own arguments and runs only
// inside its test. Pointers taken while the table is built would all show the text of the last
// row.
struct FormatCase {
    const char* name;
    std::function<const char*()> format;
    std::string expected;
};

class DebugFormatTable : public testing::TestWithParam<FormatCase> {};

TEST_P(DebugFormatTable, Expands) { EXPECT_EQ(std::string(GetParam().format()), GetParam().expected); }

// Padding counts digits only, so a sign comes on top of the width: -42 with %05d gives six
// characters. Padding is written first and uses up the buffer: %131X with eight digits pads 123,
// leaving room for 6C65, while %0137u pads 137 - 10 = 127 and no digit fits.
const FormatCase kCases[] = {
    {"line feed becomes CR LF", [] { return DebugFormat("a\nb"); }, "a\r\nb"},
    {"CR LF gives the same two characters", [] { return DebugFormat("a\r\nb"); }, "a\r\nb"},
    {"lone CR dropped", [] { return DebugFormat("a\rb"); }, "ab"},
    {"item ID", [] { return DebugFormat("to initialize item %08X\n", 0x600A0); }, "to initialize item 000600A0\r\n"},
    {"08X of an ID", [] { return DebugFormat("%08X", 0x030D0028); }, "030D0028"},
    {"08X of zero", [] { return DebugFormat("%08X", 0); }, "00000000"},
    {"X of zero", [] { return DebugFormat("%X", 0); }, "0"},
    {"x is upper case", [] { return DebugFormat("%x", 0x3F); }, "3F"},
    {"space padding", [] { return DebugFormat("%8x", 0xAB); }, "      AB"},
    {"several zeros are one flag", [] { return DebugFormat("%0004X", 0xA); }, "000A"},
    {"width smaller than the number", [] { return DebugFormat("%2X", 0x12345); }, "12345"},
    {"width past the buffer pads all of it", [] { return DebugFormat("%1311X", 0x6C656805u); }, std::string(127, ' ')},
    {"width just past the buffer", [] { return DebugFormat("%0137u", 0xFFFFFFFFu); }, std::string(127, '0')},
    {"width that leaves room for digits", [] { return DebugFormat("%131X", 0x6C656805u); },
     std::string(123, ' ') + "6C65"},
    {"negative d", [] { return DebugFormat("%d", -5); }, "-5"},
    {"most negative d", [] { return DebugFormat("%d", 0x80000000u); }, "-2147483648"},
    {"sign before zero padding", [] { return DebugFormat("%05d", -42); }, "-00042"},
    {"sign before space padding", [] { return DebugFormat("%4d", -7); }, "-   7"},
    {"u of all ones", [] { return DebugFormat("%u", 0xFFFFFFFFu); }, "4294967295"},
    {"c takes the low byte", [] { return DebugFormat("[%c]", 0x1241); }, "[A]"},
    {"s appends, ignores width", [] { return DebugFormat("<%8s>", "ab"); }, "<ab>"},
    {"percent percent", [] { return DebugFormat("100%%"); }, "100%"},
    {"unknown conversion takes no argument", [] { return DebugFormat("%q%X", 0x5); }, "5"},
    {"format ending in percent", [] { return DebugFormat("abc%"); }, "abc"},
    {"format ending after zero flag", [] { return DebugFormat("abc%08"); }, "abc"},
    {"error line", [] { return DebugFormat("x error!!! error code:0x%x \n", 0x80000002u); },
     "x error!!! error code:0x80000002 \r\n"},
};

INSTANTIATE_TEST_SUITE_P(Conversions, DebugFormatTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here. Row
                             // names must therefore still differ after the replacement.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// "Null" is a separate string, so text formatted earlier stays readable.
TEST(DebugFormat, NullFormatGivesNullAndLeavesBuffer) {
    const char* buffer = DebugFormat("kept");
    EXPECT_STREQ(DebugFormat(nullptr), "Null");
    EXPECT_NE(DebugFormat(nullptr), buffer);
    EXPECT_STREQ(buffer, "kept");
}

// A returned pointer is good only until the next call; copy the text to keep it.
TEST(DebugFormat, EachCallReplacesThePreviousText) {
    const char* first = DebugFormat("first %d", 1);
    const char* second = DebugFormat("2");
    EXPECT_EQ(first, second);  // one static buffer
    EXPECT_STREQ(second, "2");
}

TEST(DebugFormat, OverlongOutputIsCutAt127Characters) {
    std::string longText(300, 'a');
    const char* out = DebugFormat("%s%s", longText.c_str(), "tail");
    EXPECT_EQ(std::string(out), std::string(127, 'a'));
    // Line feeds expand to two characters right up to the end.
    std::string lines(100, '\n');
    // 100 line feeds would need 200 characters. The limit is odd, so the cut falls inside a CR LF
    // pair.
    EXPECT_EQ(std::string(DebugFormat(lines.c_str())).size(), 127u);
    // A huge width pads only to the end of the buffer.
    EXPECT_EQ(std::string(DebugFormat("%0999999999X", 1)).size(), 127u);
}

}  // namespace
