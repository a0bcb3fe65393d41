// torvik's reading of record items: the sub-value block of the CPU internal
// voltages in millivolts, NAME=VALUE assignments turned into the pair list
// the item's set takes, and the range each sub-value accepts (an offset is
// signed).
#include <gtest/gtest.h>

#include "tools/torvik/records.h"

namespace {

using namespace torvik;

// Ends both the block an item reports and the pair list its set takes.
constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr ItemInfo kCoreVoltage{.id = 0x030D0012, .label = "Global Core SVID Voltage", .flags = 0x08000000};
constexpr ItemInfo kSystemAgent{.id = 0x030D0022, .label = "CPU System Agent Voltage", .flags = 0x08000000};

// A block as "Global Core SVID Voltage" reports offset -50 mV, target 1200 mV, mode 1.
std::vector<uint32_t> CoreBlock(uint32_t offset = 949, uint32_t target = 950, uint32_t mode = 1) {
    // Seven words per sub-value: index, value, flags, one more word, minimum, step and count;
    // three of them and the terminator make 22. An amount is minimum + value * step. The offset's
    // minimum 0x00FFFC19 is -999 as a signed 24-bit number, so 949 means -50 mV; the target's is
    // 250, so 950 means 1200 mV.
    return {0, offset, 0x08000000, 0, 0x00FFFC19, 1, 1999, 1, target, 0x08000000, 750, 250, 1, 1671,
            2, mode,   0x08000000, 0, 0,          1, 2,    kEnd};
}
// The offset's minimum is 0 here, so its value is the signed amount itself and not a distance from
// the lowest one.
std::vector<uint32_t> SystemAgentBlock(uint32_t offset) {
    return {0, offset, 0x08000000, 0, 0, 1, 1000, 1, 300, 0x08000000, 300, 700, 1, 701,
            2, 0,      0x08000000, 0, 0, 1, 2,    kEnd};
}

TEST(RecordView, ShowsTheSubValuesInMillivolts) {
    EXPECT_EQ(RecordText(kCoreVoltage, CoreBlock()), "offset -50 mV, target 1200 mV, mode 1");
    // An offset value of 999 is the middle of its range, 0 mV. A target value of 0 means no
    // target, not the minimum of 250 mV.
    EXPECT_EQ(RecordText(kCoreVoltage, CoreBlock(999, 0, 0)), "offset 0 mV, target none, mode 0");
    EXPECT_EQ(RecordText(kSystemAgent, SystemAgentBlock(uint32_t(-20))), "offset -20 mV, target 1000 mV, mode 0");
}

TEST(RecordView, OtherWordsAreNotABlock) {
    EXPECT_FALSE(RecordText(ItemInfo{.id = 0x040D002B, .label = "AIRO Multi Source Switch"}, CoreBlock()))
        << "not a voltage item";
    std::vector<uint32_t> cut = CoreBlock();
    // Twenty words end one short of the third record's count, so two good records before it don't
    // save the block.
    cut.resize(20);
    EXPECT_FALSE(RecordText(kCoreVoltage, cut)) << "a record cut short";
    std::vector<uint32_t> unended = CoreBlock();
    // Three whole records remain, but without the end mark the block is still refused.
    unended.pop_back();
    EXPECT_FALSE(RecordText(kCoreVoltage, unended)) << "no terminator";
    EXPECT_FALSE(RecordText(kCoreVoltage, {kEnd})) << "no records";
}

TEST(RecordView, JsonCarriesTheRawFieldsAndTheAmounts) {
    std::optional<nlohmann::ordered_json> j = RecordJson(kCoreVoltage, CoreBlock());
    ASSERT_TRUE(j);
    ASSERT_EQ(j->size(), 3u);
    EXPECT_EQ((*j)[0]["name"], "offset");
    EXPECT_EQ((*j)[0]["value"], 949);
    EXPECT_EQ((*j)[0]["minimum"], -999);
    EXPECT_EQ((*j)[0]["amount"], -50);
    EXPECT_EQ((*j)[1]["amount"], 1200);
    EXPECT_EQ((*j)[1]["noTarget"], false);
    EXPECT_EQ((*j)[2]["amount"], 1);
    // Going through text turns the ordered JSON into the plain kind, whose comparison ignores the
    // order of the keys.
    EXPECT_EQ(nlohmann::json::parse((*j)[0]["display"].dump()),
              nlohmann::json::parse(R"({"text": "-50 mV", "value": -50, "unit": "mV"})"));
    EXPECT_EQ((*j)[2]["display"]["unit"], nullptr);
    std::optional<nlohmann::ordered_json> none = RecordJson(kCoreVoltage, CoreBlock(999, 0, 0));
    // The missing target has a null value, which keeps it apart from an amount of 0.
    EXPECT_EQ(nlohmann::json::parse((*none)[1]["display"].dump()),
              nlohmann::json::parse(R"({"text": "none", "value": null, "unit": null})"));
}

struct AssignmentCase {
    std::vector<std::string> words;
    // Index and value in turn, one pair per assignment in the order given, then kEnd.
    std::vector<uint32_t> pairs;
};

// Turns amounts back into values by taking off the minimum: offset +50 becomes 50 + 999 = 1049,
// and target 1.2V becomes 1200 - 250 = 950. Volts and millivolts give the same pair, "none" and 0
// both clear the target, and no assignments at all leave just the terminator.
TEST(RecordView, AssignmentsBecomeThePairList) {
    const std::vector<SubValue> core = *ParseSubValues(CoreBlock());
    const std::vector<SubValue> sa = *ParseSubValues(SystemAgentBlock(0));
    for (const AssignmentCase& c : {
             AssignmentCase{{"offset=-50", "mode=1"}, {0, 949, 2, 1, kEnd}},
             AssignmentCase{{"offset=+50"}, {0, 1049, kEnd}},
             AssignmentCase{{"target=1000"}, {1, 750, kEnd}},
             AssignmentCase{{"target=none"}, {1, 0, kEnd}},
             AssignmentCase{{"target=0"}, {1, 0, kEnd}},
             AssignmentCase{{"offset=-50mV"}, {0, 949, kEnd}},
             AssignmentCase{{"offset=-0.05V", "target=1.2V"}, {0, 949, 1, 950, kEnd}},
             AssignmentCase{{"offset=-999"}, {0, 0, kEnd}},
             AssignmentCase{{"offset=999mV"}, {0, 1998, kEnd}},
             AssignmentCase{{}, {kEnd}},
         }) {
        std::string error;
        std::optional<std::vector<uint32_t>> pairs = PairsFromAssignments(core, c.words, error);
        ASSERT_TRUE(pairs) << error;
        EXPECT_EQ(*pairs, c.pairs);
    }
    std::string error;
    // The system agent's offset travels as it is, so -20 is sent as 0xFFFFFFEC; its target starts
    // at 700, so 1000 mV is 300.
    EXPECT_EQ(PairsFromAssignments(sa, {"offset=-20"}, error), (std::vector<uint32_t>{0, uint32_t(-20), kEnd}));
    EXPECT_EQ(PairsFromAssignments(sa, {"target=1000"}, error), (std::vector<uint32_t>{1, 300, kEnd}));
}

TEST(RecordView, BadAssignmentsSayWhy) {
    const std::vector<SubValue> core = *ParseSubValues(CoreBlock());
    // Besides malformed words and unknown names, the list holds the first amounts out of range:
    // -1000 and 1000 for the offset, 1921 for the target, 2 for the mode. 99999999999 doesn't fit
    // in 32 bits, and W is not a unit of voltage.
    for (const char* word : {"voltage=5", "offset=fifty", "offset=", "=5", "offset", "offset=99999999999",
                             "offset=-1000", "offset=1000mV", "offset=5W", "target=1921", "mode=2", "mode=-1",
                             "offset=1.2.3"}) {
        std::string error;
        EXPECT_FALSE(PairsFromAssignments(core, {word}, error)) << word;
        EXPECT_FALSE(error.empty()) << word;
    }
    std::vector<uint32_t> coarse = CoreBlock();
    // Word 5 is the step of the first record. Steps count from the minimum and not from zero: -52
    // is 947 above -999, no multiple of 5, while -54 is 945 above it and becomes 189.
    coarse[5] = 5;  // offset in steps of 5 mV
    std::string error;
    EXPECT_FALSE(PairsFromAssignments(*ParseSubValues(coarse), {"offset=-52"}, error));
    EXPECT_NE(error.find("steps of 5"), std::string::npos) << error;
    EXPECT_EQ(PairsFromAssignments(*ParseSubValues(coarse), {"offset=-54"}, error),
              (std::vector<uint32_t>{0, 189, kEnd}));
}

TEST(RecordView, AnOffsetIsSignedWhereItsRangeStartsAtZero) {
    // The system agent reports its offset unshifted: -20 mV travels as
    // 0xFFFFFFEC, and the processor takes as much below zero as above.
    const SubValue sa = ParseSubValues(SystemAgentBlock(0))->at(0);
    // Copied out of the parsed list, which is a temporary that ends with the statement.
    const SubValue core = ParseSubValues(CoreBlock())->at(0);
    const SubValue target = ParseSubValues(CoreBlock())->at(1);
    const SubValue mode = ParseSubValues(CoreBlock())->at(2);
    struct RangeCase {
        const char* what;
        // Refers to the locals above, which outlive the loop.
        const SubValue& v;
        // The raw word as it would be sent, not an amount in millivolts.
        uint32_t index;
        bool taken;
    };
    // The same word can mean different things: 0xFFFFFFFF is -1 mV to the system agent but far
    // past the 1999 values of the core offset. Where the minimum is not 0, values run from 0 to
    // count - 1, so the target's last is 1670, or 1920 mV.
    for (const RangeCase& c : {RangeCase{"SA -50 mV", sa, uint32_t(-50), true}, RangeCase{"SA -999 mV", sa, uint32_t(-999), true},
                               RangeCase{"SA -1000 mV", sa, uint32_t(-1000), false}, RangeCase{"SA +999 mV", sa, 999, true},
                               RangeCase{"SA +1000 mV", sa, 1000, false}, RangeCase{"core -999 mV", core, 0, true},
                               RangeCase{"core below -999 mV", core, uint32_t(-1), false},
                               RangeCase{"core +999 mV", core, 1998, true}, RangeCase{"core +1000 mV", core, 1999, false},
                               RangeCase{"no target", target, 0, true}, RangeCase{"highest target", target, 1670, true},
                               RangeCase{"past the target", target, 1671, false}, RangeCase{"mode 1", mode, 1, true},
                               RangeCase{"mode 2", mode, 2, false}})
        EXPECT_EQ(!SubValueRefusal(c.v, c.index), c.taken) << c.what;
    EXPECT_EQ(SubValueRangeText(sa), "-999..+999 mV");
    // The amounts start at 251 because value 0, which would be 250 mV, stands for no target.
    EXPECT_EQ(SubValueRangeText(target), "none, 251..1920 mV");
    EXPECT_EQ(SubValueRangeText(mode), "0..1");
    std::string error;
    EXPECT_EQ(PairsFromAssignments({sa}, {"offset=-50mV"}, error), (std::vector<uint32_t>{0, uint32_t(-50), kEnd})) << error;
}

}  // namespace
