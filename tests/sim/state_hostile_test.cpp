// Hostile state directories and profiles, writers killed at random points
// and malformed command lines. A state file that cannot be read is an error
// naming the file and the system's reason, nothing is written over it, a
// command that only reads writes nothing, and whatever a killed writer
// leaves behind loads.
//
// Tests run as root here, and root reads a mode-000 file: the unreadable
// cases run their program in a child process held to file permissions (root
// without the capabilities that override them; the file's owner when the
// tests do not run as root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "sim/board.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/layout.h"
#include "sim/firmware/mailbox.h"
#include "sim/kalo/protocol.h"
#include "tests/sim/sim_test_util.h"
#include "tests/support/program_launch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSetupGuidText = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
const sim::Guid kSetupGuid = *sim::Guid::parse(kSetupGuidText);

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything under root, byte for byte: each entry's kind and mode, and a
// file's contents (a large file's size and hash; its size and modification
// time where the test itself may not read it).
using Snapshot = std::map<std::string, std::string>;

// The board process's own files (its lock, endpoint, RAM, socket and log)
// are not board state.
bool boardProcessFile(const fs::path& p) {
    const std::string name = p.filename().string();
    for (const char* f : {sim::wire::kLockFile, sim::wire::kEndpointFile, sim::wire::kRamFile, sim::wire::kSocketFile,
                          sim::wire::kLogFile})
        if (name == f) return true;
    return false;
}

// bootRecord = false leaves out boot.json, which the board writes at the end
// of a boot (its board process boots when a client powers it on), and
// board.id, which its first power-on makes.
Snapshot snapshot(const fs::path& root, bool bootRecord = true) {
    Snapshot s;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        if (boardProcessFile(it->path())) continue;
        if (!bootRecord && (it->path().filename() == sim::Board::kBootRecordFile ||
                            it->path().filename() == sim::StateDir::kIdentityFile))
            continue;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string entry = std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode)) {
            int fd = ::open(it->path().c_str(), O_RDONLY);
            if (fd >= 0) {
                std::string bytes(size_t(st.st_size), '\0');
                ssize_t got = ::read(fd, bytes.data(), bytes.size());
                ::close(fd);
                if (got != st.st_size) entry += "short read";
                // Large files (the flash, a capsule) by size and a 64-bit hash of every byte.
                else if (bytes.size() > 0x10000) entry += std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
                else entry += bytes;
            } else {
                entry += "size " + std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec);
            }
        }
        s[fs::relative(it->path(), root).string()] = entry;
    }
    return s;
}

// Names of the entries that differ, for a readable failure.
std::string differences(const Snapshot& a, const Snapshot& b) {
    if (a == b) return "";
    std::string out;
    for (const auto& [name, entry] : a)
        if (!b.count(name) || b.at(name) != entry) out += " " + name;
    for (const auto& [name, entry] : b)
        if (!a.count(name)) out += " +" + name;
    return out;
}

struct Outcome {
    int status = -1;  // exit status; -1 when killed
    std::string output;  // stdout and stderr
};

Outcome collect(pid_t pid, int fd, testsupport::LaunchReport& report, const std::string& program,
                bool heldToPermissions) {
    const std::string cannotRun = report.outcome(program, testsupport::userDescription(heldToPermissions));
    EXPECT_EQ(cannotRun, "");
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) o.output.append(buf, size_t(n));
    ::close(fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// Runs fn in a child process, held to file permissions when asked; its
// stdout and stderr are captured and its return value is the exit status.
Outcome inChild(bool heldToPermissions, const std::function<int()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    testsupport::LaunchReport report;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        if (heldToPermissions && !testsupport::dropFilePermissionOverride())
            report.fail(testsupport::LaunchStep::DropOverride);
        int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc);
    }
    ::close(fds[1]);
    return collect(pid, fds[0], report, "a child of this test", heldToPermissions);
}

// What a vforked child needs, prepared before the vfork.
struct Spawn {
    const char* program;
    char* const* argv;
    char* const* envp;
    bool heldToPermissions;
    int out;  // the pipe's write end
    const testsupport::LaunchReport* report;
};

// The child may only make system calls: it shares the parent's memory.
pid_t spawn(const Spawn* s) {
    pid_t pid = ::vfork();
    if (pid != 0) return pid;
    ::dup2(s->out, 1);
    ::dup2(s->out, 2);
    if (s->heldToPermissions && !testsupport::dropFilePermissionOverride())
        s->report->fail(testsupport::LaunchStep::DropOverride);
    ::execve(s->program, s->argv, s->envp);
    s->report->fail(testsupport::LaunchStep::Exec);
}

// Runs a program (vfork and exec: the test process is large), held to file
// permissions when asked, with VBOARD_STATE set when state is given.
Outcome run(const char* program, const std::vector<std::string>& args, bool heldToPermissions = false,
            const std::string& state = "") {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VBOARD_", 7) != 0) env.emplace_back(*e);
    if (!state.empty()) env.push_back("VBOARD_STATE=" + state);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    testsupport::LaunchReport report;
    const Spawn s{program, argv.data(), envp.data(), heldToPermissions, fds[1], &report};
    pid_t pid = spawn(&s);
    ::close(fds[1]);
    return collect(pid, fds[0], report, program, heldToPermissions);
}

// The board as the driver library opens it.
Outcome openBoard(const fs::path& dir, bool heldToPermissions) {
    return inChild(heldToPermissions, [&] {
        try {
            sim::Board::open(dir.string());
            return 0;
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
            return 1;
        }
    });
}

size_t lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// A board made the way `vboard init` makes one, then used: a variable set,
// the CMOS update marker set, a trust anchor installed; every store has its
// file. The directory is writable by anyone, so that a program held to file
// permissions could still write what it should not.
void makeUsedBoard(const fs::path& dir) {
    fs::create_directories(dir);
    sim::StateDir(dir).write(sim::StateDir::kProfileFile, "{}\n");
    auto b = sim::Board::open(dir.string());
    b->writeOutState();
    b->variables().writeField(u"Setup", kSetupGuid, 2, 1, 1);
    b->flash().cmos().set(0x6E, 0x5A);
    sim::capsule::TrustAnchor anchor;
    anchor.modulus.assign(256, 0xC3);
    anchor.exponent = {1, 0, 1};
    b->flash().secureFlash().setTrustAnchor(anchor);
    fs::permissions(dir, fs::perms::all);
}

json wrappingProfile(const char* offset, json bytes) {
    return {{"variables", {{"X", {{"guid", kSetupGuidText}, {"size", 4}, {"bytes", {{offset, bytes}}}}}}}};
}

// --- hostile state files and profiles ----------------------------------------

struct Hostile {
    const char* what;
    const char* file;    // the state file named in the error ("" = the directory)
    const char* reason;  // the rest of the error
    std::function<void(const fs::path& dir)> spoil;
    bool heldToPermissions = false;
};

void truncateTo(const fs::path& file, size_t n) { writeFile(file, readFile(file).substr(0, n)); }
void replaceByDirectory(const fs::path& file) {
    fs::remove(file);
    fs::create_directories(file / "inside");
}
void makeUnreadable(const fs::path& file) { fs::permissions(file, fs::perms::none); }

std::vector<Hostile> hostileCases() {
    std::vector<Hostile> cases;
    for (const char* file : {"variables.json", "cmos.bin", "flash.bin", "profile.json", "trust_anchor.json"}) {
        cases.push_back({"unreadable", file, ": cannot read the file: Permission denied",
                         [file](const fs::path& d) { makeUnreadable(d / file); }, true});
        cases.push_back({"a directory", file, ": cannot read the file: it is a directory",
                         [file](const fs::path& d) { replaceByDirectory(d / file); }});
    }
    cases.push_back({"truncated", "variables.json", ": not valid JSON",
                     [](const fs::path& d) { truncateTo(d / "variables.json", 4000); }});
    cases.push_back({"truncated", "cmos.bin", ": CMOS state is not 128 bytes",
                     [](const fs::path& d) { truncateTo(d / "cmos.bin", 64); }});
    cases.push_back({"truncated", "flash.bin", ": flash state is not 24 MiB",
                     [](const fs::path& d) { truncateTo(d / "flash.bin", 0x100000); }});
    cases.push_back({"truncated", "profile.json", ": not valid JSON",
                     [](const fs::path& d) { writeFile(d / "profile.json", R"({"acpi": {"smiCom)"); }});
    cases.push_back({"truncated", "trust_anchor.json", ": not a trust anchor",
                     [](const fs::path& d) { truncateTo(d / "trust_anchor.json", 40); }});
    cases.push_back({"a byte offset that wraps", "profile.json",
                     ": field 'variables.X.bytes.0xFFFFFFFFFFFFFFFF': lies past the variable's size",
                     [](const fs::path& d) {
                         writeFile(d / "profile.json", wrappingProfile("0xFFFFFFFFFFFFFFFF", 7).dump());
                     }});
    cases.push_back({"a byte array whose end wraps", "profile.json",
                     ": field 'variables.X.bytes.0xFFFFFFFFFFFFFFFE': lies past the variable's size",
                     [](const fs::path& d) {
                         writeFile(d / "profile.json", wrappingProfile("0xFFFFFFFFFFFFFFFE", {1, 2, 3}).dump());
                     }});
    cases.push_back({"a file in its place", "", ": not a directory", [](const fs::path& d) {
                         fs::remove_all(d);
                         writeFile(d, "not a board\n");
                     }});
    return cases;
}

class HostileState : public ::testing::TestWithParam<Hostile> {};

// Opened by the driver library, shown and written by the board tool: each
// fails with the file and the reason, and the directory stays as it was.
TEST_P(HostileState, IsAnErrorNamingTheFileAndNothingIsWritten) {
    const Hostile& c = GetParam();
    simtest::ScratchDir root("hostile");
    const fs::path dir = root.path / "board";
    makeUsedBoard(dir);
    c.spoil(dir);
    const Snapshot before = snapshot(root.path);
    const std::string expected = (*c.file ? dir / c.file : dir).string() + c.reason;

    Outcome opened = openBoard(dir, c.heldToPermissions);
    EXPECT_EQ(opened.status, 1) << opened.output;
    EXPECT_NE(opened.output.find(expected), std::string::npos) << opened.output;
#ifdef VBOARD_PATH
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", dir.string()},
          std::vector<std::string>{"var", "get", dir.string(), "Setup", kSetupGuidText, "2", "1"},
          std::vector<std::string>{"var", "set", dir.string(), "Setup", kSetupGuidText, "2", "1", "0x33"}}) {
        Outcome o = run(VBOARD_PATH, args, c.heldToPermissions);
        EXPECT_NE(o.status, 0) << args[0] << ": " << o.output;
        EXPECT_EQ(lines(o.output), 1u) << args[0] << ": " << o.output;
        EXPECT_NE(o.output.find(expected), std::string::npos) << args[0] << ": " << o.output;
    }
#endif
    EXPECT_EQ(differences(before, snapshot(root.path)), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileState, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                             std::string name = std::string(info.param.file) + "_" + info.param.what;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name + "_" + std::to_string(info.index);
                         });

// A wrapping offset given to `vboard init --profile` is refused before
// anything is made (it used to write past the variable and abort).
TEST(HostileProfile, WithAWrappingOffsetMakesNoBoard) {
    for (json bytes : {json(7), json({1, 2, 3})}) {
        const char* offset = bytes.is_array() ? "0xFFFFFFFFFFFFFFFE" : "0xFFFFFFFFFFFFFFFF";
        EXPECT_THROW(sim::resetBoard(wrappingProfile(offset, bytes)), sim::ProfileError) << offset;
#ifdef VBOARD_PATH
        simtest::ScratchDir root("wrap");
        writeFile(root.path / "p.json", wrappingProfile(offset, bytes).dump());
        Outcome o = run(VBOARD_PATH, {"init", (root.path / "b").string(), "--profile", (root.path / "p.json").string()});
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_NE(o.output.find("lies past the variable's size"), std::string::npos) << o.output;
        EXPECT_FALSE(fs::exists(root.path / "b"));
#endif
    }
}

// Names outside ASCII keep their UCS-2 characters through variables.json
// (UTF-8): two that differ only there stay two variables, and characters
// outside the BMP keep their surrogate pair.
TEST(VariableNames, OutsideAsciiSurviveTheStateFile) {
    simtest::ScratchDir root("names");
    const std::u16string names[] = {u"\u00C41", u"\u00D61", u"\u6E29\u5EA6", u"T\U0001F321"};
    json vars = json::object();
    for (const auto& n : names) vars[*sim::nameToUtf8(n)] = {{"guid", kSetupGuidText}, {"size", 2}};
    sim::resetBoard({{"variables", vars}}, root.str());
    for (size_t i = 0; i < std::size(names); ++i)
        ASSERT_EQ(sim::board().variables().writeField(names[i], kSetupGuid, 0, 2, uint32_t(0x100 + i)),
                  sim::FieldResult::Ok);
    EXPECT_NE(readFile(root.path / "variables.json").find("\"\xC3\x84" "1\""), std::string::npos);  // "Ä1" in UTF-8
    auto b = sim::Board::open(root.str());  // no "duplicate variable"
    for (size_t i = 0; i < std::size(names); ++i) {
        uint32_t v = 0;
        EXPECT_EQ(b->variables().readField(names[i], kSetupGuid, 0, 2, v), sim::FieldResult::Ok);
        EXPECT_EQ(v, 0x100 + i);
    }
    // A name that JSON cannot carry (an unpaired surrogate) is not stored.
    sim::Variable lone{u"A\xD800", kSetupGuid, sim::kVarDefaultAttributes, {1}};
    EXPECT_THROW(b->variables().put(lone), sim::StateError);
    EXPECT_EQ(b->variables().find(lone.name, kSetupGuid), nullptr);
}

// --- commands that only read --------------------------------------------------

struct Reader {
    const char* program;
    std::vector<std::string> args;  // %d: the state directory, %c: a capsule
    bool powersOn = false;          // a driver-library client: the first one powers the board on (a boot)
};

TEST(ReadOnlyCommands, WriteNoStateFile) {
    simtest::ScratchDir root("readonly");
    const fs::path fresh = root.path / "fresh", used = root.path / "used", capsule = root.path / "c.cap";
    fs::create_directories(fresh);
    writeFile(fresh / "profile.json", "{}\n");  // a board never powered on
#ifdef VBOARD_PATH
    // A used board with its signing key, and a capsule it accepts (check and
    // plan run the whole check pass, CMOS update marker included).
    const std::string key = (root.path / "k.pem").string();
    ASSERT_EQ(run(VBOARD_PATH, {"init", used.string(), "--key", key, "--ecdsa"}).status, 0);
    ASSERT_EQ(run(VBOARD_PATH, {"var", "set", used.string(), "Setup", kSetupGuidText, "2", "1", "1"}).status, 0);
    ASSERT_EQ(run(VBOARD_PATH, {"capsule", "make", key, capsule.string()}).status, 0);
#else
    makeUsedBoard(used);
    writeFile(capsule, std::string(0x1801000, '\0'));
#endif
    std::vector<Reader> readers;
#ifdef VBOARD_PATH
    readers.push_back({VBOARD_PATH, {"show", "%d"}});
    readers.push_back({VBOARD_PATH, {"var", "get", "%d", "Setup", kSetupGuidText, "2", "1"}});
    readers.push_back({VBOARD_PATH, {"flash", "show", "%d"}});
#endif
#ifdef TORVIK_PATH
    readers.push_back({TORVIK_PATH, {"list"}, true});
    readers.push_back({TORVIK_PATH, {"get", "0x10080003"}, true});
#endif
#ifdef FENWICK_PATH
    readers.push_back({FENWICK_PATH, {"info"}, true});
    readers.push_back({FENWICK_PATH, {"check", "%c"}, true});
    readers.push_back({FENWICK_PATH, {"plan", "%c"}, true});
#endif
    ASSERT_FALSE(readers.empty());
#ifdef VBOARD_PATH
    // The driver library's clients start the directory's board process; it
    // is powered off at the end.
    struct PowerOff {
        std::vector<fs::path> dirs;
        ~PowerOff() {
            for (const auto& d : dirs) run(VBOARD_PATH, {"stop", d.string()});
        }
    } powerOff{{fresh, used}};
#endif
    for (const fs::path& dir : {fresh, used}) {
        for (const Reader& r : readers) {
            std::vector<std::string> args;
            for (const std::string& a : r.args) args.push_back(a == "%d" ? dir.string() : a == "%c" ? capsule.string() : a);
            const std::string what = fs::path(r.program).filename().string() + " " + r.args[0] + " on " +
                                     dir.filename().string();
            const Snapshot before = snapshot(root.path, !r.powersOn);
            Outcome o = run(r.program, args, false, dir.string());
            if (dir == used) {
                EXPECT_EQ(o.status, 0) << what << ": " << o.output;
            }
            EXPECT_EQ(differences(before, snapshot(root.path, !r.powersOn)), "") << what;
        }
    }
}

// --- writers killed at random points -------------------------------------------

// The values the child writes in round i: every state file changes.
struct Written {
    static uint8_t pattern(uint32_t i) { return uint8_t(0x11 * (i % 15 + 1)); }
    static sim::capsule::TrustAnchor anchor(uint32_t i) {
        sim::capsule::TrustAnchor a;
        a.modulus.assign(256, uint8_t(i));
        a.exponent = {1, 0, 1};
        return a;
    }
    static std::string profile(uint32_t i) {
        return json{{"board", {{"name", "kill " + std::to_string(i)}}}}.dump(2) + "\n";
    }
};
constexpr uint32_t kFlashSector = 0x00500000;  // erased in the factory image

// Round i: the variable, CMOS, a flash sector (erase, then program), the
// trust anchor and the profile.
void writeRound(sim::Board& b, sim::StateDir& state, uint32_t i) {
    b.variables().writeField(u"Setup", kSetupGuid, 0x53, 4, i);
    b.flash().cmos().set(0x40, uint8_t(i));
    b.flash().flash().erase(kFlashSector, sim::SpiFlash::kSectorSize);
    std::vector<uint8_t> page(sim::SpiFlash::kSectorSize, Written::pattern(i));
    b.flash().flash().program(kFlashSector, page);
    b.flash().secureFlash().setTrustAnchor(Written::anchor(i));
    state.write(sim::StateDir::kProfileFile, Written::profile(i));
}

// The child: reports first - 1 when it has opened the board, then each
// round it completed, on fd.
[[noreturn]] void writeForever(const fs::path& dir, int fd, uint32_t first) {
    auto b = sim::Board::open(dir.string());
    sim::StateDir state(dir);
    uint32_t started = first - 1;
    if (::write(fd, &started, 4) != 4) ::_exit(2);
    for (uint32_t i = first;; ++i) {
        writeRound(*b, state, i);
        if (::write(fd, &i, 4) != 4) ::_exit(2);
    }
}

TEST(KilledWriters, LeaveAStateThatLoads) {
    simtest::ScratchDir root("kill");
    const fs::path dir = root.path / "board";
    makeUsedBoard(dir);
    {
        sim::StateDir state(dir);
        writeRound(*sim::Board::open(dir.string()), state, 0);
    }
    sim::defaultFlashImage();  // built once, before the children fork
    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
    uint32_t done = 0;  // the last round a child reported complete
    for (int round = 0; round < 32; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every fourth round starts from a board whose flash file is yet to
        // be made (24 MiB written at the first operation).
        if (round % 4 == 0) fs::remove(dir / "flash.bin");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            writeForever(dir, fds[1], done + 1);
        }
        ::close(fds[1]);
        // Kill after up to two complete rounds and a random part of the
        // next one: up to 20 ms, about as long as a round that makes the
        // 24 MiB flash file. (The operating system, not the board's clock,
        // decides where the signal lands.)
        const uint32_t rounds = std::uniform_int_distribution<uint32_t>(0, 2)(random);
        const useconds_t delay = std::uniform_int_distribution<useconds_t>(0, 20000)(random);
        uint32_t reported = 0, got = 0;
        for (uint32_t n = 0; n <= rounds && ::read(fds[0], &got, 4) == 4; ++n) reported = got;
        ::usleep(delay);
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
        // Rounds the child completed while the signal was on its way.
        while (::read(fds[0], &got, 4) == 4) reported = got;
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended by itself";
        ASSERT_GE(reported, done);
        done = reported;

        // What it left loads, and holds the last complete round or the one
        // after it.
        std::unique_ptr<sim::Board> b;
        try {
            b = sim::Board::open(dir.string());
        } catch (const std::exception& e) {
            FAIL() << "the state does not load: " << e.what();
        }
        uint32_t v = 0;
        ASSERT_EQ(b->variables().readField(u"Setup", kSetupGuid, 0x53, 4, v), sim::FieldResult::Ok);
        EXPECT_TRUE(v == done || v == done + 1) << v << " after round " << done;
        const uint32_t last = v;
        EXPECT_TRUE(b->flash().cmos().at(0x40) == uint8_t(last) || b->flash().cmos().at(0x40) == uint8_t(last - 1));
        const uint8_t* sector = b->flash().flash().contents() + kFlashSector;
        for (uint32_t k = 0; k < sim::SpiFlash::kSectorSize; ++k) {
            uint8_t x = sector[k];
            if (x == 0xFF || x == Written::pattern(last) || x == Written::pattern(last - 1)) continue;
            ADD_FAILURE() << "flash byte " << k << " is 0x" << std::hex << int(x);
            break;
        }
        const auto anchor = b->flash().secureFlash().trustAnchor();
        ASSERT_TRUE(anchor.has_value());
        EXPECT_TRUE(anchor->modulus == Written::anchor(last).modulus ||
                    anchor->modulus == Written::anchor(last - 1).modulus);
        const std::string profile = readFile(dir / "profile.json");
        EXPECT_TRUE(profile == Written::profile(last) || profile == Written::profile(last - 1)) << profile;
    }
    EXPECT_GT(done, 0u) << "no writer completed a round";
}

// --- writes that fail -----------------------------------------------------------

// A store that cannot be replaced: once the board has read it, a directory
// stands in its place (this fails for root too; the temporary file has a
// fresh name each time, so nothing can stand in its way).
void blockWrites(const fs::path& dir, const std::string& file) {
    fs::remove(dir / file);
    fs::create_directories(dir / file / "inside");
}

void store32(uint64_t at, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    sim::board().memory().write(at, b);
}

uint32_t load32(uint64_t at) {
    uint8_t b[4];
    sim::board().memory().read(at, b);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The plug-in's mailbox command for Setup offset 2, one byte; returns the
// data field as the firmware left it.
uint32_t mailboxCommand(uint32_t command, uint32_t data) {
    using namespace sim::mailbox;
    const uint64_t at = sim::layout::kMailbox;
    std::vector<uint8_t> record(kRecordSize, 0);
    sim::board().memory().write(at, record);
    store32(at + kOffset, 2);
    store32(at + kSize, 1);
    store32(at + kData, data);
    store32(at + kCommand, command);
    sim::board().memory().write(at + kGuid, kSetupGuid.bytes);
    const char16_t name[] = u"Setup";
    for (size_t i = 0; name[i]; ++i) store32(at + kName + 2 * i, name[i]);  // the next character clears the high half
    sim::board().ports().out(sim::board().acpiTables().smiCommandPort, 1, kSmiCode);
    return load32(at + kData);
}

uint32_t setupByte2() {
    uint32_t v = 0xBAD;
    sim::board().variables().readField(u"Setup", kSetupGuid, 2, 1, v);
    return v;
}

struct FailedWrite {
    const char* what;
    const char* store;  // the file that cannot be written
    // Makes the change from the driver's side; returns whether the interface
    // answered failure (where it has a status).
    std::function<bool()> change;
    std::function<bool()> unchanged;  // the board still holds the old contents
    bool answersFailure;
};

TEST(FailedWrites, KeepTheOldContentsAnswerFailureAndSayWhyOnce) {
    const FailedWrite cases[] = {
        {"mailbox set (the record has no status)", "variables.json",
         [] { return mailboxCommand(sim::mailbox::kSetVariable, 0) != 0; },
         [] { return setupByte2() == 1 && mailboxCommand(sim::mailbox::kGetVariable, 0xEE) == 1; }, false},
        {"variable service set", "variables.json",
         [] {
             namespace l = sim::layout;
             std::vector<uint8_t> clear(48, 0);
             sim::board().memory().write(l::kVariableRegisterImage, clear);
             store32(l::kVariableRegisterImage, uint32_t(sim::VariableService::kSetVariable) << 8 | 0xEF);
             store32(l::kVariableRegisterImage + 4, uint32_t(l::kVariableRequest));
             sim::board().memory().write(l::kVariableRequest, kSetupGuid.bytes);
             store32(l::kVariableRequest + 16, uint32_t(l::kVariableNameBuffer));
             store32(l::kVariableRequest + 20, 7);
             store32(l::kVariableRequest + 24, 1);
             store32(l::kVariableRequest + 28, uint32_t(l::kVariableDataBuffer));
             const char16_t name[] = u"Setup";  // replaced whole by one byte, if it were kept
             for (size_t i = 0; name[i]; ++i) store32(l::kVariableNameBuffer + 2 * i, name[i]);
             store32(l::kVariableDataBuffer, 0x77);
             sim::board().cpuRegisters() = {};
             sim::board().cpuRegisters()[4] = uint32_t(l::kVariableRegisterImage);
             sim::board().ports().out(0xB2, 1, sim::VariableService::kSmiCode);
             // The handler ran (the low byte is no longer 0xEF) and failed.
             EXPECT_EQ(load32(l::kVariableRegisterImage), uint32_t(sim::VariableService::kErrorDeviceError) << 8);
             return (load32(l::kVariableRegisterImage + 24) & 1) != 0;
         },
         [] {
             const sim::Variable* setup = sim::board().variables().find(u"Setup", kSetupGuid);
             return setup && setup->data.size() > 2 && setupByte2() == 1;
         },
         true},
        {"CMOS port write (the port has no status)", "cmos.bin",
         [] {
             sim::board().ports().out(0x70, 1, 0x6E);
             sim::board().ports().out(0x71, 1, 0x00);
             return false;
         },
         [] {
             uint32_t v = 0;
             sim::board().ports().out(0x70, 1, 0x6E);
             sim::board().ports().in(0x71, 1, v);
             return v == 0x5A;
         },
         false},
        {"flash program", "flash.bin",
         [] {
             std::vector<uint8_t> zeros(0x100, 0);
             return !sim::board().flash().flash().program(kFlashSector, zeros);
         },
         [] { return sim::board().flash().flash().contents()[kFlashSector] == 0xFF; }, true},
    };
    for (const FailedWrite& c : cases) {
        SCOPED_TRACE(c.what);
        simtest::ScratchDir root("wfail");
        const fs::path dir = root.path / "board";
        makeUsedBoard(dir);
        fs::remove(dir / "flash.bin");  // a new part: its file comes with the first operation
        sim::resetBoard({}, dir.string());
        blockWrites(dir, c.store);
        const Snapshot before = snapshot(root.path);
        ::testing::internal::CaptureStderr();
        const bool failed = c.change();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(failed, c.answersFailure);
        EXPECT_TRUE(c.unchanged());
        EXPECT_EQ(lines(err), 1u) << err;
        EXPECT_EQ(err.rfind("KALO: virtual board: " + (dir / c.store).string() + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(": Is a directory; the change is not kept"), std::string::npos) << err;
        EXPECT_EQ(differences(before, snapshot(root.path)), "");
    }
    sim::resetBoard();
}

#ifdef TORVIK_PATH
// The host goes on: a set the board cannot keep changes nothing, the board
// (its own process, serving every client of the directory) says why in its
// log, and the next process reads the value the board holds.
TEST(FailedWrites, LeaveTheHostRunning) {
    simtest::ScratchDir root("wfailhost");
    const fs::path dir = root.path / "board";
    makeUsedBoard(dir);
    fs::permissions(dir, fs::perms::others_write | fs::perms::group_write, std::filesystem::perm_options::remove);  // a board runs only there
    // The board process reads the store at its power-on; then it cannot be replaced.
    ASSERT_EQ(run(TORVIK_PATH, {"get", "0x10080003"}, false, dir.string()).status, 0);
    blockWrites(dir, "variables.json");
    const Snapshot before = snapshot(root.path, false);
    Outcome set = run(TORVIK_PATH, {"set", "0x10080003", "Disabled", "--apply"}, false, dir.string());  // Fast Boot, now 1
    EXPECT_NE(set.status, -1) << set.output;
    EXPECT_NE(set.output.find("not kept: the board holds Auto"), std::string::npos) << set.output;
    Outcome get = run(TORVIK_PATH, {"--json", "get", "0x10080003"}, false, dir.string());
    EXPECT_EQ(get.status, 0) << get.output;
    EXPECT_NE(get.output.find("\"value\": 1"), std::string::npos) << get.output;
#ifdef VBOARD_PATH
    EXPECT_EQ(run(VBOARD_PATH, {"stop", dir.string()}).status, 0);
#endif
    const std::string log = readFile(dir / sim::wire::kLogFile);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // powered on, why, powered off
    EXPECT_NE(log.find((dir / "variables.json").string() + ": cannot replace the file: Is a directory; the change is not kept"),
              std::string::npos)
        << log;
    EXPECT_EQ(differences(before, snapshot(root.path, false)), "");
}
#endif

// --- the trace file -------------------------------------------------------------

// VBOARD_TRACE that cannot be written is one line on stderr; the board works.
TEST(TraceFile, ThatCannotBeWrittenIsSaidOnce) {
    simtest::ScratchDir root("tracefile");
    fs::create_directories(root.path / "adir");
    struct Case {
        std::string path, reason;
    } cases[] = {
        {(root.path / "missing" / "t.trace").string(), "cannot write the trace to " + (root.path / "missing" / "t.trace").string() + ": No such file or directory"},
        {(root.path / "adir").string(), "cannot write the trace to " + (root.path / "adir").string() + ": Is a directory"},
        {"/dev/full", "cannot write the trace to /dev/full: No space left on device; tracing to the file stops"},
    };
    for (const Case& c : cases) {
        Outcome o = inChild(false, [&] {
            ::setenv("VBOARD_TRACE", c.path.c_str(), 1);
            sim::resetBoard();
            uint32_t v = 0;
            for (int i = 0; i < 3; ++i) GetPortVal(0x1800, &v, 4);
            return v == 0xFFFFFFFF ? 1 : 0;  // the PM1 block answers
        });
        EXPECT_EQ(o.status, 0) << c.path << ": " << o.output;
        EXPECT_EQ(lines(o.output), 1u) << c.path << ": " << o.output;
        EXPECT_NE(o.output.find(c.reason), std::string::npos) << o.output;
    }
}

// --- the board tool's command line --------------------------------------------

#ifdef VBOARD_PATH
struct BadCommand {
    const char* what;
    std::vector<std::string> args;  // %d: the state directory, %f: a plain file, %D: a directory,
                                    // %m: a missing path, %u: an unreadable file
    const char* message;
    bool heldToPermissions = false;
};

TEST(VboardCommandLine, MalformedArgumentsAreOneLineNonZeroAndChangeNothing) {
    simtest::ScratchDir root("args");
    const fs::path dir = root.path / "board";
    makeUsedBoard(dir);
    writeFile(root.path / "plain", "not a board\n");
    fs::create_directories(root.path / "somedir");
    writeFile(root.path / "secret.json", "{}\n");
    makeUnreadable(root.path / "secret.json");
    fs::permissions(root.path, fs::perms::all);
    const std::string g = kSetupGuidText;
    const BadCommand cases[] = {
        {"bad hex offset", {"var", "get", "%d", "Setup", g, "0xZZ", "1"}, "bad offset '0xZZ'"},
        {"bad hex value", {"var", "set", "%d", "Setup", g, "2", "1", "0x5G"}, "bad value '0x5G'"},
        {"value past 32 bits", {"var", "set", "%d", "Setup", g, "0", "4", "0x1FFFFFFFF"}, "does not fit in 4 bytes"},
        {"value past its size", {"var", "set", "%d", "Setup", g, "0", "1", "0x100"}, "does not fit in 1 byte"},
        {"offset past 32 bits", {"var", "get", "%d", "Setup", g, "0x1FFFFFFFF", "1"}, "lies past the end"},
        {"offset past 64 bits", {"var", "get", "%d", "Setup", g, "0x1FFFFFFFFFFFFFFFF", "1"}, "bad offset"},
        {"negative value", {"var", "set", "%d", "Setup", g, "2", "1", "-1"}, "bad value '-1'"},
        {"negative offset", {"var", "get", "%d", "Setup", g, "-5", "1"}, "bad offset '-5'"},
        {"negative size", {"var", "get", "%d", "Setup", g, "0", "-1"}, "bad size '-1'"},
        {"bad GUID", {"var", "set", "%d", "Setup", "EC87D643-EBA4", "2", "1", "1"}, "bad GUID"},
        {"name that is not UTF-8", {"var", "set", "%d", "\xC3", g, "2", "1", "1"}, "bad variable name"},
        {"missing arguments", {"var", "set", "%d", "Setup", g}, "is required"},
        {"missing subcommand", {}, "A subcommand is required"},
        {"unknown command", {"frobnicate", "%d"}, "frobnicate"},
        {"unknown flag", {"show", "%d", "--colour"}, "--colour"},
        {"extra argument", {"var", "get", "%d", "Setup", g, "2", "1", "3"}, "not expected"},
        {"trace port past 16 bits", {"trace", "%f", "--port", "0x1FFFF"}, "port 0x1FFFF is out of range"},
        {"negative trace time", {"trace", "%f", "--from", "-1"}, "bad start time '-1'"},
        {"missing trace file", {"trace", "%m"}, "cannot read the file: No such file or directory"},
        {"trace file is a directory", {"trace", "%D"}, "cannot read the file: it is a directory"},
        {"unreadable trace file", {"trace", "%u"}, "cannot read the file: Permission denied", true},
        {"missing profile", {"init", "%m", "--profile", "%m"}, "cannot read the file: No such file or directory"},
        {"profile is a directory", {"init", "%m", "--profile", "%D"}, "cannot read the file: it is a directory"},
        {"unreadable profile", {"init", "%m", "--profile", "%u"}, "cannot read the file: Permission denied", true},
        {"state directory is a file: show", {"show", "%f"}, "not a directory"},
        {"state directory is a file: var set", {"var", "set", "%f", "Setup", g, "2", "1", "1"}, "not a directory"},
        {"state directory is a file: init", {"init", "%f"}, "not a directory"},
        {"state directory is missing", {"var", "set", "%m", "Setup", g, "2", "1", "1"}, "no such directory"},
        {"not a board state", {"show", "%D"}, "not a board state directory"},
        {"init over a board", {"init", "%d"}, "already holds a board state"},
        {"missing flash image", {"flash", "write", "%d", "%m"}, "cannot read the file: No such file or directory"},
        {"flash image is a directory", {"flash", "write", "%d", "%D"}, "cannot read the file: it is a directory"},
        {"unreadable flash image", {"flash", "write", "%d", "%u"}, "cannot read the file: Permission denied", true},
        {"flash image of the wrong size", {"flash", "write", "%d", "%f"}, "not a 24 MiB image"},
    };
    const Snapshot before = snapshot(root.path);
    for (const BadCommand& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "%d"   ? dir.string()
                           : a == "%f" ? (root.path / "plain").string()
                           : a == "%D" ? (root.path / "somedir").string()
                           : a == "%m" ? (root.path / "missing").string()
                           : a == "%u" ? (root.path / "secret.json").string()
                                       : a);
        Outcome o = run(VBOARD_PATH, args, c.heldToPermissions);
        EXPECT_NE(o.status, 0) << c.what << ": " << o.output;
        EXPECT_EQ(lines(o.output), 1u) << c.what << ": " << o.output;
        EXPECT_EQ(o.output.rfind("vboard", 0), 0u) << c.what << ": " << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << c.what << ": " << o.output;
        EXPECT_EQ(differences(before, snapshot(root.path)), "") << c.what;
    }
}

// `vboard init` checks the whole board before it writes: a profile whose
// devices collide, or a key file it cannot make, leaves no directory.
TEST(VboardInit, RefusedLeavesNothingBehind) {
    simtest::ScratchDir root("initfail");
    writeFile(root.path / "ports.json", R"({"acpi": {"smiCommandPort": "0x1800"}})");  // inside the PM1a block
    const std::string board = (root.path / "new" / "board").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"ports that collide", {"init", board, "--profile", (root.path / "ports.json").string()}, "ports.json: "},
        {"a key file that cannot be made", {"init", board, "--key", (root.path / "none" / "k.pem").string()}, "k.pem"},
    };
    for (const Case& c : cases) {
        const Snapshot before = snapshot(root.path);
        Outcome o = run(VBOARD_PATH, c.args);
        EXPECT_EQ(o.status, 1) << c.what << ": " << o.output;
        EXPECT_EQ(lines(o.output), 1u) << c.what << ": " << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << c.what << ": " << o.output;
        EXPECT_EQ(differences(before, snapshot(root.path)), "") << c.what;
        Outcome again = run(VBOARD_PATH, {"init", board});
        EXPECT_EQ(again.status, 0) << c.what << ": a later init works: " << again.output;
        fs::remove_all(root.path / "new");
    }
}
#endif

}  // namespace
