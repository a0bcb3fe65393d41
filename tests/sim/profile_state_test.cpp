// Profiles and the state directory: errors name the file and the field and
// change nothing; state is written atomically and a new board powers up
// with it; the board tool's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "sim/board.h"
#include "tests/sim/sim_test_util.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The parse result is dereferenced during static initialization, so this text must be a
// well-formed GUID.
const sim::Guid kSetupGuid = *sim::Guid::parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any old content. The temporary stream closes at the end of the statement, so the text
// is in the file before the caller opens a board or runs the tool on it.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct BadProfile {
    json patch;
    const char* field;  // named in the message
};

// Runs once for each patch in the list below. The field is the full dotted path from the top of
// the profile.
class ProfileErrors : public ::testing::TestWithParam<BadProfile> {};

TEST_P(ProfileErrors, NameTheFieldAndKeepTheBoard) {
    sim::resetBoard();
    // A marker on the current board. If the failed reset replaced or rebuilt the board, the value
    // would not read back as 0x77 at the end.
    sim::board().variables().writeField(u"Setup", kSetupGuid, 2, 1, 0x77);
    try {
        sim::resetBoard(GetParam().patch);
        // FAIL returns from the test, so an accepted patch does not go on to the marker check.
        FAIL() << "accepted " << GetParam().patch.dump();
    } catch (const sim::ProfileError& e) {
        // The closing quote is part of the search, so a message that names a longer path, such as
        // cpu.x for cpu, does not match.
        EXPECT_NE(std::string(e.what()).find(std::string("field '") + GetParam().field + "'"), std::string::npos)
            << e.what();
    }
    uint32_t v = 0;
    sim::board().variables().readField(u"Setup", kSetupGuid, 2, 1, v);
    EXPECT_EQ(v, 0x77u) << "the old board is still the process's board";
}

// Each patch has one fault. Setup is 0x1000 bytes long, so offset 0x1000 is the first one outside
// it, and 256 is the first value that does not fit a byte. Null removes a variable, but it is
// refused for a whole section such as cpu. A variable that the profile does not have yet needs a
// guid, which New lacks.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileErrors,
    ::testing::Values(BadProfile{{{"acpi", {{"rsdpOfset", 0}}}}, "acpi.rsdpOfset"},
                      BadProfile{{{"gpu", true}}, "gpu"},
                      BadProfile{{{"acpi", {{"rsdpOffset", "sixteen"}}}}, "acpi.rsdpOffset"},
                      BadProfile{{{"acpi", {{"rsdpOffset", 0x1FFFA}}}}, "acpi.rsdpOffset"},
                      BadProfile{{{"acpi", {{"facpSignature", "FACPX"}}}}, "acpi.facpSignature"},
                      BadProfile{{{"firmware", {{"mailbox", 1}}}}, "firmware.mailbox"},
                      BadProfile{{{"cpu", nullptr}}, "cpu"},
                      BadProfile{{{"variables", {{"Setup", {{"guid", "EC87D643-EBA4"}}}}}}, "variables.Setup.guid"},
                      BadProfile{{{"variables", {{"Setup", {{"bytes", {{"0x1000", 1}}}}}}}}, "variables.Setup.bytes.0x1000"},
                      BadProfile{{{"variables", {{"Setup", {{"bytes", {{"2", 256}}}}}}}}, "variables.Setup.bytes.2"},
                      BadProfile{{{"variables", {{"New", {{"size", 4}}}}}}, "variables.New.guid"},
                      BadProfile{{{"variables", {{"Setup", {{"colour", 4}}}}}}, "variables.Setup.colour"}));

TEST(Profile, PatchAddsChangesAndRemovesVariables) {
    // Null removes a variable, bytes overlays single values or runs on the existing data, and an
    // unknown name with a guid adds a variable. Offsets and sizes may be given as hex strings.
    sim::resetBoard({{"variables",
                      {{"CpuTempMaxLimit", nullptr},
                       {"Setup", {{"bytes", {{"0x2", 1}, {"0x10", {1, 2, 3}}}}}},
                       {"Extra", {{"guid", "4034591C-48EA-4CDC-864F-E7CB61CFD0F2"}, {"size", "0x4"}, {"attributes", 3}}}}}});
    auto& vars = sim::board().variables();
    EXPECT_EQ(vars.find(u"CpuTempMaxLimit", *sim::Guid::parse("4034591C-48EA-4CDC-864F-E7CB61CFD0F2")), nullptr);
    uint32_t v = 0;
    // Reads four bytes where the patch set three. They combine with the lowest address first, so
    // 01 02 03 and the untouched 00 after them give 0x00030201.
    vars.readField(u"Setup", kSetupGuid, 0x10, 4, v);
    EXPECT_EQ(v, 0x00030201u);
    vars.readField(u"Setup", kSetupGuid, 2, 1, v);
    EXPECT_EQ(v, 1u);
    const sim::Variable* extra = vars.find(u"Extra", *sim::Guid::parse("4034591C-48EA-4CDC-864F-E7CB61CFD0F2"));
    ASSERT_NE(extra, nullptr);
    // Extra was given a size but no bytes, so its data must be four zeros.
    EXPECT_EQ(extra->data, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(extra->attributes, 3u);
}

// Powering on writes nothing; every change reaches the file before the call
// returns, through a temporary file renamed over the old one; a new board
// reads it back.
TEST(State, WrittenAtomicallyAndReloadedByANewBoard) {
    simtest::ScratchDir dir("state");
    sim::resetBoard({}, dir.str());
    const fs::path file = dir.path / "variables.json";
    EXPECT_TRUE(fs::is_empty(dir.path)) << "a board that is only powered on writes no state file";
    sim::board().variables().writeField(u"Setup", kSetupGuid, 0xD16, 1, 2);
    // Read between the two writes while the board is still open, so the comparison shows that the
    // second write reached the file by itself and not when the board closed.
    std::string before = readFile(file);
    sim::board().variables().writeField(u"Setup", kSetupGuid, 0xD17, 1, 1);
    std::string after = readFile(file);
    EXPECT_NE(before, after);
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left: " << e.path();
    // Replaces the board with one built from the directory, so the value can only come from the
    // file.
    sim::resetBoard({}, dir.str());
    uint32_t v = 0;
    ASSERT_EQ(sim::board().variables().readField(u"Setup", kSetupGuid, 0xD17, 1, v), sim::FieldResult::Ok);
    EXPECT_EQ(v, 1u);
    // A stale temporary file from a killed run is not read.
    writeFile(dir.path / "variables.json.tmp", "{garbage");
    sim::resetBoard({}, dir.str());
    sim::board().variables().readField(u"Setup", kSetupGuid, 0xD17, 1, v);
    EXPECT_EQ(v, 1u);
}

// The text is the whole content of variables.json. The field is any part of the message that must
// appear, not always a field name: the truncated case expects the parse error.
struct BadState {
    std::string text;
    const char* field;
};

class StateErrors : public ::testing::TestWithParam<BadState> {};

// The message must hold both the file's path and the fault. A refused file must also stay as it
// was, byte for byte, and not be replaced by defaults.
TEST_P(StateErrors, NameTheFileAndFieldAndChangeNothing) {
    simtest::ScratchDir dir("badstate");
    const fs::path file = dir.path / "variables.json";
    writeFile(file, GetParam().text);
    try {
        sim::resetBoard({}, dir.str());
        FAIL() << "accepted " << GetParam().text;
    } catch (const sim::StateError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find(file.string()), std::string::npos) << what;
        EXPECT_NE(what.find(GetParam().field), std::string::npos) << what;
    }
    EXPECT_EQ(readFile(file), GetParam().text);
}

// Entries are named by their index in the list, counted from 0. The data "0g" has an even length,
// so only its second character is wrong, and the last case adds a field that the format does not
// know.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateErrors,
    ::testing::Values(
        BadState{"{\"format\": 1, \"variables\": [", "not valid JSON"},
        BadState{"{\"format\": 2, \"variables\": []}", "field 'format'"},
        BadState{R"({"format":1,"variables":[{"name":"Setup","guid":"bad","attributes":7,"data":""}]})",
                 "field 'variables[0].guid'"},
        BadState{R"({"format":1,"variables":[{"name":"Setup","guid":"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9","attributes":7,"data":"0g"}]})",
                 "field 'variables[0].data'"},
        BadState{R"({"format":1,"variables":[{"name":"A","guid":"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9","attributes":7,"data":"","size":1}]})",
                 "field 'variables[0].size'"}));

// The directory's own profile applies without being passed to open. It is read at each open, so
// the edit made below is caught by the next one.
TEST(State, ProfileStoredInTheStateDirectoryIsUsedAndChecked) {
    simtest::ScratchDir dir("profile");
    writeFile(dir.path / "profile.json", R"({"acpi": {"smiCommandPort": "0xB0"}})");
    auto b = sim::Board::open(dir.str());
    EXPECT_EQ(b->acpiTables().smiCommandPort, 0xB0);
    // A boolean must be refused as a port number and not taken as 1.
    writeFile(dir.path / "profile.json", R"({"acpi": {"smiCommandPort": true}})");
    try {
        sim::Board::open(dir.str());
        FAIL();
    } catch (const sim::ProfileError& e) {
        // With a profile from a file, the message begins with the path in front of the field, so
        // the user can tell which file to correct.
        EXPECT_NE(std::string(e.what()).find((dir.path / "profile.json").string() + ": field 'acpi.smiCommandPort'"),
                  std::string::npos)
            << e.what();
    }
}

#ifdef VBOARD_PATH
using simtest::ToolRun;

// Arguments are joined to the command as they are, with no quoting added.
ToolRun vboard(const std::string& args) { return simtest::runTool(std::string(VBOARD_PATH) + " " + args); }

// Puts the board one level below the scratch directory. The parent is then a real directory
// without board state, which the show case below needs, and has room for other files. A failed
// init in SetUp is fatal, so the test body does not run.
class VboardTool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vboard("init " + dir.str() + "/b").status, 0); }
    std::string b() const { return dir.str() + "/b"; }
    simtest::ScratchDir dir{"tool"};
};

// The set and the get are separate runs of the tool, and the board opened afterwards lives in this
// process, so the value can pass between them only through the directory.
TEST_F(VboardTool, VarSetThenGetGoesThroughTheStateDirectory) {
    const std::string setup = b() + " Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
    EXPECT_EQ(vboard("var set " + setup + " 0x53 2 0xBEEF").status, 0);
    ToolRun r = vboard("var get " + setup + " 0x53 2");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0xBEEF\n");
    auto board = sim::Board::open(b());
    uint32_t v = 0;
    board->variables().readField(u"Setup", kSetupGuid, 0x53, 2, v);
    EXPECT_EQ(v, 0xBEEFu);
    EXPECT_NE(vboard("show " + b()).output.find("Setup"), std::string::npos);
}

// The arguments are used as a printf format with a single %s, so a literal percent sign in a new
// case has to be doubled.
struct ToolError {
    const char* args;  // %s = the state directory
    const char* message;
};

// The numbers sit at the limits: a 2-byte read at 0xFFF has its second byte at 0x1000, just past
// the end, and 0x100 needs nine bits where one byte is written.
TEST_F(VboardTool, BadInputIsOneLineAndNonZero) {
    for (const ToolError& c : {ToolError{"var get %s Setup EC87D643-EBA4 0 1", "bad GUID"},
                               ToolError{"var get %s Setup" " EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 " "0x1000 1", "past the end"},
                               ToolError{"var get %s Setup" " EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 " "0xFFF 2", "past the end"},
                               ToolError{"var get %s Setup" " EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 " "0 3", "bad size"},
                               ToolError{"var set %s Setup" " EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 " "0 1 0x100", "does not fit"},
                               ToolError{"var get %s Nope" " EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 " "0 1", "no variable"},
                               ToolError{"var get %s/missing Setup" " EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 " "0 1", "no such directory"},
                               ToolError{"show %s/..", "not a board state directory"},
                               ToolError{"init %s", "already holds a board state"},
                               ToolError{"trace %s/none.trace", "cannot read"}}) {
        char args[512];
        // A command longer than 511 characters would be cut off here without an error, so cases
        // must stay short enough for the scratch path to fit.
        std::snprintf(args, sizeof args, c.args, b().c_str());
        std::string before = readFile(fs::path(b()) / "variables.json");
        ToolRun r = vboard(args);
        EXPECT_NE(r.status, 0) << args;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << args << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        // Matters most for var set and for init on an existing board, which could otherwise have
        // changed the stored variables before they failed.
        EXPECT_EQ(readFile(fs::path(b()) / "variables.json"), before) << args;
    }
}

// The port value is acceptable and only colour is unknown, so one bad field must reject the whole
// profile. The profile has to be checked before the directory is created, or c would be left
// behind.
TEST_F(VboardTool, InitRejectsABadProfileAndWritesNothing) {
    writeFile(dir.path / "p.json", R"({"acpi": {"pm1aEventBlock": "0x1800", "colour": 1}})");
    ToolRun r = vboard("init " + dir.str() + "/c --profile " + dir.str() + "/p.json");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("p.json: field 'acpi.colour': unknown field"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir.path / "c"));
}

TEST_F(VboardTool, TracePrintsAndFiltersAFileWrittenByTheBoard) {
    const fs::path trace = dir.path / "run.trace";
    {
        // The board goes out of scope before the tool runs, so the trace file is finished by the
        // time it is read.
        sim::Board board(sim::defaultProfile(), "");
        board.trace().openSink(trace.string());
        uint32_t v;
        board.ports().in(0x1800, 4, v);
        // One write leaves two events, the port access and the SMI it raises. With the read before
        // it, that makes the three lines expected below.
        board.ports().out(0xB2, 1, 0x90);
    }
    ToolRun all = vboard("trace " + trace.string());
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(std::count(all.output.begin(), all.output.end(), '\n'), 3) << all.output;  // in, out, smi
    ToolRun smi = vboard("trace " + trace.string() + " --kind smi");
    EXPECT_NE(smi.output.find("SMI 90 on port 00B2"), std::string::npos) << smi.output;
    EXPECT_EQ(std::count(smi.output.begin(), smi.output.end(), '\n'), 1);
    ToolRun port = vboard("trace " + trace.string() + " --port 0x1800");
    EXPECT_NE(port.output.find("IN  port 1800 d 00200000"), std::string::npos) << port.output;
    // An unknown kind must be an error; printing an empty result would look like a trace without
    // such events.
    EXPECT_NE(vboard("trace " + trace.string() + " --kind bogus").status, 0);
}
#endif

}  // namespace
