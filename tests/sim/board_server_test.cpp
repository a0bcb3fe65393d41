// The board process as a server on a shared machine: hostile and unlucky
// peers, planted links, a full disk, a directory copied or made anew, a
// board program that hangs, a board that stops answering. After each, a
// normal client's call must still be answered in its usual time, and what
// the board process did is read from outside: its threads and memory in
// /proc, its files, its log.
#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "sim/board.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/protocol.h"
#include "tests/sim/board_process_util.h"

#ifdef VBOARD_PATH

namespace {

namespace fs = std::filesystem;
using namespace boardtest;

constexpr uint16_t kPm1aStatus = 0x1800;
constexpr uint32_t kTurboRatioLimit = 0x1AD;
constexpr uint64_t kRam = 0x00010000;
constexpr uint64_t kPool = 0x20000000;       // the allocation pool: RAM no one touched at power-on
constexpr uint64_t kFlashWindow = 0xFE800000;  // the 24 MiB of the flash, as the updater reads it back
constexpr uint32_t kFlashSize = 0x01800000;
constexpr const char* kSetupGuid = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";

// A field of /proc/PID/status ("Threads", "VmSize" in kB).
long procStatus(uint32_t pid, const std::string& field) {
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// CPU time the process has used, in clock ticks.
long cpuTicks(uint32_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

int connectTcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> helloFrame(const std::string& token, const std::string& dir) {
    wire::Writer w;
    w.u8(uint8_t(wire::Op::Hello));
    w.u32(wire::kMagic);
    w.u32(wire::kVersion);
    w.str(token);
    w.u32(0);
    w.str("");
    w.str(dir);
    return w.frame();
}

bool sendBytes(int fd, const void* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL) == ssize_t(n); }

// Raises this process's descriptor limit to what the system allows.
void manyDescriptors() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

const passwd* nobody() { return ::getpwnam("nobody"); }

// --- hostile peers -----------------------------------------------------------------

class HostileFixture : public BoardProcess {
public:
    void TearDown() override {
        for (int fd : held) ::close(fd);
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        BoardProcess::TearDown();
    }
    // Runs fn in a child process (as nobody when asked), which then waits
    // to be killed at the end of the test holding what it opened; returns
    // once fn is done.
    void inChild(bool asNobody, const std::function<bool()>& fn) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const passwd* user = asNobody ? nobody() : nullptr;
        ASSERT_TRUE(!asNobody || user) << "no user nobody";
        pid_t pid = ::fork();
        if (pid == 0) {
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0))
                ::_exit(97);
            char ok = fn() ? 1 : 0;
            [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        children.push_back(pid);
        ::close(ready[1]);
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1) << "the hostile child died";
        ::close(ready[0]);
        EXPECT_EQ(ok, 1) << "the hostile child could not make its attack";
    }
    std::string dirPath() const { return dir_.str(); }
    std::unique_ptr<sim::hostos::Connection> greetedLink() { return greeted(); }
    std::vector<int> held;
    std::vector<pid_t> children;
    std::vector<std::unique_ptr<sim::hostos::Connection>> links;
};

struct HostilePeer {
    const char* what;
    std::function<void(HostileFixture&, const wire::Endpoint&)> attack;
    bool lowersBoardLimits = false;
};

// n connections that each claim a frame of 256 MiB before any hello, and stay.
bool claimHugeFrames(std::vector<int>& held, uint16_t port, int n) {
    const uint8_t claim[5] = {0x00, 0x00, 0x00, 0x10, uint8_t(wire::Op::Hello)};
    for (int i = 0; i < n; ++i) {
        int fd = connectTcp(port);
        if (fd < 0 || !sendBytes(fd, claim, sizeof claim)) return false;
        held.push_back(fd);
    }
    return true;
}

bool idleConnections(std::vector<int>& held, uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
        int fd = connectTcp(port);
        if (fd < 0) return false;
        held.push_back(fd);
    }
    return true;
}

bool refusedHellos(uint16_t port, const std::string& token, const std::string& dir, int n) {
    const auto frame = helloFrame(token, dir);
    for (int i = 0; i < n; ++i) {
        int fd = connectTcp(port);
        if (fd < 0 || !sendBytes(fd, frame.data(), frame.size())) return false;
        char answer[512];
        [[maybe_unused]] ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        ::close(fd);
    }
    return true;
}

const HostilePeer kHostilePeers[] = {
    {"no_token",
     [](HostileFixture& f, const wire::Endpoint& e) { EXPECT_TRUE(refusedHellos(e.port, "", f.dirPath(), 50)); }},
    {"wrong_token",
     [](HostileFixture& f, const wire::Endpoint& e) {
         EXPECT_TRUE(refusedHellos(e.port, std::string(wire::kTokenDigits, '7'), f.dirPath(), 50));
     }},
    {"huge_claims_before_the_hello",
     [](HostileFixture& f, const wire::Endpoint& e) { EXPECT_TRUE(claimHugeFrames(f.held, e.port, 8)); }},
    {"huge_claims_and_idle_connections_as_another_user",
     [](HostileFixture& f, const wire::Endpoint& e) {
         f.inChild(true, [port = e.port] {
             std::vector<int> mine;
             return claimHugeFrames(mine, port, 8) && idleConnections(mine, port, 300);
         });
     }},
    {"thousands_of_idle_connections",
     [](HostileFixture& f, const wire::Endpoint& e) {
         manyDescriptors();
         EXPECT_TRUE(idleConnections(f.held, e.port, 3000));
     }},
    {"a_half_sent_request",
     [](HostileFixture& f, const wire::Endpoint&) {
         auto link = f.greetedLink();
         ASSERT_TRUE(link);
         wire::Writer m;
         m.u8(uint8_t(wire::Op::WriteMsr));
         m.u32(kTurboRatioLimit);
         m.u64(0);
         const auto& frame = m.frame();
         EXPECT_TRUE(link->sendAll(frame.data(), 6));
         f.links.push_back(std::move(link));
     }},
    {"a_client_that_dies_mid_request",
     [](HostileFixture& f, const wire::Endpoint&) {
         f.inChild(false, [&f] {
             auto link = f.greetedLink();
             wire::Writer m;
             m.u8(uint8_t(wire::Op::Map));
             m.u64(kRam);
             const auto& frame = m.frame();
             return link && link->sendAll(frame.data(), frame.size());
         });
         for (pid_t pid : f.children) ::kill(pid, SIGKILL);
     }},
    {"the_board_out_of_descriptors",
     [](HostileFixture& f, const wire::Endpoint& e) {
         rlimit low{48, 48};
         ASSERT_EQ(::prlimit(pid_t(e.pid), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
         EXPECT_TRUE(idleConnections(f.held, e.port, 200));
     },
     true},
    // Root's process limit is not enforced; what matters is that the board
    // needs no process or thread per connection at all.
    {"the_board_at_its_process_limit",
     [](HostileFixture& f, const wire::Endpoint& e) {
         rlimit none{1, 1};
         ASSERT_EQ(::prlimit(pid_t(e.pid), RLIMIT_NPROC, &none, nullptr), 0) << std::strerror(errno);
         EXPECT_TRUE(idleConnections(f.held, e.port, 300));
     },
     true},
};

class HostilePeers : public HostileFixture, public ::testing::WithParamInterface<HostilePeer> {};

TEST_P(HostilePeers, LeaveTheBoardServingItsClients) {
    auto first = client();
    ASSERT_TRUE(first);
    const wire::Endpoint e = endpoint();
    const long vmBefore = procStatus(e.pid, "VmSize");
    GetParam().attack(*this, e);

    // A normal client, within its usual time.
    const auto t0 = std::chrono::steady_clock::now();
    auto next = client(false);
    ASSERT_TRUE(next);
    uint32_t v = 0;
    EXPECT_TRUE(next->portIn(kPm1aStatus, 2, v));
    uint64_t msr = 0;
    EXPECT_TRUE(first->readMsr(kTurboRatioLimit, msr)) << "a client from before the attack";
    EXPECT_LT(msSince(t0), 500.0);

    EXPECT_EQ(procStatus(e.pid, "Threads"), 1) << "one event loop serves every connection";
    EXPECT_LT(procStatus(e.pid, "VmSize") - vmBefore, 64 * 1024) << "kB committed for peers that never said hello";
    if (GetParam().lowersBoardLimits) {
        // It keeps descriptors for its own files: a setting is still stored.
        auto r = first->tool(dir_.str(), {"var", "set", dir_.str(), "Setup", kSetupGuid, "2", "1", "1"});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exitStatus, 0) << r->err;
        // At its limits it waits, it does not spin.
        const long ticks = cpuTicks(e.pid);
        const auto t1 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpuMs = double(cpuTicks(e.pid) - ticks) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
        EXPECT_LT(cpuMs, msSince(t1) / 2) << "the board is busy while nothing happens";
    }
    EXPECT_EQ(endpoint().pid, e.pid) << "the same board process serves";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePeers, ::testing::ValuesIn(kHostilePeers),
                         [](const auto& info) { return std::string(info.param.what); });

// A peer refused again and again: one line a second at most in board.log,
// and never a line in what another client's command prints.
TEST_F(HostileFixture, RefusalsGoToTheBoardLogOnly) {
    auto owner = client();
    ASSERT_TRUE(owner);
    const wire::Endpoint e = endpoint();
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread hammer([&] {
        const auto frame = helloFrame(std::string(wire::kTokenDigits, '1'), dir_.str());
        while (!done) {
            int fd = connectTcp(e.port);
            if (fd < 0) continue;
            sendBytes(fd, frame.data(), frame.size());
            char answer[256];
            if (::recv(fd, answer, sizeof answer, 0) > 0) ++refused;
            ::close(fd);
        }
    });
    std::string shown;
    for (int i = 0; i < 20; ++i) {
        auto r = owner->tool(dir_.str(), {"show", dir_.str()});
        ASSERT_TRUE(r);
        shown += r->out + r->err;
    }
    done = true;
    hammer.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(shown.find("refused a client"), std::string::npos) << shown;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string log = readText(dir_.path / wire::kLogFile);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("refused a client", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(double(lines), 2 + msSince(t0) / 1000.0 + 20) << refused.load() << " refusals: " << log;
    EXPECT_LT(lines, size_t(refused.load())) << log;
}

// MapPhysToLin of a range that runs past the top of the address space fails
// as a driver's does, at once, and the board goes on.
TEST_F(BoardProcess, AMappingPastTheTopOfTheAddressSpaceFails) {
    auto c = client();
    ASSERT_TRUE(c);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t h = 0;
    EXPECT_EQ(c->map(0xFFFFFFFFFFFFF000ull, 8192, h), nullptr);
    EXPECT_EQ(c->map(0xFFFFFFFFFFFFFFFFull, 2, h), nullptr);
    EXPECT_LT(msSince(t0), 500.0);
    // The last byte of the address space is a range: nothing decodes it.
    uint8_t* top = c->map(0xFFFFFFFFFFFFFFFFull, 1, h);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top[0], 0xFF);
    EXPECT_TRUE(c->unmap(h, top));
    auto other = client(false);
    ASSERT_TRUE(other);
    uint32_t v = 0;
    EXPECT_TRUE(other->portIn(kPm1aStatus, 2, v));
}

// The board process bounds each request: a walk over a range that passes
// the bound stops, and the board process fails that request (as an access
// that timed out on the bus) and goes on.
TEST(RequestBound, AWalkPastItsBoundFailsTheAccess) {
    sim::resetBoard();
    auto& memory = sim::board().memory();
    sim::board().clock().advance(10);
    memory.setRequestDeadline(sim::board().clock().now_ms() - 1);
    uint64_t h = 0;
    EXPECT_THROW(memory.map(0xC0000000, 0x1000, &h), sim::RequestTimeout);
    EXPECT_EQ(memory.liveMappings(), 0u) << "nothing is left half made";
    memory.setRequestDeadline(0);
    uint8_t* p = memory.map(0xC0000000, 0x1000, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(memory.unmap(h, p));
    sim::resetBoard();
}

// --- bounded waits -------------------------------------------------------------------

// A board that stops answering (stopped, as a process hung in a loop would
// look): a call fails at its bound, every later one at once, and vboard
// status says what it sees.
TEST_F(BoardProcess, ABoardThatStopsAnsweringIsABoundedError) {
    std::string error;
    auto c = BoardClient::open(dir_.str(), true, error, nullptr, 300);
    ASSERT_TRUE(c) << error;
    const uint32_t pid = endpoint().pid;
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    auto t0 = std::chrono::steady_clock::now();
    uint32_t v = 0;
    EXPECT_FALSE(c->portIn(kPm1aStatus, 2, v));
    EXPECT_GE(msSince(t0), 250.0);
    EXPECT_LT(msSince(t0), 2000.0);
    EXPECT_NE(c->lostReason().find("did not answer within"), std::string::npos) << c->lostReason();
    t0 = std::chrono::steady_clock::now();
    uint64_t m = 0;
    EXPECT_FALSE(c->readMsr(kTurboRatioLimit, m));
    EXPECT_LT(msSince(t0), 50.0) << "a later call fails at once";

    const auto status = simtest::runTool(std::string(VBOARD_PATH) + " status " + dir_.str());
    EXPECT_NE(status.output.find("running, not answering (pid " + std::to_string(pid) + ")"), std::string::npos)
        << status.output;
    ::kill(pid_t(pid), SIGCONT);
    // It answers again, and a client of it is a new client; the lost one
    // stays lost.
    EXPECT_TRUE(client(false));
    EXPECT_FALSE(c->portIn(kPm1aStatus, 2, v));
}

// A board program that never answers: the client gives up at its bound,
// names the program, and leaves no process behind.
TEST_F(BoardProcess, ABoardProgramThatHangsIsStoppedAtTheBound) {
    const fs::path program = dir_.path / "hanging-vboard";
    const fs::path pidFile = dir_.path / "hanging.pid";
    writeText(program, "#!/bin/sh\necho $$ > " + pidFile.string() + "\nexec sleep 60\n");
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("VBOARD_SERVER", program.c_str(), 1);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    auto c = BoardClient::open((dir_.path / "board").string(), true, error);
    const double ms = msSince(t0);
    ::unsetenv("VBOARD_SERVER");
    EXPECT_FALSE(c);
    EXPECT_LT(ms, BoardClient::kStartMs + 1500.0);
    EXPECT_NE(error.find(program.string() + " did not start the board within"), std::string::npos) << error;
    const pid_t hung = pid_t(std::atol(readText(pidFile).c_str()));
    ASSERT_GT(hung, 0);
    EXPECT_NE(::kill(hung, 0), 0) << "the hanging program still runs";
}

#ifdef BOARD_TOOLS_PROBE_PATH
// VBOARD_TRACE: a relative path is the program's own (not the board's /),
// and one that cannot be written is said once on the program's stderr.
TEST_F(BoardProcess, TracePathsAreTheProgramsAndFailuresAreSaidOnce) {
    const fs::path work = dir_.path / "work";
    fs::create_directories(work / "adir");
    struct Case {
        std::string trace, expectedFile, expectedLine;
    } cases[] = {
        {"relative.trace", (work / "relative.trace").string(), ""},
        {"adir", "", "KALO: cannot write the trace to " + (work / "adir").string() + ": Is a directory"},
        {"missing/t.trace", "", "KALO: cannot write the trace to " + (work / "missing/t.trace").string() + ": No such file"},
    };
    for (const auto& c : cases) {
        auto p = probe(dir_.str(), {"identity"}, {"VBOARD_TRACE=" + c.trace}, work.string());
        ASSERT_TRUE(p);
        const std::string said = p->rest();
        EXPECT_EQ(p->wait(), 0) << said;
        if (!c.expectedFile.empty()) {
            EXPECT_TRUE(fs::exists(c.expectedFile)) << c.trace;
            EXPECT_FALSE(fs::exists("/" + c.trace)) << "the trace went to /";
        }
        if (c.expectedLine.empty()) {
            EXPECT_EQ(said.find("KALO:"), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find(c.expectedLine), std::string::npos) << said;
            EXPECT_EQ(said.find("KALO:"), said.rfind("KALO:")) << "said once: " << said;
        }
    }
}
#endif

// --- the directory ------------------------------------------------------------------

// A directory removed and made again at the same path is another board:
// the old board powers off and writes nothing into the new one.
TEST_F(BoardProcess, ADirectoryMadeAnewIsNotTheOldBoards) {
    auto old = client();
    ASSERT_TRUE(old);
    const uint32_t pid = endpoint().pid;
    fs::remove_all(dir_.path);
    ASSERT_EQ(simtest::runTool(std::string(VBOARD_PATH) + " init " + dir_.str()).status, 0);
    auto contents = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(dir_.path)) files[e.path().filename().string()] = readText(e.path());
        return files;
    };
    const auto made = contents();
    // The old board's client changes a stored setting now.
    auto r = old->tool(dir_.str(), {"var", "set", dir_.str(), "Setup", kSetupGuid, "2", "1", "1"});
    EXPECT_TRUE(!r || r->exitStatus != 0) << "the old board stored a setting in the new directory";
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = ::kill(pid_t(pid), 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the old board still runs";
    const auto now = contents();
    EXPECT_TRUE(now == made) << "the old board wrote into the new directory";
}

// The board runs only in a directory that is its user's and that no other
// user can change; elsewhere it says how to fix that, and touches nothing.
TEST_F(BoardProcess, ADirectoryOthersCanWriteOrOwnIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        const char* expected;
    } cases[] = {
        {"world-writable", [](const fs::path& d) { fs::permissions(d, fs::perms::all); }, "chmod go-w"},
        {"group-writable", [](const fs::path& d) { fs::permissions(d, fs::perms::owner_all | fs::perms::group_all); },
         "chmod go-w"},
        {"another user's",
         [](const fs::path& d) {
             const passwd* user = nobody();
             ASSERT_TRUE(user);
             ASSERT_EQ(::chown(d.c_str(), user->pw_uid, user->pw_gid), 0);
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = dir_.path / c.what;
        fs::create_directories(d);
        c.spoil(d);
        std::string error;
        EXPECT_FALSE(BoardClient::open(d.string(), true, error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        for (const auto& e : fs::directory_iterator(d))
            EXPECT_EQ(e.path().filename(), wire::kEndpointFile) << "made in a refused directory: " << e.path();
    }
}

// Links planted where the board and its starter create files: in a
// directory another user can write the board refuses to run; in the
// owner's own directory it never writes through them.
TEST_F(BoardProcess, PlantedLinksAreNeverFollowed) {
    const fs::path victim = dir_.path / "victim";
    const std::string precious = "root's own file\n";
    const char* planted[] = {"board.endpoint.tmp", "board.log", "board.lock", "board.ram", "board.sock",
                             "boot.json.tmp",      "variables.json.tmp", "cmos.bin.tmp", "board.id.tmp"};
    for (const bool othersCanWrite : {true, false}) {
        SCOPED_TRACE(othersCanWrite ? "a directory others can write" : "the owner's own directory");
        const fs::path d = dir_.path / (othersCanWrite ? "shared" : "own");
        fs::create_directories(d);
        writeText(victim, precious);
        ::chmod(victim.c_str(), 0644);
        for (const char* name : planted) fs::create_symlink(victim, d / name);
        if (othersCanWrite) fs::permissions(d, fs::perms::all);
        std::string error;
        auto c = BoardClient::open(d.string(), true, error);
        if (othersCanWrite) {
            EXPECT_FALSE(c);
            EXPECT_NE(error.find("chmod go-w"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(c) << error;
            // The stores the board writes: a variable, the CMOS, a reboot's record.
            auto r = c->tool(d.string(), {"var", "set", d.string(), "Setup", kSetupGuid, "2", "1", "1"});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->exitStatus, 0) << r->err;
            r = c->tool(d.string(), {"reboot", d.string()});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->exitStatus, 0) << r->err;
            EXPECT_TRUE(c->portOut(0x70, 0x6E, 1, nullptr) && c->portOut(0x71, 0x5A, 1, nullptr));
            c->stop();
            EXPECT_TRUE(boardGone(d));
        }
        EXPECT_EQ(readText(victim), precious) << "written through a planted link";
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "its mode changed";
    }
}

// --- a full disk ------------------------------------------------------------------------

// What a child in a private mount namespace found: "" when all was well.
struct FullDiskRun {
    int status = -1;
    std::string report;
};

// Fills the file system of dir: returns the file that holds the rest.
fs::path fillDisk(const fs::path& dir) {
    const fs::path filler = dir / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t size = chunk.size(); size > 0; size /= 16)
        while (::write(fd, chunk.data(), size) == ssize_t(size)) {
        }
    ::close(fd);
    return filler;
}

std::string whatAFullDiskDoes(const fs::path& mnt) {
    std::string report;
    auto fail = [&](const std::string& what) { report += what + "\n"; };
    std::string error;

    // A board's first power-on on a full file system: an error, no board.
    const fs::path fresh = mnt / "fresh";
    fs::create_directories(fresh);
    fs::path filler = fillDisk(mnt);
    auto none = BoardClient::open(fresh.string(), true, error);
    if (none) fail("a board powered on with no room for its RAM");
    if (error.find("No space left on device") == std::string::npos) fail("the first power-on's error: " + error);
    if (!boardGone(fresh)) fail("a board process stayed on the full disk");
    fs::remove(filler);

    // A running board when the disk fills.
    const fs::path live = mnt / "live";
    fs::create_directories(live);
    auto c = BoardClient::open(live.string(), true, error);
    if (!c) return report + "the board did not power on: " + error + "\n";
    auto r = c->tool(live.string(), {"var", "set", live.string(), "Setup", kSetupGuid, "2", "1", "1"});
    if (!r || r->exitStatus != 0) fail("the first variable write: " + (r ? r->err : c->lostReason()));
    const std::string variables = readText(live / "variables.json");
    // A client that came and went: its mailbox's room in board.ram is free again.
    if (!BoardClient::open(live.string(), false, error)) fail("a second client before the disk filled: " + error);
    filler = fillDisk(mnt);
    // RAM no one has touched, the whole flash window: every page has its block.
    uint64_t h = 0;
    if (uint8_t* pool = c->map(kPool, 0x100000, h)) {
        for (size_t at = 0; at < 0x100000; at += 0x1000) pool[at] = 0xA5;
        c->unmap(h, pool);
    } else {
        fail("the allocation pool could not be mapped");
    }
    if (uint8_t* flash = c->map(kFlashWindow, kFlashSize, h)) {
        unsigned sum = 0;
        for (size_t at = 0; at < kFlashSize; at += 0x1000) sum += flash[at];
        if (sum == 0) fail("the flash window reads zeros");
        c->unmap(h, flash);
    } else {
        fail("the flash window could not be mapped");
    }
    // A change that cannot be stored: refused, the old contents kept.
    r = c->tool(live.string(), {"var", "set", live.string(), "Setup", kSetupGuid, "2", "1", "0"});
    if (!r || r->exitStatus == 0) fail("a variable write on the full disk reported success");
    r = c->tool(live.string(), {"var", "get", live.string(), "Setup", kSetupGuid, "2", "1"});
    if (!r || r->out.find("0x01") == std::string::npos) fail("the stored value changed: " + (r ? r->out : ""));
    if (readText(live / "variables.json") != variables) fail("variables.json changed on the full disk");
#ifdef FENWICK_PATH
    // The updater's front end reads the running flash back through its window.
    const auto info = simtest::runTool("VBOARD_STATE=" + live.string() + " " FENWICK_PATH " info");
    if (info.status != 0) fail("fenwick info on the full disk: " + info.output);
#endif
    // New clients: one takes the free room, the next is refused with the reason.
    auto other = BoardClient::open(live.string(), false, error);
    if (!other) fail("a client on the full disk, with room free for it: " + error);
    auto refused = BoardClient::open(live.string(), false, error);
    if (refused || error.find("No space left on device") == std::string::npos) fail("a client with no room left: " + error);
    const std::string log = readText(live / wire::kLogFile);
    if (log.empty() || log.back() != '\n') fail("board.log ends in the middle of a line: " + log);
    fs::remove(filler);
    other.reset();
    c->stop();
    if (!boardGone(live)) fail("the board did not power off");
    return report;
}

TEST(BoardOnAFullDisk, IsAnErrorNeverASignal) {
    simtest::ScratchDir root("fulldisk");
    const fs::path mnt = root.path / "mnt";
    fs::create_directories(mnt);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // A small file system of its own, seen by this child and the board
        // processes it starts, gone with them.
        std::string report;
        int status = 0;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=96m,mode=0755") != 0) {
            report = std::string("no private tmpfs here: ") + std::strerror(errno);
            status = 77;
        } else {
            report = whatAFullDiskDoes(mnt);
            status = report.empty() ? 0 : 1;
        }
        [[maybe_unused]] ssize_t n = ::write(out[1], report.data(), report.size());
        ::_exit(status);
    }
    ::close(out[1]);
    std::string report;
    char buf[1024];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the client ended by signal " << WTERMSIG(status) << "\n" << report;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace

#endif  // VBOARD_PATH
