// torvik's reading of the command line's item names and raw numbers: strict
// numbers, IDs with or without 0x, labels in any case, shared labels, and
// the closest labels for a name that matches none.
#include <gtest/gtest.h>

#include "tools/torvik/items.h"

namespace {

using namespace torvik;

// A text is taken whole or refused with nullopt; there is no partial or wrapped result. 4294967295
// is the largest 32-bit number, and the next one is refused instead of becoming 0. The size is
// judged by value, not by digits: 0x00000000FF has ten and is still 255.
TEST(Items, RawNumbersAreStrict) {
    struct NumberCase {
        const char* text;
        std::optional<uint32_t> value;
    };
    for (const NumberCase& c : {NumberCase{"0", 0u}, NumberCase{"42", 42u}, NumberCase{"0x2A", 42u},
                                NumberCase{"0X2a", 42u}, NumberCase{"4294967295", 0xFFFFFFFFu},
                                NumberCase{"0xFFFFFFFF", 0xFFFFFFFFu}, NumberCase{"0x00000000FF", 0xFFu},
                                NumberCase{"4294967296", std::nullopt}, NumberCase{"0x1FFFFFFFF", std::nullopt},
                                NumberCase{"-1", std::nullopt}, NumberCase{"+1", std::nullopt},
                                NumberCase{"12z", std::nullopt}, NumberCase{"0x", std::nullopt},
                                NumberCase{"0xG", std::nullopt}, NumberCase{"", std::nullopt},
                                NumberCase{" 1", std::nullopt}, NumberCase{"1.0", std::nullopt}})
        EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';
}

// The entries are chosen for the tests below: two share the label CPU Fan, one has no label and
// can be found by its ID alone, and the spelling "afer" is expected back as it stands.
const std::vector<HostItem> kItems = {
    {{}, {.id = 0x10080003, .label = "Fast Boot"}},
    {{}, {.id = 0x10080004, .label = "Boot mode afer G3"}},
    {{}, {.id = 0x0B070060, .label = "Intel(R) SpeedStep(tm)"}},
    {{}, {.id = 0x04070010, .label = "CPU Fan"}},
    {{}, {.id = 0x06040013, .label = "CPU Fan"}},
    {{}, {.id = 0x0006000C}},
};

// An ID is read as hexadecimal even without 0x, unlike the raw numbers above, where 42 is decimal.
TEST(Items, FoundByIdOrByLabelInAnyCase) {
    struct FindCase {
        const char* key;
        ItemId id;
    };
    for (const FindCase& c : {FindCase{"10080003", 0x10080003}, FindCase{"0x10080003", 0x10080003},
                              FindCase{"fast boot", 0x10080003}, FindCase{"FAST BOOT", 0x10080003},
                              FindCase{"Boot mode afer G3", 0x10080004}, FindCase{"0006000C", 0x0006000C}}) {
        std::string error;
        const HostItem* item = FindItem(kItems, c.key, error);
        ASSERT_NE(item, nullptr) << c.key << ": " << error;
        EXPECT_EQ(item->info.id, c.id) << c.key;
    }
}

TEST(Items, NamesThatMatchNoneOrManySayWhich) {
    struct MissCase {
        const char* key;
        // Part of the message, looked for anywhere in it, so a case may leave out the beginning or
        // the end.
        const char* error;
    };
    // The suggestions come from an edit or a containment, with case ignored: "after" is one letter
    // from "afer", "speedstep" lies inside its label, and "Bot" lacks one letter. The shared label
    // gets no suggestion but both IDs, in the order of the list.
    for (const MissCase& c : {
             MissCase{"boot mode after g3", "no item \"boot mode after g3\"; did you mean \"Boot mode afer G3\" (10080004)?"},
             MissCase{"speedstep", "did you mean \"Intel(R) SpeedStep(tm)\" (0B070060)?"},
             MissCase{"Fast Bot", "did you mean \"Fast Boot\" (10080003)"},
             MissCase{"cpu fan", "\"cpu fan\" names more than one item; give its ID (04070010 or 06040013)"},
             MissCase{"Nothing like it", "no item \"Nothing like it\""},
             MissCase{"10080005", "no item \"10080005\""},
         }) {
        std::string error;
        EXPECT_EQ(FindItem(kItems, c.key, error), nullptr) << c.key;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.key << ": " << error;
    }
    // The search for a part of the message above would pass even with a suggestion behind it, so
    // its absence is checked separately.
    std::string error;
    FindItem(kItems, "Nothing like it", error);
    EXPECT_EQ(error.find("did you mean"), std::string::npos) << error;
}

// Closest returns indexes into the names, best first, and at most as many as its last argument.
// That is a limit and not a promise: "sat" has room for three but gets just "set", since "save" is
// two edits away, and a key near nothing gets an empty list.
TEST(Items, ClosestComeFirst) {
    const std::vector<std::string> names = {"list", "get", "set", "watch", "save", "load"};
    EXPECT_EQ(Closest(names, "lsit", 2), std::vector<size_t>{0});
    EXPECT_EQ(Closest(names, "sav", 1), std::vector<size_t>{4});
    EXPECT_EQ(Closest(names, "sat", 3), std::vector<size_t>{2});
    // The same label first, then those containing the key or an edit away.
    EXPECT_EQ(Closest({"GPU", "CPU Fan", "CPU"}, "cpu", 3), (std::vector<size_t>{2, 0, 1}));
    EXPECT_TRUE(Closest(names, "frobnicate", 3).empty());
}

}  // namespace
