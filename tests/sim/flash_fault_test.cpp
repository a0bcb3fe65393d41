// A power cut armed in a board's state directory: counted down by the
// flash's erase and program operations of every board that opens the
// directory, one after another as processes do, hit once, recorded in the
// trace, and gone afterwards. Also the board tool's flash and fault
// commands on hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sim/board.h"
#include "sim/firmware/flash_map.h"
#include "tests/sim/sim_test_util.h"

namespace {

namespace fs = std::filesystem;

// One full sector filled with a single value. Programming it in one call spends one operation of
// an armed count, not one per byte.
std::vector<uint8_t> sector(uint8_t value) { return std::vector<uint8_t>(sim::SpiFlash::kSectorSize, value); }

// Counts the cuts in this board's own trace. Kind and note must both match, so ordinary flash
// events are not counted.
size_t powerCuts(sim::Board& b) {
    return size_t(std::count_if(b.trace().events().begin(), b.trace().events().end(), [](const sim::TraceEvent& e) {
        return e.kind == sim::TraceKind::Flash && e.note == "power-cut";
    }));
}

// Starts each test with a directory that holds board state and an armed cut. The state is laid
// down first because the cut is a file inside that directory, and the board that wrote it is
// dropped at once.
class ArmedPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Board::open(dir.str());  // lays the state down
        // The number is how many operations still succeed: with 5, the sixth one fails.
        sim::writeArmedPowerCut(*std::make_unique<sim::StateDir>(dir.str()), 5);
    }
    simtest::ScratchDir dir{"cut"};
    // FV_MAIN runs from 0xAD0000 to 0x14C0000 (0xAD0000 + 0x9F0000), so this sector and the four
    // after it, which the tests also erase, stay inside it.
    static constexpr uint32_t kBase = 0x1000000;  // inside FV_MAIN
};

TEST_F(ArmedPowerCut, CountsAcrossBoardsThatOpenTheDirectory) {
    {
        // The inner scope closes this board before the next one opens, as a process that exits
        // would. Its erase and program use 2 of the 5 operations and leave 3.
        auto first = sim::Board::open(dir.str());
        auto& f = first->flash().flash();
        EXPECT_TRUE(f.erase(kBase, sim::SpiFlash::kSectorSize));
        EXPECT_TRUE(f.program(kBase, sector(0x11)));
        EXPECT_FALSE(f.poweredOff());
    }
    auto second = sim::Board::open(dir.str());
    auto& f = second->flash().flash();
    // Sectors 1 to 3 use up the remaining operations and sector 4 meets the cut. The results are
    // not checked here; the contents below show which erases took effect.
    for (uint32_t i = 1; i <= 4; ++i) f.erase(kBase + i * sim::SpiFlash::kSectorSize, sim::SpiFlash::kSectorSize);
    // 2 + 3 operations were carried out; the sixth found no power.
    EXPECT_TRUE(f.poweredOff());
    EXPECT_EQ(f.contents()[kBase + 3 * sim::SpiFlash::kSectorSize], 0xFF);
    // An erased byte reads 0xFF, so any other value shows that the refused erase left the sector
    // alone. This needs an image whose byte at this address is not 0xFF.
    EXPECT_NE(f.contents()[kBase + 4 * sim::SpiFlash::kSectorSize], 0xFF);
    EXPECT_EQ(powerCuts(*second), 1u);
    // The cut must be the newest event and carry the address of the refused operation, not of the
    // last one that succeeded.
    const auto& cut = second->trace().events().back();
    EXPECT_EQ(cut.address, kBase + 4 * sim::SpiFlash::kSectorSize);
    EXPECT_FALSE(fs::exists(dir.path / "faults.json"));  // spent
    // CMOS took no write after the cut.
    second->flash().cmos().set(0x6E, 0x5A);
    EXPECT_EQ(second->flash().cmos().at(0x6E), 0);

    // Power back: the next board works, and kept what was done before the cut.
    auto third = sim::Board::open(dir.str());
    // The same sector whose erase was refused before, so success here shows that a spent cut does
    // not strike again.
    EXPECT_TRUE(third->flash().flash().erase(kBase + 4 * sim::SpiFlash::kSectorSize, sim::SpiFlash::kSectorSize));
    EXPECT_FALSE(third->flash().flash().poweredOff());
    EXPECT_EQ(third->flash().flash().contents()[kBase + 0x10], 0x11);
}

TEST_F(ArmedPowerCut, ArmedWhileTheBoardIsOpenAndBeforeTheFirstOperation) {
    auto board = sim::Board::open(dir.str());
    sim::StateDir state(dir.str());
    // Replaces the fixture's count of 5 while the board is already open. The very next operation
    // must fail, so a count read only at open would not pass.
    sim::writeArmedPowerCut(state, 0);
    const auto before = board->flash().flash().contents()[kBase];
    board->flash().flash().program(kBase, sector(0x00));
    EXPECT_TRUE(board->flash().flash().poweredOff());
    EXPECT_EQ(board->flash().flash().contents()[kBase], before);
    // Passing nullopt disarms. The cut has already been hit, so the trace must still hold exactly
    // one entry afterwards.
    sim::writeArmedPowerCut(state, std::nullopt);
    EXPECT_EQ(powerCuts(*board), 1u);
}

#ifdef VBOARD_PATH
// The arguments are appended as they are, so a case with a space inside a value brings its own
// quotes, as ' 5' does below.
simtest::ToolRun vboard(const std::string& args) { return simtest::runTool(std::string(VBOARD_PATH) + " " + args); }

// A file that cannot be opened reads as an empty string, so a missing file gives no error of its
// own here.
std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(VboardFlashTool, FaultCommandArmsTheCutInTheDirectory) {
    simtest::ScratchDir dir("fault");
    const std::string b = dir.str() + "/b";
    ASSERT_EQ(vboard("init " + b).status, 0);
    auto r = vboard("fault " + b + " power-cut --after-flash-ops 2");
    ASSERT_EQ(r.status, 0) << r.output;
    auto board = sim::Board::open(b);
    auto& f = board->flash().flash();
    // Two erases pass and the third meets the cut. The refused one is not counted, which is why
    // operations() stays at 2.
    for (int i = 0; i < 3; ++i) f.erase(0x1000000 + i * 0x1000, 0x1000);
    EXPECT_TRUE(f.poweredOff());
    EXPECT_EQ(f.operations(), 2u);
    // The first cut is spent, so a new one is armed to give the clear command something to remove.
    ASSERT_EQ(vboard("fault " + b + " power-cut --after-flash-ops 7").status, 0);
    ASSERT_EQ(vboard("fault " + b + " clear").status, 0);
    EXPECT_FALSE(fs::exists(fs::path(b) / "faults.json"));
}

// A sector that fails its next N programs (erases), armed by the board
// tool beside a power cut: each failure leaves the cells as they were and
// reports failure, the count goes on across the boards that open the
// directory, and the sector works once it is spent.
TEST(VboardFlashTool, FaultCommandArmsSectorsThatFailNTimes) {
    simtest::ScratchDir dir("sectorfault");
    const std::string b = dir.str() + "/b";
    ASSERT_EQ(vboard("init " + b).status, 0);
    constexpr uint32_t kSector = 0x1000000;
    for (bool program : {true, false}) {
        SCOPED_TRACE(program ? "flash-program" : "flash-erase");
        ASSERT_EQ(vboard("fault " + b + " power-cut --after-flash-ops 100").status, 0);
        auto r = vboard("fault " + b + (program ? " flash-program" : " flash-erase") + " --at 0x1000123 --times 2");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("0x1000000"), std::string::npos) << r.output;  // the sector holding the offset
        auto operate = [&](sim::Board& board) {
            auto& f = board.flash().flash();
            return program ? f.program(kSector + 0x10, std::vector<uint8_t>(16, 0x00)) : f.erase(kSector, 0x1000);
        };
        {
            auto first = sim::Board::open(b);
            if (!program) first->flash().flash().program(kSector, sector(0x00));  // something to erase
            const uint8_t before = first->flash().flash().contents()[kSector + 0x10];
            EXPECT_FALSE(operate(*first));
            EXPECT_EQ(first->flash().flash().contents()[kSector + 0x10], before);
        }
        auto second = sim::Board::open(b);
        const uint8_t before = second->flash().flash().contents()[kSector + 0x10];
        EXPECT_FALSE(operate(*second));
        EXPECT_EQ(second->flash().flash().contents()[kSector + 0x10], before);
        EXPECT_TRUE(operate(*second));  // spent: the sector works
        EXPECT_EQ(second->flash().flash().contents()[kSector + 0x10], program ? 0x00 : 0xFF);
        // The power cut armed beside it is still counting.
        const std::string faults = readFile(fs::path(b) / "faults.json");
        EXPECT_NE(faults.find("\"powerCut\""), std::string::npos) << faults;
        EXPECT_EQ(faults.find("\"flash"), std::string::npos) << faults;
        ASSERT_EQ(vboard("fault " + b + " clear").status, 0);
    }
}

TEST(VboardFlashTool, BadInputIsOneLineAndWritesNothing) {
    simtest::ScratchDir dir("flashtool");
    const std::string b = dir.str() + "/b";
    ASSERT_EQ(vboard("init " + b).status, 0);
    ASSERT_EQ(vboard("key init " + b + " --key " + dir.str() + "/k.pem").status, 0);
    const std::string key = dir.str() + "/k.pem", out = dir.str() + "/out.cap";
    struct Case {
        std::string args, message;
    } cases[] = {
        {"capsule make " + key + " " + out + " --version -1", "bad --version '-1'"},
        {"capsule make " + key + " " + out + " --version 0x10000", "--version 0x10000 is out of range 0..65535"},
        {"capsule make " + key + " " + out + " --refusal 256", "--refusal 256 is out of range 0..255"},
        {"capsule make " + key + " " + out + " --board-seed abc", "bad --board-seed 'abc'"},
        {"capsule make " + key + " " + out + " --board-seed 0x1FFFFFFFF", "out of range"},
        {"capsule make " + key + " " + out + " --version ' 5'", "bad --version"},
        {"fault " + b + " power-cut --after-flash-ops -1", "bad --after-flash-ops '-1'"},
        {"fault " + b + " power-cut --after-flash-ops 0x1FFFFFFFF", "out of range"},
        {"fault " + b + " power-cut", "--after-flash-ops is required"},
        {"fault " + b + " flash-program --at 0x1800000 --times 1", "--at 0x1800000 is out of range"},
        {"fault " + b + " flash-erase --at 0 --times 0", "--times 0 arms nothing"},
        {"fault " + b + " flash-erase --at 0x1000", "--times is required"},
        {"fault " + b + " flash-program --at x --times 1", "bad --at 'x'"},
        {"fault " + dir.str() + "/none power-cut --after-flash-ops 1", "no such directory"},
        {"fault " + dir.str() + " power-cut --after-flash-ops 1", "not a board state directory"},
        {"key init " + key, "ot a directory"},  // names the file that is no directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string vars = readFile(fs::path(b) / "variables.json");
        auto r = vboard(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(fs::path(b) / "faults.json"));
        EXPECT_EQ(readFile(fs::path(b) / "variables.json"), vars);
    }
}

// `key init` on a directory that does not exist makes the board first.
TEST(VboardFlashTool, KeyInitCreatesTheBoard) {
    simtest::ScratchDir dir("keyinit");
    // Neither new nor board exists yet, so the command has to create the parent directory too.
    const std::string b = dir.str() + "/new/board";
    auto r = vboard("key init " + b + " --key " + dir.str() + "/k.pem");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(fs::path(b) / "trust_anchor.json"));
    auto shown = vboard("show " + b);
    EXPECT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("trust anchor installed"), std::string::npos) << shown.output;
}

// Identity-tag strings with no terminator: the tool prints each field within
// its room.
TEST(VboardFlashTool, TagFieldsWithoutTerminatorsArePrintedBounded) {
    simtest::ScratchDir dir("tagfields");
    const std::string b = dir.str() + "/b";
    ASSERT_EQ(vboard("init " + b).status, 0);
    std::vector<uint8_t> image = sim::defaultFlashImage();
    // An offset of 0 means that no tag was found. It is looked up before the fill below overwrites
    // the tag's fields.
    const uint32_t tag = sim::flash_map::tagOffset(image);
    ASSERT_NE(tag, 0u);
    // Fills to the very end of the image, so no zero byte follows to stop a read that runs past
    // its field. The refusal byte becomes 'A' as well, which prints as 65.
    std::fill(image.begin() + tag + sim::flash_map::kTagRefusalOffset, image.end(), uint8_t('A'));
    {
        // The scope closes the stream, so the whole image is written out before the tool reads the
        // file.
        std::ofstream f(dir.path / "a.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    ASSERT_EQ(vboard("flash write " + b + " " + dir.str() + "/a.bin").status, 0);
    const std::string want = "flash: model " + std::string(60, 'A') + ", customer " + std::string(32, 'A') +
                             ", project AAAAA, version AAAAA, refusal 65\n";
    for (const char* command : {"flash show ", "show "}) {
        auto r = vboard(command + b);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.output.find(want), std::string::npos) << command << r.output;
    }
}
#endif

}  // namespace
