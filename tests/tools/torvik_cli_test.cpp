// The torvik program over the plug-in and a board in a state directory, as
// a person runs it: malformed command lines (one line on stderr naming the
// program, a non-zero exit, the board's state untouched), an unreachable
// board, --help and --version, list in 80 columns, JSON errors, and a set
// that says where its value went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/program_launch.h"

namespace {

namespace fs = std::filesystem;

// What one finished run left behind. A negative exit means a signal ended the process, so a case
// that demands a value above zero tells a refusal from a crash.
struct Outcome {
    int exit = -1;       // exit code, or -signal
    std::string out, err;
    // Splits stderr at newlines. The newline that ends the text adds no empty entry, so "torvik:
    // x\n" counts as one line, while a blank line in the middle counts as one more.
    std::vector<std::string> errLines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

// In a child: becomes torvik with `args` and these environment variables
// set (an empty value unsets). A run that has not ended after a minute is
// killed by its alarm.
[[noreturn]] void ExecTorvik(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             testsupport::LaunchReport* report = nullptr) {
    for (const auto& [name, value] : env) {
        if (value.empty()) unsetenv(name.c_str());
        else setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(TORVIK_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    alarm(60);
    execv(TORVIK_PATH, argv.data());
    if (report) report->fail(testsupport::LaunchStep::Exec);
    _exit(127);
}

// Runs torvik with `args` and these environment variables set (an empty
// value unsets). A run that has not ended after a minute is killed, so a
// hang fails the case instead of the suite.
Outcome Torvik(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    testsupport::LaunchReport report;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(err[0]), close(out[1]), close(err[1]);
        ExecTorvik(args, env, &report);
    }
    close(out[1]), close(err[1]);
    EXPECT_EQ(report.outcome(TORVIK_PATH, testsupport::userDescription(false)), "");
    Outcome r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        poll(fds, 2, -1);
        for (pollfd& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t n = read(f.fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;
                --open;
            } else {
                (f.fd == fds[0].fd ? r.out : r.err).append(chunk, size_t(n));
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

// Runs torvik with its stdout and stderr on a pseudo-terminal `columns`
// wide; the bytes the terminal received (the line discipline turns LF into
// CR LF).
Outcome TorvikOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         unsigned short columns) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) ExecTorvik(args, env);
    Outcome r;
    char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) r.out.append(chunk, size_t(n));
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

// Every file under the directory with its bytes.
std::map<std::string, std::string> Contents(const fs::path& dir) {
    // Keys are paths relative to dir, so comparing two snapshots with == shows a file added,
    // removed, renamed or changed. Empty directories do not show.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files[fs::relative(e.path(), dir).string()] = bytes.str();
    }
    return files;
}

class TorvikCli : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("torvik-cli-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "board");
        std::ofstream(root_ / "board" / "profile.json") << "{}\n";  // a board of the default profile, as vboard init makes
        fs::create_directories(root_ / "user");
        // Each run builds the board of the directory in its own process, on
        // the virtual clock, as a fresh start of the machine does.
        env_ = {{"VBOARD_STATE", (root_ / "board").string()}, {"XDG_STATE_HOME", (root_ / "user").string()},
                {"VBOARD_TRACE", ""}, {"VBOARD_IN_PROCESS", "1"}};
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_ / "unreadable.json", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    Outcome torvik(const std::vector<std::string>& args) { return Torvik(args, env_); }

    fs::path root_;
    std::map<std::string, std::string> env_;
};

TEST_F(TorvikCli, MalformedCommandLinesSayWhatWasWrongInOneLineAndChangeNothing) {
    ASSERT_EQ(torvik({"list"}).exit, 0);  // the board exists
    const std::string saved = (root_ / "saved.json").string();
    ASSERT_EQ(torvik({"save", saved}).exit, 0);
    fs::create_directories(root_ / "dir" / "inside");
    std::ofstream(root_ / "dir" / "inside" / "x") << "x";
    std::ofstream(root_ / "unreadable.json") << "{}";
    fs::permissions(root_ / "unreadable.json", fs::perms::none);
    const bool root = geteuid() == 0;  // reads what mode 000 forbids
    std::ofstream(root_ / "notjson.json") << "{ not json";
    std::ofstream(root_ / "afile") << "x";

    struct Case {
        std::vector<std::string> args;
        const char* error;  // a part of the one line
    };
    const std::vector<Case> cases = {
        {{"set", "Fast Boot", "0x1FFFFFFFF", "--apply"}, "no option \"0x1FFFFFFFF\""},
        {{"set", "CPU Cache Ratio", "0x1FFFFFFFF"}, "malformed value \"0x1FFFFFFFF\""},
        {{"set", "CPU Cache Ratio", "4294967296"}, "4294967296x is outside CPU Cache Ratio's 8x..80x"},
        {{"set", "CPU Cache Ratio", "0x30"}, "0x30 is a raw value: CPU Cache Ratio takes 8x..80x (raw 0..72); a raw index needs --raw (raw:0x30)"},
        {{"set", "CPU Cache Ratio", "raw:0x1FFFFFFFF"}, "\"0x1FFFFFFFF\" is not a raw value"},
        {{"set", "Fast Boot", "-1", "--apply"}, "no option \"-1\""},
        {{"set", "CPU Cache Ratio", "-3"}, "-3x is outside CPU Cache Ratio's 8x..80x"},
        {{"set", "Fast Boot", "5", "--apply"}, "Fast Boot takes an option by its label: Disabled, Auto (raw 0..1); a raw index needs --raw (raw:5)"},
        {{"set", "Fast Boot", "raw:5", "--apply"}, "Fast Boot (10080003) has no option 5; options: Disabled, Auto (raw 0..1)"},
        {{"set", "PPT Limit[W]", "5000", "--apply"}, "5000 W is outside PPT Limit[W]'s 0..4095 W"},
        {{"set", "PPT Limit[W]", "5000", "--raw"}, "is outside PPT Limit[W] (0B060081)'s 0..4095 W"},
        {{"set", "Performance Core Ratio", "60", "--apply"}, "is set one core-count group at a time: add --cores G (0-7)"},
        {{"set", "Performance Core Ratio", "60", "--cores", "8"}, "--cores: Value 8 not in range 0 to 7"},
        {{"set", "CPU Cache Ratio", "40", "--cores", "0"}, "has no core groups; --cores is for the core ratios"},
        {{"get", "Performance Core Ratio", "--group", "0"}, "a core ratio's core-count group is --cores 0"},
        {{"set", "PPT Limit[W]", "5000W", "--apply"}, "5000W is outside PPT Limit[W]'s 0..4095 W"},
        {{"set", "Package C State Limit", "0x1FF", "--apply"}, "0x1FF does not fit the byte"},
        {{"set", "Fast Boot", "12z"}, "no option \"12z\""},
        {{"set", "CPU Cache Ratio", "0x12G"}, "malformed value \"0x12G\""},
        {{"set", "DRAM Voltage", "1.353V", "--apply"}, "does not lie on the steps of 0.005 V"},
        {{"get", "DRAM Voltage"}, "\"DRAM Voltage\" names more than one item; give its ID (0302001B or 06020083)"},
        {{"set", "Default Performance Core Ratio", "1"}, "is read-only"},
        {{"set", "BCLK Frequency", "100MHz"}, "is disabled on this board"},
        {{"set", "Global Core SVID Voltage", "offset=-1000mV"}, "offset -1000 mV is outside -999..+999 mV"},
        {{"set", "Global Core SVID Voltage", "5"}, "takes NAME=VALUE sub-values"},
        {{"set", "Fast Boot"}, "value is required"},
        {{"set"}, "item is required"},
        {{"get"}, "item is required"},
        {{"get", "NoSuchItem"}, "no item \"NoSuchItem\""},
        {{"get", "boot mode after g3"}, "did you mean \"Boot mode afer G3\" (10080004)?"},
        {{"get", "00060001", "extra"}, "extra"},
        {{"list", "--frobnicate"}, "--frobnicate"},
        {{"list", "--group", "0x1FF"}, "--group takes a group's two hex digits"},
        {{"lsit"}, "unknown command \"lsit\"; did you mean list?"},
        {{}, "A subcommand is required"},
        {{"watch", "-i", "0", "-n", "1"}, "--interval"},
        {{"watch", "-n", "-1"}, "--count"},
        {{"watch", "NoSuchSensor", "-n", "1"}, "no item \"NoSuchSensor\""},
        {{"load"}, "load needs FILE (or --undo)"},
        {{"load", saved, "--undo"}, "load --undo takes no FILE"},
        {{"load", (root_ / "missing.json").string()}, "No such file or directory"},
        {{"load", (root_ / "dir").string()}, "is a directory"},
        {{"load", (root_ / "notjson.json").string()}, "notjson.json: not JSON: parse error at line 1, column 4"},
        {{"load", "--undo"}, "nothing to undo"},
        {{"save", (root_ / "dir").string()}, "is a directory"},
        {{"save", (root_ / "nowhere" / "x.json").string()}, "No such file or directory"},
        {{"--state", (root_ / "afile").string(), "list"}, "afile: not a directory"},
        {{"--state", (root_ / "missing").string(), "list"}, "missing: no such directory (make a board there with `vboard init "},
        {{"--state", (root_ / "dir").string(), "set", "Fast Boot", "Auto"}, "dir: holds no board (make a board there with `vboard init "},
        {{"--plugin", (root_ / "missing.so").string(), "list"}, "cannot load plug-in"},
    };
    std::vector<Case> all = cases;
    if (!root) all.push_back({{"load", (root_ / "unreadable.json").string()}, "Permission denied"});
    const auto before = Contents(root_ / "board");
    const auto user = Contents(root_ / "user");
    for (const Case& c : all) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        const Outcome r = torvik(c.args);
        EXPECT_NE(r.exit, 0) << line;
        EXPECT_GT(r.exit, 0) << line << ": ended by a signal";
        ASSERT_EQ(r.errLines().size(), 1u) << line << ":\n" << r.err;
        EXPECT_EQ(r.errLines()[0].rfind("torvik: ", 0), 0u) << line << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << line << ": " << r.err;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(Contents(root_ / "board"), before) << line << ": the board's state changed";
        EXPECT_EQ(Contents(root_ / "user"), user) << line << ": an undo file changed";
    }
    EXPECT_FALSE(fs::exists(root_ / "dir.tmp"));
    EXPECT_TRUE(fs::exists(root_ / "dir" / "inside" / "x"));
}

TEST_F(TorvikCli, UnderJsonEveryErrorIsAnObjectOnStdout) {
    std::ofstream(root_ / "afile") << "x";  // a state directory under a file cannot be made
    // The flag stands before the command in some rows and after it in others, and the failures
    // come from different stages: parsing, item lookup, value check, file access and reaching the
    // board.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--json", "get", "NoSuchItem"}, {"get", "NoSuchItem", "--json"}, {"--json", "set", "Fast Boot", "5"},
             {"--json", "lsit"}, {"--json", "load", (root_ / "missing.json").string()},
             {"watch", "--csv", "--json", "-n", "1"},
             {"--json", "--state", (root_ / "afile" / "x").string(), "list"}}) {
        const Outcome r = torvik(args);
        EXPECT_NE(r.exit, 0) << args[1];
        // The last argument turns exceptions off: text that is not JSON yields a discarded value,
        // which is_object rejects below with the output in the message.
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        if (args[0] == "watch") {
            EXPECT_EQ(j["error"], "--json and --csv do not go together");
        }
        ASSERT_TRUE(j.is_object()) << args[1] << ": " << r.out;
        EXPECT_TRUE(j["error"].is_string()) << r.out;
        EXPECT_EQ(r.err, "") << args[1];
    }
}

TEST_F(TorvikCli, AnUnreachableBoardIsFatalBeforeAnyValue) {
    // A board whose variable store cannot be read: the driver library fails every call.
    fs::create_directories(root_ / "broken" / "variables.json");
    std::ofstream(root_ / "broken" / "profile.json") << "{}\n";
    env_["VBOARD_STATE"] = (root_ / "broken").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"get", "Fast Boot"}, {"set", "Fast Boot", "Auto", "--apply"}, {"watch", "-n", "2", "--no-wait"},
             {"save", (root_ / "s.json").string()}}) {
        const Outcome r = torvik(args);
        EXPECT_EQ(r.exit, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0] << ": printed values of a board it cannot reach";
        ASSERT_EQ(r.errLines().size(), 1u) << r.err;
        EXPECT_EQ(r.errLines()[0].rfind("torvik: the board does not answer", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("KALO: virtual board unavailable"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(root_ / "s.json"));
}

TEST_F(TorvikCli, HelpAndVersionGoToStdout) {
    for (const char* flag : {"--help", "--version"}) {
        const Outcome r = torvik({flag});
        EXPECT_EQ(r.exit, 0) << flag;
        EXPECT_NE(r.out.find("torvik"), std::string::npos) << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
    EXPECT_NE(torvik({"set", "--help"}).out.find("--apply"), std::string::npos);
}

TEST_F(TorvikCli, ListFitsTheTerminalAndCutsNothingInAPipe) {
    auto widest = [](const std::string& text, const char* lineEnd) {
        size_t most = 0, lines = 0;
        for (size_t at = 0, end; (end = text.find(lineEnd, at)) != std::string::npos; at = end + strlen(lineEnd), ++lines) {
            size_t columns = 0;
            for (size_t k = at; k < end; ++k) columns += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
            most = std::max(most, columns);
        }
        return std::make_pair(most, lines);
    };
    env_["NO_COLOR"] = "1";
    for (unsigned short columns : {80, 160}) {
        const Outcome t = TorvikOnTerminal({"list"}, env_, columns);
        ASSERT_EQ(t.exit, 0) << t.out;
        EXPECT_EQ(widest(t.out, "\r\n").first, size_t(columns)) << t.out;
        EXPECT_EQ(t.out.find("\x1b"), std::string::npos) << "NO_COLOR: no escape sequences";
        if (columns == 80) {
            EXPECT_NE(t.out.find("0E08002A CPU Graphics Load-line Calibrat\xE2\x80\xA6 Level 4        Level 1|Level 2|Level \xE2\x80\xA6\r\n"), std::string::npos) << t.out;
        } else {
            EXPECT_NE(t.out.find("Level 1|Level 2|Level 3|Level 4|Level 5|Level 6|Level 7\r\n"), std::string::npos) << t.out;
        }
    }
    const Outcome r = torvik({"list"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.find("\xE2\x80\xA6"), std::string::npos) << "nothing cut in a pipe";
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_NE(r.out.find("0E08002A CPU Graphics Load-line Calibration  Level 4 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Level 1|Level 2|Level 3|Level 4|Level 5|Level 6|Level 7\n"), std::string::npos);
    EXPECT_GT(widest(r.out, "\n").second, 80u);
    EXPECT_NE(r.out.find("-- 03 overclocking -"), std::string::npos);
    EXPECT_NE(r.out.find("10080003 Fast Boot"), std::string::npos);
    EXPECT_EQ(r.out.find("000600A0"), std::string::npos) << "unnamed rows only with -v";
    EXPECT_NE(torvik({"list", "-v"}).out.find("000600A0"), std::string::npos);

    const Outcome sensors = torvik({"list", "--sensors"});
    EXPECT_NE(sensors.out.find("06030012 CPU "), std::string::npos);
    EXPECT_EQ(sensors.out.find("Fast Boot"), std::string::npos);
    const Outcome group = torvik({"list", "--group", "10"});
    EXPECT_NE(group.out.find("Fast Boot"), std::string::npos);
    EXPECT_EQ(group.out.find("CPU Cache Ratio"), std::string::npos);
    const Outcome settings = torvik({"list", "--settings"});
    EXPECT_NE(settings.out.find("CPU Cache Ratio"), std::string::npos);
    EXPECT_EQ(settings.out.find("06030012 CPU "), std::string::npos) << "a sensor is no setting";
}

TEST_F(TorvikCli, DebugWorksOnEveryCommand) {
    const std::string saved = (root_ / "saved.json").string();
    // Order matters: the save row writes the file that the load row reads. The flag is tried
    // before the command, right after it and at the end.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--debug", "list"}, {"get", "Fast Boot", "--debug"}, {"set", "--debug", "CPU Cache Ratio", "40x"},
             {"watch", "-n", "1", "--no-wait", "CPU", "--debug"}, {"--debug", "save", saved},
             {"load", saved, "--dry-run", "--debug"}}) {
        const Outcome r = torvik(args);
        EXPECT_EQ(r.exit, 0) << args[0] << args[1] << ": " << r.err;
        EXPECT_NE(r.err.find("debug: register item 000600A0"), std::string::npos) << args[0] << args[1];
    }
}

TEST_F(TorvikCli, TheNextCommandRollsBackALoadThatDidNotFinish) {
    // A load's journal left behind, as by a process killed after its first
    // set: the board holds part of the load, the journal what it held before.
    ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);
    const std::string file = (root_ / "auto.json").string();
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"save", file}).exit, 0);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"load", file}).exit, 0);  // the undo file holds Disabled
    fs::path dir;
    for (const auto& e : fs::directory_iterator(root_ / "board" / "records")) dir = e.path();
    ASSERT_TRUE(fs::exists(dir / "undo.json"));
    fs::rename(dir / "undo.json", dir / "load-journal.json");

    const Outcome r = torvik({"get", "Fast Boot"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("torvik: a load that did not finish (started "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("was rolled back: 1 item(s) set back"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("value      Disabled\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "load-journal.json"));
    EXPECT_EQ(torvik({"list"}).err, "") << "a second command finds nothing to roll back";
}

TEST_F(TorvikCli, ASetSaysWhereTheValueWentOnItsFirstLine) {
    struct SetCase {
        std::vector<std::string> args;
        const char* first;  // the first line
        const char* more;   // a later line, or nullptr
        int exit;
    };
    const SetCase cases[] = {
        // A firmware-kept item: stored with --apply, nowhere without.
        {{"set", "Fast Boot", "Auto"}, "Fast Boot (10080003): not kept: the board holds Disabled",
         "add --apply to store it for the next boot", 1},
        {{"set", "fast boot", "auto", "--apply"}, "Fast Boot (10080003): stored (applied at the next boot)", nullptr, 0},
        {{"set", "Fast Boot", "Auto", "--apply"}, "Fast Boot (10080003): stored (applied at the next boot)",
         "(unchanged)", 0},
        {{"set", "Fast Boot", "Disabled", "--apply", "--immediate"}, "Fast Boot (10080003): stored (applied at the next boot)",
         "changes the hardware only at the next boot (--immediate)", 1},
        // A hardware item that stores nothing: live whatever the flags.
        {{"set", "CPU Cache Ratio", "40"}, "CPU Cache Ratio (030600FD): live (not stored; lost at the next restart)",
         nullptr, 0},
        {{"set", "CPU Cache Ratio", "41", "--apply"}, "CPU Cache Ratio (030600FD): live (not stored; lost at the next restart)",
         "keeps nothing in the firmware's settings (--apply)", 1},
        {{"set", "Global Core SVID Voltage", "offset=-50mV"},
         "Global Core SVID Voltage (030D0012): live (not stored; lost at the next restart)", "offset -50 mV", 0},
        // A rail with both: stored and pending, live and stored, live only,
        // nowhere. (Each run is a fresh start of the board from its files:
        // the rail at its reset value, the stored setting kept.)
        {{"set", "0302001B", "1.35", "--apply"},
         "DRAM Voltage (0302001B): stored (applied at the next boot; the board runs 1.200 V until then)", nullptr, 0},
        {{"set", "0302001B", "1350mV", "--immediate"}, "DRAM Voltage (0302001B): live and stored", nullptr, 0},
        {{"set", "0302001B", "1.4", "--immediate"}, "DRAM Voltage (0302001B): live (not stored; lost at the next restart)",
         nullptr, 0},
        {{"set", "0302001B", "1.45"}, "DRAM Voltage (0302001B): not kept: the board holds 1.200 V, stored 1.350 V",
         "add --immediate to run it now, or --apply to store it for the next boot", 1},
        {{"set", "0302001B", "raw:50", "--apply", "--immediate"}, "DRAM Voltage (0302001B): live and stored",
         "1.200 V \xE2\x86\x92 1.250 V, the plug-in answered OK", 0},
        // An item whose get answers no value: sent, nothing to check it by.
        {{"set", "Enter Bios Setting", "on"}, "Enter Bios Setting (10070002): sent (the item reports no value to check it by)",
         nullptr, 0},
        // A core ratio, a group at a time.
        {{"set", "Performance Core Ratio", "60", "--cores", "0", "--apply"},
         "Performance Core Ratio (03060013) group 0: stored (applied at the next boot; the board runs 58x (5.80 GHz) until "
         "then)",
         nullptr, 0},
    };
    for (const SetCase& c : cases) {
        const Outcome r = torvik(c.args);
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        EXPECT_EQ(r.exit, c.exit) << line << ": " << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first) << line;
        if (c.more) {
            EXPECT_NE(r.out.find(c.more), std::string::npos) << line << ": " << r.out;
        }
    }
    EXPECT_NE(torvik({"get", "Fast Boot"}).out.find("value      Disabled\n"), std::string::npos);
    const Outcome dram = torvik({"get", "0302001B"});
    EXPECT_NE(dram.out.find("value      1.200 V\n"), std::string::npos) << dram.out;
    EXPECT_NE(dram.out.find("state      live 1.200 V, stored 1.250 V (pending at the next boot)\n"), std::string::npos)
        << dram.out;
}

TEST_F(TorvikCli, ASettingsFileEditedByHandInUnitsLoadsAndUndoAndRedoSayWhatTheyDid) {
    const fs::path file = root_ / "settings.json";
    ASSERT_EQ(torvik({"save", file.string()}).exit, 0);
    std::stringstream saved;
    saved << std::ifstream(file).rdbuf();
    auto edit = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // As a person edits it: the value in units, the raw index deleted.
    std::string text = edit(saved.str(), "\"label\": \"Fast Boot\",\n      \"value\": \"Disabled\",\n      \"raw\": 0",
                            "\"label\": \"Fast Boot\",\n      \"value\": \"auto\"");
    text = edit(text, "\"label\": \"DRAM Voltage\",\n      \"value\": \"1.200 V\",\n      \"raw\": 40",
                "\"label\": \"DRAM Voltage\",\n      \"value\": \"1.35\"");
    std::ofstream(file) << text;
    const Outcome load = torvik({"load", file.string()});
    EXPECT_EQ(load.exit, 0) << load.err;
    EXPECT_EQ(load.out,
              "change DRAM Voltage (0302001B): live 1.200 V \xE2\x86\x92 1.350 V, stored 1.200 V \xE2\x86\x92 1.350 V\n"
              "change Fast Boot (10080003): stored Disabled \xE2\x86\x92 Auto\n"
              "loaded: 2 item(s) changed\n"
              "to undo: torvik load --undo\n");
    EXPECT_NE(torvik({"get", "Fast Boot"}).out.find("value      Auto\n"), std::string::npos);

    // A value and a raw index that disagree: refused, naming both.
    std::ofstream(file) << edit(saved.str(), "DRAM Voltage\",\n      \"value\": \"1.200 V\"", "DRAM Voltage\",\n      \"value\": \"1.4 V\"");
    const Outcome refused = torvik({"load", file.string()});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.out.find("refused: DRAM Voltage (0302001B): the file's value \"1.4 V\" (raw 80) and its raw 40 "
                               "(1.200 V) disagree"),
              std::string::npos)
        << refused.out;

    const Outcome undo = torvik({"load", "--undo"});
    EXPECT_EQ(undo.exit, 0) << undo.err;
    EXPECT_NE(undo.out.find("change Fast Boot (10080003): stored Auto \xE2\x86\x92 Disabled\n"), std::string::npos)
        << undo.out;
    EXPECT_NE(undo.out.find("\nundone: the board is as it was before the load of " + file.string()), std::string::npos)
        << undo.out;
    const Outcome redo = torvik({"load", "--undo"});
    EXPECT_EQ(redo.exit, 0) << redo.err;
    EXPECT_NE(redo.out.find("change Fast Boot (10080003): stored Disabled \xE2\x86\x92 Auto\n"), std::string::npos)
        << redo.out;
    EXPECT_NE(redo.out.find("\nredone: the load of " + file.string()), std::string::npos) << redo.out;
    EXPECT_NE(torvik({"load", "--undo"}).out.find("\nundone: "), std::string::npos);
}

// The golden commands (tests/tools/golden/cli/commands.tsv): name, exit
// status, arguments.
struct GoldenCommand {
    std::string name;
    int exit;
    std::vector<std::string> args;
};
std::vector<GoldenCommand> GoldenCommands() {
    std::vector<GoldenCommand> commands;
    std::ifstream in(std::string(GOLDEN_DIR) + "/cli/commands.tsv");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string f; std::getline(words, f, '\t');) fields.push_back(f);
        commands.push_back({fields[0], std::stoi(fields[1]), {fields.begin() + 2, fields.end()}});
    }
    return commands;
}
// A processor that holds a core voltage target above the item's range
// (3999 mV; the range ends at 1920 mV): torvik shows what it holds, marked
// outside the range, refuses a set of it, and a set of another sub-value
// leaves the target where it is.
TEST_F(TorvikCli, AnInternalVoltageOutsideItsRangeIsShownAndItsSetRefused) {
    {
        std::ofstream profile(root_ / "board" / "profile.json");
        profile << R"({"cpu": {"ocMailbox": {"cores": {"voltageTarget": 4095, "voltageTargetMode": 1}}}})";
    }
    const Outcome get = torvik({"get", "-v", "Global Core SVID Voltage"});
    ASSERT_EQ(get.exit, 0) << get.err;
    EXPECT_NE(get.out.find("3999 mV (outside the range)  (none, 251..1920 mV, default 1000 mV; raw 3749)"),
              std::string::npos)
        << get.out;
    const Outcome list = torvik({"list", "--group", "03"});
    EXPECT_NE(list.out.find("target 3999 mV (outside the range), mode 1"), std::string::npos) << list.out;
    const Outcome json = torvik({"get", "Global Core SVID Voltage", "--json"});
    const auto target = nlohmann::json::parse(json.out)["subValues"][1];
    EXPECT_EQ(target["value"], 3749);
    EXPECT_EQ(target["inRange"], false);

    const Outcome refused = torvik({"set", "Global Core SVID Voltage", "target=3999mV"});
    EXPECT_NE(refused.exit, 0);
    EXPECT_NE(refused.err.find("target 3999 mV is outside none, 251..1920 mV"), std::string::npos) << refused.err;
    // The processor's settings last as long as the process's board: the set
    // reads them back itself.
    const Outcome offset = torvik({"--json", "set", "Global Core SVID Voltage", "offset=-50mV"});
    EXPECT_EQ(offset.exit, 0) << offset.out << offset.err;
    EXPECT_EQ(nlohmann::json::parse(offset.out)["after"]["live"]["text"],
              "offset -50 mV, target 3999 mV (outside the range), mode 1")
        << offset.out;
}

// --- the board's records: journal, undo file and history per board identity,
// the board's session, hostile files, a board that stops answering ---

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Whole outputs as contracts: every golden command in a pipe (UTF-8, LF) and
// on a terminal 100 columns wide (what the line discipline makes of the same
// text: CR LF), each sequence on a board of its own, compared byte for byte.
// TORVIK_UPDATE_GOLDEN=1 writes the files instead; read each diff.
TEST_F(TorvikCli, WholeOutputsAreTheGoldenFilesInAPipeAndOnATerminal) {
    const fs::path dir = fs::path(GOLDEN_DIR) / "cli";
    const bool update = getenv("TORVIK_UPDATE_GOLDEN") != nullptr;
    const std::vector<GoldenCommand> commands = GoldenCommands();
    ASSERT_GT(commands.size(), 10u);
    std::map<std::string, std::string> piped;
    for (const GoldenCommand& c : commands) {
        const Outcome r = torvik(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        piped[c.name] = r.out;
        if (update) std::ofstream(dir / (c.name + ".txt"), std::ios::binary) << r.out;
        else EXPECT_EQ(r.out, ReadText(dir / (c.name + ".txt"))) << c.name << " in a pipe";
    }
    std::map<std::string, std::string> env = env_;
    fs::create_directories(root_ / "terminal-board");
    std::ofstream(root_ / "terminal-board" / "profile.json") << "{}\n";  // a second board of the default profile
    env["VBOARD_STATE"] = (root_ / "terminal-board").string();
    env["NO_COLOR"] = "1";
    for (const GoldenCommand& c : commands) {
        const Outcome r = TorvikOnTerminal(c.args, env, 100);
        EXPECT_EQ(r.exit, c.exit) << c.name;
        std::string text = r.out;
        for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; ++at) text.erase(at, 1);
        EXPECT_EQ(text.find('\r'), std::string::npos) << c.name << ": a CR that is not the terminal's";
        const fs::path tty = dir / (c.name + ".tty.txt");
        if (update) {
            if (text != piped[c.name]) std::ofstream(tty, std::ios::binary) << text;
            else fs::remove(tty);
        } else {
            EXPECT_EQ(text, ReadText(fs::exists(tty) ? tty : dir / (c.name + ".txt"))) << c.name << " on a terminal";
        }
    }
    if (update) GTEST_SKIP() << "wrote the golden files in " << dir;
}

// Colour on a terminal only: the refusal and the outcome that is not where
// it was asked in red, a pending value in yellow; none in a pipe, none with
// NO_COLOR.
TEST_F(TorvikCli, ColourOnlyOnATerminalAndNeverWithNoColor) {
    env_.erase("NO_COLOR");
    std::map<std::string, std::string> env = env_;
    env["NO_COLOR"] = "";
    EXPECT_EQ(torvik({"set", "0302001B", "1.3", "--apply"}).exit, 0);
    const Outcome pending = TorvikOnTerminal({"get", "0302001B"}, env, 100);
    EXPECT_NE(pending.out.find("\x1b[33mlive 1.200 V, stored 1.300 V (pending at the next boot)\x1b[0m"),
              std::string::npos)
        << pending.out;
    const Outcome notKept = TorvikOnTerminal({"set", "Fast Boot", "Auto"}, env, 100);
    EXPECT_NE(notKept.out.find("\x1b[31mnot kept: the board holds Disabled\x1b[0m"), std::string::npos) << notKept.out;
    const Outcome refused = TorvikOnTerminal({"set", "Fast Boot", "Maybe"}, env, 100);
    EXPECT_NE(refused.out.find("torvik: \x1b[31mno option \"Maybe\""), std::string::npos) << refused.out;
    EXPECT_EQ(torvik({"get", "0302001B"}).out.find('\x1b'), std::string::npos) << "a pipe gets no colour";
    env["NO_COLOR"] = "1";
    EXPECT_EQ(TorvikOnTerminal({"get", "0302001B"}, env, 100).out.find('\x1b'), std::string::npos);
    env["TERM"] = "dumb";
    env["NO_COLOR"] = "";
    EXPECT_EQ(TorvikOnTerminal({"get", "0302001B"}, env, 100).out.find('\x1b'), std::string::npos);
}

// --- the board's records: journal, undo file and history per board identity,
// the board's session, hostile files, a board that stops answering ---

// The board's records directory, as torvik names the board in its history.
fs::path RecordsOf(const std::function<Outcome(const std::vector<std::string>&)>& run, const fs::path& board) {
    const Outcome r = run({"history", "--json"});
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["board"].is_string()) << r.out << r.err;
    return board / "records" / (j.is_object() && j["board"].is_string() ? j["board"].get<std::string>() : "?");
}

// A load killed after its first set left its journal behind through one
// name of the board's directory; a set made through another name (a
// symbolic link) rolls it back first, and no later command undoes the set.
TEST_F(TorvikCli, ALoadLeftUnfinishedIsRolledBackBeforeTheNextSetWhateverNameReachesTheBoard) {
    fs::create_directory_symlink(root_ / "board", root_ / "link");
    const std::string file = (root_ / "auto.json").string();
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"save", file}).exit, 0);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"load", file}).exit, 0);  // the undo file holds Disabled, the board Auto
    const fs::path records = RecordsOf([this](const std::vector<std::string>& a) { return torvik(a); }, root_ / "board");
    ASSERT_TRUE(fs::exists(records / "undo.json"));
    fs::rename(records / "undo.json", records / "load-journal.json");  // as a load killed after its set

    env_["VBOARD_STATE"] = (root_ / "link").string();
    const Outcome set = torvik({"set", "Boot mode afer G3", "Fast Boot", "--apply"});
    EXPECT_EQ(set.exit, 0) << set.err;
    EXPECT_NE(set.err.find("was rolled back: 1 item(s) set back"), std::string::npos) << set.err;
    EXPECT_FALSE(fs::exists(records / "load-journal.json"));
    env_["VBOARD_STATE"] = (root_ / "board").string();
    const Outcome after = torvik({"get", "Boot mode afer G3"});
    EXPECT_EQ(after.err, "") << "a second rollback";
    EXPECT_NE(after.out.find("value      Fast Boot"), std::string::npos) << after.out;
    EXPECT_NE(torvik({"get", "Fast Boot"}).out.find("value      Disabled"), std::string::npos);
}

// Every file torvik reads, made hostile: one line naming the file and the
// place (an object under --json), exit 1 (1e400 once aborted it with 134),
// and the commands that do not need the file are not stopped by it.
TEST_F(TorvikCli, EveryFileItReadsIsCheckedAndNeverStopsTheCommandsThatDoNotNeedIt) {
    const std::string saved = (root_ / "saved.json").string();
    ASSERT_EQ(torvik({"save", saved}).exit, 0);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"load", saved}).exit, 0);  // an undo file and a history
    const fs::path records = RecordsOf([this](const std::vector<std::string>& a) { return torvik(a); }, root_ / "board");
    const std::string good = ReadText(saved);
    struct Hostile {
        const char* what;
        std::string text;
        const char* error;
    };
    const std::string firstValue = std::regex_replace(good, std::regex("\"raw\": [0-9]+"), "\"raw\": 1e400",
                                                      std::regex_constants::format_first_only);
    const Hostile hostile[] = {
        {"a number past a double", firstValue, "not JSON: items[0].raw: number overflow parsing '1e400'"},
        {"truncated", good.substr(0, good.size() / 2), "not JSON: "},
        {"deep nesting", "{\"format\": " + std::string(50000, '[') + std::string(50000, ']') + "}", "nested deeper than"},
        {"a wrong type", std::regex_replace(good, std::regex("\"items\": \\["), "\"items\": 7, \"x\": ["), "items"},
    };
    for (const Hostile& h : hostile) {
        SCOPED_TRACE(h.what);
        // A settings file: refused before anything is set.
        std::ofstream(root_ / "hostile.json", std::ios::trunc) << h.text;
        const auto board = Contents(root_ / "board");
        Outcome r = torvik({"load", (root_ / "hostile.json").string()});
        EXPECT_EQ(r.exit, 1) << r.err;
        // Text that is no JSON is an error on stderr; JSON of the wrong
        // shape is the load's refusal.
        ASSERT_EQ((Outcome{0, "", r.out + r.err}.errLines().size()), 1u) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(h.error), std::string::npos) << r.out << r.err;
        if (!r.err.empty()) {
            EXPECT_NE(r.err.find("hostile.json: not JSON: "), std::string::npos) << r.err;
        }
        r = torvik({"load", (root_ / "hostile.json").string(), "--json"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "");
        const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("error")) << r.out;
        EXPECT_EQ(Contents(root_ / "board"), board);

        // The undo file: load --undo says so; list and get go on.
        fs::copy_file(records / "undo.json", root_ / "undo.keep", fs::copy_options::overwrite_existing);
        std::ofstream(records / "undo.json", std::ios::trunc) << h.text;
        r = torvik({"load", "--undo"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE((r.out + r.err).find(h.error), std::string::npos) << r.out << r.err;
        if (!r.err.empty()) {
            EXPECT_NE(r.err.find("undo.json: not JSON: "), std::string::npos) << r.err;
        }
        r = torvik({"list"});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err, "");
        fs::copy_file(root_ / "undo.keep", records / "undo.json", fs::copy_options::overwrite_existing);

        // The history: `history` says so; a set goes on and sets it aside.
        std::ofstream(records / "history.json", std::ios::trunc) << h.text;
        r = torvik({"history"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("history.json"), std::string::npos) << r.err;
        r = torvik({"set", "Fast Boot", "Auto", "--apply"});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.err.find("set aside as"), std::string::npos) << r.err;
        EXPECT_EQ(torvik({"history"}).exit, 0);
        ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);

        // A journal left by a load: reported and set aside, never in the way.
        std::ofstream(records / "load-journal.json", std::ios::trunc) << h.text;
        r = torvik({"list"});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("Fast Boot"), std::string::npos);
        EXPECT_NE(r.err.find("load-journal.json"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("set aside as"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(records / "load-journal.json"));
        EXPECT_EQ(torvik({"get", "Fast Boot"}).err, "");
    }
}

// A symbolic link planted in the board's records directory in place of each
// file torvik keeps there is never followed: what it points at (a file that
// would set the board back, or a history with entries of its own) stays as
// it was and acts on nothing; the command says so, or sets the link aside.
TEST_F(TorvikCli, ALinkInPlaceOfItsOwnFilesIsNeverFollowed) {
    const std::string saved = (root_ / "would-set-back.json").string();
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"save", saved}).exit, 0);
    const std::string wouldSetBack = ReadText(saved);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);
    const fs::path records = RecordsOf([this](const std::vector<std::string>& a) { return torvik(a); }, root_ / "board");
    const std::string history = ReadText(records / "history.json");
    ASSERT_NE(history.find("Fast Boot"), std::string::npos);
    struct Planted {
        const char* name;
        std::string target;  // the text of what the link points at
        std::vector<std::string> command;
        int exit;
        const char* said;  // in its stdout or stderr
    };
    const Planted planted[] = {
        {"load-journal.json", wouldSetBack, {"list"}, 0, "symbolic link, which is never followed"},
        {"undo.json", wouldSetBack, {"load", "--undo"}, 1, "symbolic link, which is never followed"},
        {"history.json", history, {"history"}, 1, "symbolic link, which is never followed"},
        {"history.json", history, {"set", "CPU C states", "off", "--apply"}, 0, "set aside as"},
        {"history.json.lock", "12345\n", {"set", "CPU C states", "on", "--apply"}, 0, "CPU C states"},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(std::string(p.name) + " for " + p.command[0]);
        const fs::path target = root_ / (std::string("target-") + p.name);
        std::ofstream(target, std::ios::binary) << p.target;
        const std::string before = ReadText(target);
        fs::path link = records / p.name;
        std::error_code ec;
        fs::rename(link, records / (std::string(p.name) + ".kept"), ec);
        fs::create_symlink(target, link);
        // A lock file of a holder long gone, so that the lock is broken rather than waited for.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
        const Outcome r = torvik(p.command);
        EXPECT_EQ(r.exit, p.exit) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(p.said), std::string::npos) << r.out << r.err;
        EXPECT_EQ(ReadText(target), before) << "written through the link";
        EXPECT_EQ(r.out.find("12:00"), std::string::npos);
        const nlohmann::json got = nlohmann::json::parse(torvik({"--json", "get", "Fast Boot"}).out);
        EXPECT_EQ(got["display"]["text"], "Disabled") << "the link's target acted on the board";
        fs::remove(link, ec);
        fs::rename(records / (std::string(p.name) + ".kept"), link, ec);
    }
}

// The board's records directories must be the user's own: one that another
// user can write (its group or everyone) is refused with the chmod that
// fixes it; a load, which needs its journal there, changes nothing.
TEST_F(TorvikCli, RecordsInADirectoryOthersCanWriteAreRefusedSayingHowToFixIt) {
    const std::string saved = (root_ / "saved.json").string();
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"save", saved}).exit, 0);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);
    const fs::path records = RecordsOf([this](const std::vector<std::string>& a) { return torvik(a); }, root_ / "board");
    for (const auto& [dir, mode, shown, cStates] : std::vector<std::tuple<fs::path, fs::perms, std::string, std::string>>{
             {records, fs::perms(0757), "0757", "off"}, {records.parent_path(), fs::perms(0770), "0770", "on"}}) {
        SCOPED_TRACE(dir.string());
        fs::permissions(dir, mode);
        const std::string fix = dir.string() + " can be written by other users (mode " + shown + "): chmod go-w " + dir.string();
        const std::string history = ReadText(records / "history.json");
        const Outcome load = torvik({"load", saved});
        EXPECT_EQ(load.exit, 1);
        EXPECT_NE(load.err.find(fix), std::string::npos) << load.err;
        const Outcome set = torvik({"set", "CPU C states", cStates, "--apply"});
        EXPECT_EQ(set.exit, 0) << set.err;
        EXPECT_NE(set.err.find("the change is not in the board's history: " + fix), std::string::npos) << set.err;
        EXPECT_EQ(ReadText(records / "history.json"), history) << "written into a directory others can write";
        const nlohmann::json got = nlohmann::json::parse(torvik({"--json", "get", "Fast Boot"}).out);
        EXPECT_EQ(got["display"]["text"], "Disabled");
        fs::permissions(dir, fs::perms(0755));
    }
}

// Every set, load and undo is in the board's history, oldest first, in the
// items' units, with where the value went.
TEST_F(TorvikCli, HistoryListsEveryChangeWithWhereItWent) {
    const std::string saved = (root_ / "saved.json").string();
    ASSERT_EQ(torvik({"save", saved}).exit, 0);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"set", "CPU Cache Ratio", "40x"}).exit, 0);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);  // unchanged: no entry
    ASSERT_EQ(torvik({"load", saved}).exit, 0);
    ASSERT_EQ(torvik({"load", "--undo"}).exit, 0);
    const Outcome r = torvik({"history"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> want = {
        "torvik set  10080003 Fast Boot: Disabled \xE2\x86\x92 Auto  (stored)",
        "torvik set  030600FD CPU Cache Ratio: 50x (5.00 GHz) \xE2\x86\x92 40x (4.00 GHz)  (live)",
        "torvik load  10080003 Fast Boot: Auto \xE2\x86\x92 Disabled  (stored)  from " + saved,
        "torvik undo  10080003 Fast Boot: Disabled \xE2\x86\x92 Auto  (stored)",
    };
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 21 ? l.substr(21) : l);
    EXPECT_EQ(lines, want) << r.out;
    const nlohmann::json j = nlohmann::json::parse(torvik({"history", "--json", "-n", "1"}).out);
    ASSERT_EQ(j["entries"].size(), 1u);
    EXPECT_EQ(j["entries"][0]["action"], "undo");
    EXPECT_EQ(j["entries"][0]["idHex"], "10080003");
    EXPECT_EQ(j["entries"][0]["new"], "Auto");
    EXPECT_EQ(j["entries"][0]["stored"], true);
}

// The board in its own process, shared by every run (sessions are the board
// process's): torvik and the board tools probe as separate programs. The
// board runs on a virtual clock (the plug-in's waits move it) where no
// test needs a program's real duration.
class TorvikOnBoardProcess : public TorvikCli {
protected:
    void SetUp() override {
        TorvikCli::SetUp();
        env_["VBOARD_IN_PROCESS"] = "";
        env_["VBOARD_SERVER"] = VBOARD_PATH;
        env_["VBOARD_CLOCK"] = "virtual";
    }
    void TearDown() override {
        for (const fs::path& dir : boards_) (void)system((std::string(VBOARD_PATH) + " stop '" + dir.string() + "' >/dev/null 2>&1").c_str());
        TorvikCli::TearDown();
    }
    // The board tools probe holding the session until Release().
    struct Holder {
        pid_t pid = -1;
        int in = -1;
        std::string line;
        void Release() {
            if (in >= 0) close(in);
            in = -1;
            if (pid > 0) waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Holder() { Release(); }
    };
    std::unique_ptr<Holder> Hold(const std::string& what) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(pipe(toChild), 0);
        EXPECT_EQ(pipe(fromChild), 0);
        auto h = std::make_unique<Holder>();
        h->pid = fork();
        if (h->pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]), close(fromChild[0]);
            for (const auto& [name, value] : env_) {
                if (value.empty()) unsetenv(name.c_str());
                else setenv(name.c_str(), value.c_str(), 1);
            }
            execl(BOARD_TOOLS_PROBE_PATH, BOARD_TOOLS_PROBE_PATH, "hold", what.c_str(), nullptr);
            _exit(127);
        }
        close(toChild[0]), close(fromChild[1]);
        h->in = toChild[1];
        fcntl(h->in, F_SETFD, FD_CLOEXEC);  // the probe's input ends only when the test closes it
        char c;
        while (read(fromChild[0], &c, 1) == 1 && c != '\n') h->line += c;
        close(fromChild[0]);
        return h;
    }
    std::vector<fs::path> boards_{root_ / "board"};
};

// Another program's session: a load and a set are refused at once with one
// line naming the holder, nothing changes, reading goes on; --wait waits
// until the holder ends.
TEST_F(TorvikOnBoardProcess, AnotherHoldersSessionRefusesChangesAtOnceAndWaitWaits) {
    const std::string saved = (root_ / "saved.json").string();
    ASSERT_EQ(torvik({"set", "Fast Boot", "Auto", "--apply"}).exit, 0);
    ASSERT_EQ(torvik({"save", saved}).exit, 0);
    ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);
    auto holder = Hold("fenwick update (pid 4242)");
    ASSERT_EQ(holder->line, "granted");
    const std::string variables = ReadText(root_ / "board" / "variables.json");
    const std::regex busy("torvik: the board is busy: fenwick update \\(pid 4242\\) since [0-2][0-9]:[0-5][0-9]:[0-6][0-9]; "
                          "nothing was changed.*\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"load", saved}, {"set", "Fast Boot", "Auto", "--apply"}, {"load", "--undo"}}) {
        const auto t0 = std::chrono::steady_clock::now();
        const Outcome r = torvik(args);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << args[0] << ": not at once";
        EXPECT_EQ(r.exit, 1) << args[0];
        EXPECT_TRUE(std::regex_match(r.err, busy)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(ReadText(root_ / "board" / "variables.json"), variables);
    EXPECT_EQ(torvik({"get", "Fast Boot"}).exit, 0) << "reading goes on";

    Outcome waited;
    std::thread waiter([&] { waited = torvik({"load", saved, "--wait"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the board process keeps real time
    holder->Release();
    waiter.join();
    EXPECT_EQ(waited.exit, 0) << waited.err;
    EXPECT_NE(waited.out.find("loaded: 1 item(s) changed"), std::string::npos) << waited.out;
}

// The board killed while a load runs (once its journal is down): the load
// ends within a bound, says which items it knows in which state and invents
// nothing; the next command, on a board started anew, rolls the load back.
TEST_F(TorvikOnBoardProcess, ABoardKilledDuringALoadEndsItBoundedWithWhatIsKnown) {
    env_["VBOARD_CLOCK"] = "real";  // the kill must land while the load still runs
    const std::string saved = (root_ / "saved.json").string();
    ASSERT_EQ(torvik({"save", saved}).exit, 0);
    for (const auto& [item, value] : std::vector<std::pair<std::string, std::string>>{
             {"Fast Boot", "Auto"}, {"Intel(R) SpeedStep(tm)", "Disabled"}, {"CPU C states", "Disabled"},
             {"Boot mode afer G3", "Fast Boot"}})
        ASSERT_EQ(torvik({"set", item, value, "--apply"}).exit, 0) << item;
    const std::string variables = ReadText(root_ / "board" / "variables.json");
    const fs::path records = RecordsOf([this](const std::vector<std::string>& a) { return torvik(a); }, root_ / "board");
    std::atomic<bool> done{false};
    std::thread killer([&] {
        while (!done && !fs::exists(records / "load-journal.json")) std::this_thread::yield();
        const std::string endpoint = ReadText(root_ / "board" / "board.endpoint");
        std::smatch m;
        if (std::regex_search(endpoint, m, std::regex("pid ([0-9]+)"))) kill(pid_t(std::stoi(m[1])), SIGKILL);
    });
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome r = torvik({"load", saved});
    done = true;
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.out.find("the board stopped answering during the load"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("the board holds"), std::string::npos) << "an invented value: " << r.out;
    EXPECT_EQ(r.out.find("set back"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(records / "load-journal.json"));

    const Outcome next = torvik({"list"});
    EXPECT_EQ(next.exit, 0) << next.err;
    EXPECT_NE(next.err.find("was rolled back"), std::string::npos) << next.err;
    EXPECT_EQ(ReadText(root_ / "board" / "variables.json"), variables) << "the stored settings from before the load";
    EXPECT_FALSE(fs::exists(records / "load-journal.json"));
}

// The board's power cut at an SMI of a single set (`vboard fault DIR
// power-cut --after-port-writes N --port 0xB2`, armed in the running board):
// the set ends at once with exit 1, says the value is unknown, reports
// nothing OK, and under --json prints one document. The cut points
// straddle the SMI that stores the value: the board powered on anew holds
// the old value after some and the new one after others, which the set
// could not tell.
TEST_F(TorvikOnBoardProcess, APowerCutDuringASetLeavesTheValueUnknown) {
    const fs::path board = root_ / "board";
    // The SMIs of the plug-in's load and one read of the item: the set's own come next.
    const fs::path trace = root_ / "get.trace";
    env_["VBOARD_TRACE"] = trace.string();
    ASSERT_EQ(torvik({"get", "Fast Boot"}).exit, 0);
    env_["VBOARD_TRACE"] = "";
    std::istringstream lines(ReadText(trace));
    int loadAndRead = 0;
    for (std::string l; std::getline(lines, l);) loadAndRead += l.find(" smi code=") != std::string::npos;
    ASSERT_GT(loadAndRead, 0);

    std::set<std::string> heldAfterwards;
    int n = 0;
    for (const int past : {-1, 0, 1, 4}) {
        const bool json = n++ % 2 == 1;
        SCOPED_TRACE("cut at SMI " + std::to_string(loadAndRead + past) + (json ? " (--json)" : ""));
        ASSERT_EQ(torvik({"set", "Fast Boot", "Disabled", "--apply"}).exit, 0);
        const std::string arm = std::string(VBOARD_PATH) + " fault '" + board.string() + "' power-cut --port 0xB2 " +
                                "--after-port-writes " + std::to_string(loadAndRead + past) + " >/dev/null";
        ASSERT_EQ(system(arm.c_str()), 0);
        std::vector<std::string> args{"set", "Fast Boot", "Auto", "--apply"};
        if (json) args.insert(args.begin(), "--json");
        const Outcome r = torvik(args);
        EXPECT_EQ(r.exit, 1) << r.out << r.err;
        EXPECT_NE(ReadText(board / "board.log").find("powered off (power cut at a port write)"), std::string::npos);
        if (json) {
            const nlohmann::json answer = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(answer.is_discarded()) << "not one JSON document: " << r.out;
            EXPECT_EQ(answer.value("ok", true), false) << r.out;
            EXPECT_EQ(answer["outcome"], "unknown") << r.out;
            EXPECT_TRUE(answer["after"]["live"].is_null()) << r.out;
            EXPECT_TRUE(answer["after"]["stored"].is_null()) << r.out;
        } else {
            EXPECT_NE(r.out.find("Fast Boot (10080003): the board stopped answering"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Disabled before; asked Auto; now unknown"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("the board stopped answering during the set"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("OK"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("stored (applied"), std::string::npos) << r.out;
        }
        const Outcome after = torvik({"--json", "get", "Fast Boot"});  // a board powered on anew
        ASSERT_EQ(after.exit, 0) << after.err;
        heldAfterwards.insert(nlohmann::json::parse(after.out)["display"]["text"].get<std::string>());
    }
    EXPECT_EQ(heldAfterwards, (std::set<std::string>{"Disabled", "Auto"})) << "the cuts did not straddle the store";
}

// No --state and no VBOARD_STATE: the user's default board, made on first
// use with one line saying so, kept like any board for the next program.
TEST_F(TorvikOnBoardProcess, WithoutAStateDirectoryTheUsersDefaultBoardIsUsedAndKept) {
    env_["VBOARD_STATE"] = "";
    const fs::path board = root_ / "user" / "vboard" / "default";
    boards_.push_back(board);
    Outcome r = torvik({"set", "Fast Boot", "Auto", "--apply"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "note: made the default board " + board.string() +
                         " (a board of the default profile; --state or VBOARD_STATE names another)\n");
    EXPECT_TRUE(fs::exists(board / "profile.json"));
    r = torvik({"get", "Fast Boot"});
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("value      Auto"), std::string::npos) << r.out;
    (void)system((std::string(VBOARD_PATH) + " stop '" + board.string() + "' >/dev/null 2>&1").c_str());
    r = torvik({"get", "Fast Boot"});
    EXPECT_NE(r.out.find("value      Auto"), std::string::npos) << "stored on the default board: " << r.out;
}

}  // namespace
