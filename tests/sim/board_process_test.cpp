// The board process of a state directory (vboard run DIR) and its clients:
// one board that every client shares, volatile state until power-off, what a
// client that dies leaves behind, who may drive it, and boards that cannot
// be reached. Each test starts its own board in a scratch directory and
// powers it off at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sim/board.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/protocol.h"
#include "tests/sim/board_process_util.h"
#include "tests/sim/sim_test_util.h"

#ifdef VBOARD_PATH

namespace {

using sim::BoardClient;
using namespace boardtest;
namespace wire = sim::wire;

constexpr uint32_t kTurboRatioLimit = 0x1AD;  // a plain read/write MSR of the processor
constexpr uint64_t kRam = 0x00010000;         // conventional memory
constexpr uint64_t kMailbox = 0x7FF00000;     // the firmware mailbox (RAMB)
constexpr uint64_t kEcam = 0xC0000000;        // mirrored MMIO
constexpr uint16_t kPm1aStatus = 0x1800;

TEST_F(BoardProcess, ClientsOfOneDirectoryShareOneBoard) {
    auto a = client();
    auto b = client();
    ASSERT_TRUE(a && b);
    // A register one program writes is what the other reads.
    uint64_t reset = 0, seen = 0;
    ASSERT_TRUE(a->readMsr(kTurboRatioLimit, reset));
    ASSERT_TRUE(a->writeMsr(kTurboRatioLimit, reset ^ 0x0101));
    ASSERT_TRUE(b->readMsr(kTurboRatioLimit, seen));
    EXPECT_EQ(seen, reset ^ 0x0101);

    // RAM is one memory: a byte written through one mapping is at once in
    // the other process's, both ways, without a new mapping.
    uint64_t ha = 0, hb = 0;
    uint8_t* pa = a->map(kRam, 0x100, ha);
    uint8_t* pb = b->map(kRam, 0x100, hb);
    ASSERT_TRUE(pa && pb);
    EXPECT_NE(pa, pb);
    pa[0x10] = 0xA5;
    EXPECT_EQ(pb[0x10], 0xA5);
    pb[0x11] = 0x5A;
    EXPECT_EQ(pa[0x11], 0x5A);

    // A mirrored window: filled at map, the changed bytes taken at unmap.
    uint64_t he = 0;
    uint8_t* ecam = a->map(kEcam, 0x1000, he);
    ASSERT_TRUE(ecam);
    EXPECT_EQ(simtest::le16(ecam), 0x8086u);

    // Handles are the process's own: another cannot unmap or free them.
    EXPECT_FALSE(b->unmap(ha, pa));
    EXPECT_EQ(pa[0x10], 0xA5) << "the mapping is still the first client's";
    uint64_t hAlloc = 0;
    uint64_t block = a->allocate(0x2000, hAlloc);
    ASSERT_NE(block, 0u);
    EXPECT_FALSE(b->free(hAlloc));
    EXPECT_TRUE(a->free(hAlloc));
    EXPECT_TRUE(a->unmap(he, ecam));
    EXPECT_TRUE(a->unmap(ha, pa));
    EXPECT_TRUE(b->unmap(hb, pb));
}

TEST_F(BoardProcess, VolatileStateLivesUntilPowerOff) {
    uint64_t reset = 0;
    {
        auto a = client();
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->readMsr(kTurboRatioLimit, reset));
        ASSERT_TRUE(a->writeMsr(kTurboRatioLimit, reset + 0x0202));
        uint64_t h = 0;
        uint8_t* p = a->map(kRam, 0x10, h);
        ASSERT_TRUE(p);
        p[0] = 0x77;
        a->unmap(h, p);
    }
    const uint64_t since = endpoint().since;
    {
        auto next = client(false);  // the board still runs: no start
        ASSERT_TRUE(next);
        uint64_t v = 0;
        ASSERT_TRUE(next->readMsr(kTurboRatioLimit, v));
        EXPECT_EQ(v, reset + 0x0202) << "a register keeps its value while the board runs";
        auto s = next->status();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->lastReset, "power-on");
        EXPECT_EQ(s->sinceUnixMs, since);
        EXPECT_EQ(s->pid, endpoint().pid);
    }
    powerOff();
    EXPECT_EQ(endpoint().state, "stopped");
    EXPECT_EQ(endpoint().token, "") << "no token outlives the board";
    EXPECT_FALSE(std::filesystem::exists(dir_.path / wire::kRamFile));
    auto cold = client();
    ASSERT_TRUE(cold);
    uint64_t v = 0;
    ASSERT_TRUE(cold->readMsr(kTurboRatioLimit, v));
    EXPECT_EQ(v, reset) << "power-off loses volatile state";
    uint64_t h = 0;
    uint8_t* p = cold->map(kRam, 0x10, h);
    ASSERT_TRUE(p);
    EXPECT_EQ(p[0], 0x00) << "RAM starts cleared at power-on";
    cold->unmap(h, p);
}

// Each client has its own firmware mailbox: two programs exchanging records
// at the same time get their own variable's field, and a set made between
// another program's record and its SMI is not lost.
TEST_F(BoardProcess, EachClientHasItsOwnFirmwareMailbox) {
    auto a = client();
    auto b = client();
    ASSERT_TRUE(a && b);
    // "Setup" (EC87D643-...) byte 2 is Fast Boot; bytes 0x0A..0x0B another field.
    const uint8_t setupGuid[16] = {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B,
                                   0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9};
    auto record = [&](BoardClient& c, uint32_t offset, uint32_t command, uint32_t data) {
        uint64_t h = 0;
        uint8_t* m = c.map(kMailbox, 0x10000, h);
        ASSERT_TRUE(m);
        std::memset(m, 0, 272);
        std::memcpy(m + 0, &offset, 4);
        const uint32_t size = 1;
        std::memcpy(m + 4, &size, 4);
        std::memcpy(m + 8, &data, 4);
        std::memcpy(m + 12, &command, 4);
        std::memcpy(m + 16, setupGuid, 16);
        const char16_t name[] = u"Setup";
        std::memcpy(m + 32, name, sizeof name);
        EXPECT_TRUE(c.unmap(h, m));
    };
    auto smi = [&](BoardClient& c) {
        sim::SmiRegisters regs{};
        EXPECT_TRUE(c.portOut(0xB2, 0x90, 1, &regs));
    };
    auto data = [&](BoardClient& c) {
        uint64_t h = 0;
        uint8_t* m = c.map(kMailbox, 0x10000, h);
        uint32_t v = 0xFFFFFFFF;
        if (m) std::memcpy(&v, m + 8, 4);
        c.unmap(h, m);
        return v;
    };
    // A writes its set, B writes a get before A raises its SMI.
    record(*a, 2, 0x80000007, 1);
    record(*b, 2, 0x80000006, 0xEE);
    smi(*a);
    smi(*b);
    EXPECT_EQ(data(*b), 1u) << "B reads the field A set";
    record(*a, 2, 0x80000007, 0);
    record(*b, 2, 0x80000006, 0xEE);
    smi(*b);
    EXPECT_EQ(data(*b), 1u) << "A's record is not B's";
    smi(*a);
    record(*b, 2, 0x80000006, 0xEE);
    smi(*b);
    EXPECT_EQ(data(*b), 0u) << "A's second set went through";
}

// The power coming on boots the board: a ratio stored in the firmware's
// settings is live for the first client; a setting changed while it runs is
// volatile, and the board tool's reboot on the live board puts the stored
// one back, with its cause.
TEST_F(BoardProcess, ThePowerComingOnAndARebootApplyTheStoredSettings) {
    writeText(dir_.path / "profile.json",
              R"({"variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"bytes": {"54": 2, "55": 64}}}})");
    auto a = client();
    ASSERT_TRUE(a);
    uint64_t v = 0;
    ASSERT_TRUE(a->readMsr(kTurboRatioLimit, v));
    EXPECT_EQ(v & 0xFF, 64u) << "the cold boot applied the stored group 0 ratio";
    ASSERT_TRUE(a->writeMsr(kTurboRatioLimit, v & ~0xFFull));
    auto s = a->status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lastReset, "power-on");
    std::optional<BoardClient::ToolResult> r = a->tool(dir_.str(), {"reboot", dir_.str()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitStatus, 0) << r->err;
    EXPECT_NE(r->out.find("applied  P-core ratio limits (MSR 0x1AD): 0x3737373737373A40"), std::string::npos) << r->out;
    ASSERT_TRUE(a->readMsr(kTurboRatioLimit, v));
    EXPECT_EQ(v, 0x3737373737373A40u) << "the reboot reset the register and POST applied the ratio again";
    s = a->status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lastReset, "reboot");
}

// A client killed in the middle of a request, holding a mirrored window it
// changed and a block it allocated: the half request is never carried out,
// the window's bytes never reach the device, the block is free again.
TEST_F(BoardProcess, AClientKilledMidCallLeavesTheBoardWhole) {
    auto parent = client();
    ASSERT_TRUE(parent);
    uint64_t msrBefore = 0;
    ASSERT_TRUE(parent->readMsr(kTurboRatioLimit, msrBefore));
    uint64_t h = 0;
    uint8_t* ecam = parent->map(kEcam + 0x4, 2, h);  // host bridge command register
    ASSERT_TRUE(ecam);
    const uint32_t commandBefore = simtest::le16(ecam);
    parent->unmap(h, ecam);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        std::string error;
        auto c = BoardClient::open(dir_.str(), false, error);
        uint64_t hw = 0, ha = 0;
        uint8_t* w = c ? c->map(kEcam + 0x4, 2, hw) : nullptr;
        if (w) w[0] ^= 0x06;  // memory and bus-master enable, never handed back
        bool allocated = c && c->allocate(0x1000, ha) != 0;
        // Half of a request: the MSR write's frame cut after its first bytes.
        auto link = greeted();
        wire::Writer m;
        m.u8(uint8_t(wire::Op::WriteMsr));
        m.u32(kTurboRatioLimit);
        m.u64(msrBefore ^ 0xFF);
        const auto& f = m.frame();
        bool sent = link && link->sendAll(f.data(), f.size() - 5);
        char ok = w && allocated && sent ? 1 : 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(ok, 1) << "the child could not set up its half-done work";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // The next client: the board as before, and the child's block reusable.
    auto after = client(false);
    ASSERT_TRUE(after);
    uint64_t msr = 0;
    ASSERT_TRUE(after->readMsr(kTurboRatioLimit, msr));
    EXPECT_EQ(msr, msrBefore);
    uint8_t* again = after->map(kEcam + 0x4, 2, h);
    ASSERT_TRUE(again);
    EXPECT_EQ(simtest::le16(again), commandBefore);
    after->unmap(h, again);
    uint64_t first = 0, second = 0, h1 = 0, h2 = 0;
    // The allocator is first fit: once the child's block is freed, the pool
    // hands out its start again.
    for (int i = 0; i < 200; ++i) {  // the board notices the death at once; allow it a moment
        first = after->allocate(0x1000, h1);
        if (first == 0x20000000) break;
        after->free(h1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(first, 0x20000000u);
    second = after->allocate(0x1000, h2);
    EXPECT_EQ(second, 0x20001000u);
    uint32_t v = 0;
    EXPECT_TRUE(after->portIn(kPm1aStatus, 2, v));
}

// Whatever arrives on the board's port that is not a request of a greeted
// client ends that connection only; the board serves the next client.
struct RawCase {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* refusal;  // the board's answer, or null: it just closes
};

class BoardProcessRaw : public BoardProcess, public ::testing::WithParamInterface<RawCase> {};

TEST_P(BoardProcessRaw, EndsOnlyThatConnection) {
    auto a = client();
    ASSERT_TRUE(a);
    std::string error;
    auto link = sim::hostos::Connection::tcp(endpoint().port, 2000, error);
    ASSERT_TRUE(link) << error;
    const auto& bytes = GetParam().bytes;
    ASSERT_TRUE(link->sendAll(bytes.data(), bytes.size()));
    std::string answer;
    uint8_t buf[512];
    for (size_t n; (n = link->receive(buf, sizeof buf, sim::hostos::monotonicMs() + 5000)) > 0;) answer.append(reinterpret_cast<char*>(buf), n);
    if (GetParam().refusal)
        EXPECT_NE(answer.find(GetParam().refusal), std::string::npos) << answer;
    else
        EXPECT_TRUE(answer.empty()) << answer;
    uint32_t v = 0;
    EXPECT_TRUE(a->portIn(kPm1aStatus, 2, v)) << "the board goes on";
    EXPECT_TRUE(client(false)) << "and greets the next client";
}

std::vector<uint8_t> helloFrame(uint32_t magic, uint32_t version, const std::string& token) {
    wire::Writer w;
    w.u8(uint8_t(wire::Op::Hello));
    w.u32(magic);
    w.u32(version);
    w.str(token);
    w.u32(0);
    w.str("");
    w.str("/");
    return w.frame();
}

std::vector<uint8_t> advanceFrame(uint32_t ms) {
    wire::Writer w;
    w.u8(uint8_t(wire::Op::Advance) | wire::kNoReply);
    w.u32(ms);
    return w.frame();
}

std::vector<uint8_t> requestFrame(wire::Op op) {
    wire::Writer w;
    w.u8(uint8_t(op));
    w.u16(kPm1aStatus);
    w.u8(2);
    return w.frame();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardProcessRaw,
    ::testing::Values(
        RawCase{"a request before the hello", requestFrame(wire::Op::PortIn), "not a KALO client"},
        RawCase{"a clock advance before the hello", advanceFrame(60000), "not a KALO client"},
        RawCase{"another program's bytes", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n', '\r', '\n'},
                nullptr},
        RawCase{"an empty frame", {0, 0, 0, 0}, nullptr},
        RawCase{"a frame longer than any request", {0xFF, 0xFF, 0xFF, 0x7F, 1}, nullptr},
        RawCase{"the wrong magic", helloFrame(0x12345678, wire::kVersion, ""), "not a KALO client"},
        RawCase{"another protocol version", helloFrame(wire::kMagic, wire::kVersion + 1, std::string(32, '0')),
                "protocol version"},
        RawCase{"no token", helloFrame(wire::kMagic, wire::kVersion, ""), "wrong token"},
        RawCase{"a guessed token", helloFrame(wire::kMagic, wire::kVersion, std::string(32, '0')), "wrong token"}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST_F(BoardProcess, AClientWithAnotherBoardsTokenIsRefused) {
    ASSERT_TRUE(client());
    const std::string good = readText(dir_.path / wire::kEndpointFile);
    auto e = endpoint();
    std::string wrong = e.token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    std::string text = good;
    text.replace(text.find(e.token), e.token.size(), wrong);
    writeText(dir_.path / wire::kEndpointFile, text);
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    auto c = BoardClient::open(dir_.str(), true, error);
    EXPECT_LT(msSince(t0), 1000.0);
    EXPECT_FALSE(c);
    EXPECT_NE(error.find("refused this program: wrong token"), std::string::npos) << error;
    EXPECT_NE(readText(dir_.path / wire::kLogFile).find("refused a client: wrong token"), std::string::npos);
    writeText(dir_.path / wire::kEndpointFile, good);
}

// The endpoint file is the owner's alone: another user (or, for the owner,
// a file it may not read) cannot learn the token and gets a clear error.
TEST_F(BoardProcess, OnlyTheOwnerOfTheDirectoryReachesTheBoard) {
    ASSERT_TRUE(client());
    // Nothing listens beyond this machine: the board's TCP port is bound to
    // 127.0.0.1 (0100007F in the kernel's table), the local socket is 0600.
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", endpoint().port);
    std::istringstream table(readText("/proc/net/tcp"));
    std::string line, listening;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 8 && local.substr(8) == port) listening += local + " ";
    }
    EXPECT_EQ(listening, std::string("0100007F") + port + " ");
    EXPECT_EQ(std::filesystem::status(dir_.path / wire::kSocketFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto mode = std::filesystem::status(dir_.path / wire::kEndpointFile).permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0) {
            // Another user: nobody.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        } else {
            ::chmod((dir_.path / wire::kEndpointFile).c_str(), 0);
        }
        std::string error;
        auto c = BoardClient::open(dir_.str(), false, error);
        std::string report = (c ? "connected" : error);
        [[maybe_unused]] ssize_t n = ::write(result[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod((dir_.path / wire::kEndpointFile).c_str(), 0600);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(report.find("board.endpoint: Permission denied"), std::string::npos) << report;
}

// A board that cannot start fails its first client at once, with the reason,
// and leaves no process behind.
struct BrokenCase {
    const char* what;
    const char* file;  // written into the directory ("" = the directory is a file)
    const char* contents;
    const char* server;  // $VBOARD_SERVER, or null
    const char* expected;
};

class BrokenBoard : public BoardProcess, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenBoard, FailsItsFirstClientWithinASecond) {
    const BrokenCase& c = GetParam();
    std::filesystem::path dir = dir_.path;
    if (*c.file) {
        writeText(dir / c.file, c.contents);
    } else {
        dir = dir_.path / "state";
        writeText(dir, "not a directory");
    }
    if (c.server) ::setenv("VBOARD_SERVER", c.server, 1);
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    auto client = BoardClient::open(dir.string(), true, error);
    const double ms = msSince(t0);
    ::unsetenv("VBOARD_SERVER");
    EXPECT_FALSE(client);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_LT(ms, 1000.0);
    EXPECT_TRUE(boardGone(dir_.path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenBoard,
    ::testing::Values(
        BrokenCase{"profile_not_json", "profile.json", "{ not json", nullptr, "did not start: "},
        BrokenCase{"profile_bad_field", "profile.json", R"({"cpu": {"family": "six"}})", nullptr, "profile.json"},
        BrokenCase{"variables_not_json", "variables.json", "[1,", nullptr, "variables.json"},
        BrokenCase{"state_is_a_file", "", "", nullptr, "is not a directory"},
        BrokenCase{"no_board_program", "profile.json", "{}", "/nonexistent/vboard", "cannot start /nonexistent/vboard"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(BoardProcess, AStoppedBoardFailsItsClientsAtOnce) {
    auto a = client();
    ASSERT_TRUE(a);
    uint32_t v = 0;
    ASSERT_TRUE(a->portIn(kPm1aStatus, 2, v));
    powerOff();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(a->portIn(kPm1aStatus, 2, v));
    uint64_t h = 0;
    EXPECT_EQ(a->map(kMailbox, 0x10, h), nullptr);
    EXPECT_FALSE(a->connected());
    EXPECT_LT(msSince(t0), 1000.0);
    EXPECT_NE(a->lostReason().find("is gone"), std::string::npos) << a->lostReason();
    EXPECT_TRUE(boardGone(dir_.path)) << "a client does not start the board again by itself";
}

// Requests whose answer the client knows go out without waiting for one (a
// long update's progress callbacks, unmaps of its own mappings): however
// many come in a row, the connection keeps up and the next call is answered.
TEST_F(BoardProcess, ManyRequestsWithoutAnswersKeepTheConnection) {
    const auto trace = dir_.path / "many.trace";
    ::setenv("VBOARD_TRACE", trace.c_str(), 1);  // so that callbacks go to the board
    auto a = client();
    ::unsetenv("VBOARD_TRACE");
    ASSERT_TRUE(a);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50000; ++i) a->callback(uint64_t(i));
    for (int i = 0; i < 2000; ++i) {
        uint64_t h = 0;
        uint8_t* p = a->map(kRam, 0x10, h);
        ASSERT_TRUE(p);
        ASSERT_TRUE(a->unmap(h, p));
    }
    uint32_t v = 0;
    EXPECT_TRUE(a->portIn(kPm1aStatus, 2, v));
    EXPECT_TRUE(a->connected()) << a->lostReason();
    EXPECT_LT(msSince(t0), 5000.0) << "nothing waited for a reply that never comes";
    a.reset();
    const std::string t = readText(trace);
    EXPECT_NE(t.find(" callback value=0xc34f"), std::string::npos) << "the last callback reached the trace";
}

// Clients that find no board and start one at the same moment end up on the
// same board: one process holds the directory.
TEST_F(BoardProcess, ClientsStartingAtOnceShareOneBoard) {
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<BoardClient>> clients(kClients);
    std::vector<std::string> errors(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { clients[i] = BoardClient::open(dir_.str(), true, errors[i]); });
    for (auto& t : threads) t.join();
    std::set<uint32_t> pids;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i]) << errors[i];
        auto s = clients[i]->status();
        ASSERT_TRUE(s);
        pids.insert(s->pid);
    }
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_EQ(*pids.begin(), endpoint().pid);
}

// Each client's accesses go to the trace file it names, and only there.
TEST_F(BoardProcess, EachClientTracesItsOwnAccesses) {
    const auto traceA = dir_.path / "a.trace", traceB = dir_.path / "b.trace";
    ::setenv("VBOARD_TRACE", traceA.c_str(), 1);
    auto a = client();
    ::setenv("VBOARD_TRACE", traceB.c_str(), 1);
    auto b = client();
    ::unsetenv("VBOARD_TRACE");
    ASSERT_TRUE(a && b);
    uint32_t v = 0;
    uint64_t m = 0;
    ASSERT_TRUE(a->portIn(kPm1aStatus, 2, v));
    ASSERT_TRUE(b->readMsr(kTurboRatioLimit, m));
    a.reset();
    b.reset();
    const std::string ta = readText(traceA), tb = readText(traceB);
    EXPECT_NE(ta.find(" in port=0x1800 size=2"), std::string::npos) << ta;
    EXPECT_EQ(ta.find("rdmsr"), std::string::npos) << ta;
    EXPECT_NE(tb.find(" rdmsr index=0x000001ad"), std::string::npos) << tb;
    EXPECT_EQ(tb.find(" in port="), std::string::npos) << tb;
}

// Requests a client posts without waiting (progress callbacks, its own
// unmaps and frees) are answered all the same: a long run of them must not
// fill the sockets and stall both sides (an update's callbacks over
// thousands of unchanged flash blocks come in such a run).
TEST_F(BoardProcess, ALongRunOfPostedRequestsDoesNotStall) {
    auto c = client();
    ASSERT_TRUE(c);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) c->callback(uint64_t(i));
    uint64_t v = 0;
    EXPECT_TRUE(c->readMsr(kTurboRatioLimit, v));
    EXPECT_LT(msSince(t0), double(BoardClient::kReplyMs));
}

// A power cut armed in the directory powers the board process off once the
// flash hits it; the next client powers a board up again.
TEST_F(BoardProcess, APowerCutPowersTheBoardOff) {
    writeText(dir_.path / "profile.json", R"({"flash": {"signedUpdate": false}})");  // erases need no capsule
    auto c = client();
    ASSERT_TRUE(c);
    writeText(dir_.path / "faults.json", R"({"powerCut": {"afterFlashOps": 0}})");
    // An erase through the flash service: begin, then erase of one sector.
    uint8_t param[17] = {};
    param[11] = 0x01;  // FlashParamBlock offset 0x01000000, inside FV_MAIN
    param[13] = 0x10;  // length 0x1000
    uint64_t h = 0;
    uint8_t* block = c->map(0x7FE40000, sizeof param, h);
    ASSERT_TRUE(block);
    std::memcpy(block, param, sizeof param);
    c->unmap(h, block);
    sim::SmiRegisters regs{};
    regs[1] = 0x7FE40000;
    c->portOut(0xB2, 0x20, 1, &regs);
    c->portOut(0xB2, 0x22, 1, &regs);
    EXPECT_TRUE(boardGone(dir_.path)) << "the board process outlived the cut";
    EXPECT_NE(readText(dir_.path / "board.log").find("powered off (power cut)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_.path / "faults.json"));
    auto next = client();
    ASSERT_TRUE(next);
    uint64_t v = 0;
    EXPECT_TRUE(next->readMsr(kTurboRatioLimit, v));
}

// --- the board's identity and its exclusive session ---------------------------

// The board's exclusive session is one connection's at a time: asked for
// again by its holder it is still granted; another gets the holder's
// description and start; it is given back by SessionEnd or by the holder's
// connection closing.
TEST_F(BoardProcess, TheSessionIsOneConnectionsAtATime) {
    auto a = client();
    auto b = client();
    ASSERT_TRUE(a && b);
    std::string holder;
    uint64_t since = 0;
    const uint64_t before = sim::hostos::unixMs();
    ASSERT_EQ(a->sessionBegin("torvik load (pid 1)", holder, since), sim::Driver::Session::Granted);
    EXPECT_EQ(a->sessionBegin("torvik load (pid 1)", holder, since), sim::Driver::Session::Granted)
        << "the holder asking again";
    ASSERT_EQ(b->sessionBegin("fenwick update (pid 2)", holder, since), sim::Driver::Session::Busy);
    EXPECT_EQ(holder, "torvik load (pid 1)");
    EXPECT_GE(since, before);
    EXPECT_LE(since, sim::hostos::unixMs());
    auto s = b->status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sessionHolder, "torvik load (pid 1)");
    EXPECT_EQ(s->sessionSinceUnixMs, since);

    EXPECT_TRUE(b->sessionEnd()) << "giving back what it does not hold changes nothing";
    EXPECT_EQ(b->sessionBegin("fenwick update (pid 2)", holder, since), sim::Driver::Session::Busy);
    EXPECT_TRUE(a->sessionEnd());
    EXPECT_EQ(b->sessionBegin("fenwick update (pid 2)", holder, since), sim::Driver::Session::Granted);
    b.reset();  // its process ends: the board lets go of the session
    auto c = client(false);
    ASSERT_TRUE(c);
    bool granted = false;
    for (int i = 0; i < 200 && !granted; ++i) {  // the board sees the close at its next turn
        granted = a->sessionBegin("torvik set (pid 1)", holder, since) == sim::Driver::Session::Granted;
        if (!granted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(granted) << "still held by " << holder;
    s = c->status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sessionHolder, "torvik set (pid 1)");
}

#ifdef BOARD_TOOLS_PROBE_PATH
// Through KALO's exports, from processes of their own: one granted, the
// next refused with the holder's text and time, a waiter granted once the
// holder gives it back, and a holder killed: released.
TEST_F(BoardProcess, TheSessionFromProgramsOfTheirOwn) {
    auto holder = probe(dir_.str(), {"hold", "torvik load (pid 4242)"});
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->line(), "granted");
    auto refused = probe(dir_.str(), {"begin", "fenwick update (pid 77)", "0"});
    const std::string busy = refused->line();
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_TRUE(std::regex_match(busy, std::regex("busy: torvik load \\(pid 4242\\) since [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << busy;

    // A waiter: granted once the holder gives the session back.
    auto waiter = probe(dir_.str(), {"begin", "fenwick update (pid 78)", "5000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(holder->wait(), 0) << "the holder gave the session back";
    EXPECT_EQ(waiter->line(), "granted");
    EXPECT_EQ(waiter->wait(), 0);

    // A holder that dies keeps nothing.
    auto doomed = probe(dir_.str(), {"hold", "fenwick update (pid 79)"});
    ASSERT_EQ(doomed->line(), "granted");
    auto blocked = probe(dir_.str(), {"begin", "torvik set (pid 80)", "0"});
    EXPECT_NE(blocked->line().find("busy: fenwick update (pid 79) since "), std::string::npos);
    EXPECT_EQ(blocked->wait(), 1);
    ::kill(doomed->pid, SIGKILL);
    doomed->wait();
    auto after = probe(dir_.str(), {"begin", "torvik set (pid 81)", "2000"});
    EXPECT_EQ(after->line(), "granted");
    EXPECT_EQ(after->wait(), 0);
}

// A host whose board stopped: its calls fail; asking to reach the board
// anew starts none while it is off, and reaches the power-on that runs
// once it is started again. Never without asking.
TEST_F(BoardProcess, AHostReachesARestartedBoardOnlyWhenItAsks) {
    auto host = probe(dir_.str(), {"host"});
    ASSERT_TRUE(host);
    auto say = [&](const char* line) {
        const std::string text = std::string(line) + "\n";
        EXPECT_EQ(::write(host->in, text.data(), text.size()), ssize_t(text.size()));
        return host->line();
    };
    const std::string first = say("identity");
    ASSERT_EQ(first.rfind("identity ", 0), 0u) << first;
    const std::string since = std::to_string(endpoint().since);
    powerOff();
    EXPECT_EQ(say("read"), "read failed");
    EXPECT_EQ(say("anew"), "anew 1");
    EXPECT_EQ(endpoint().state, "stopped") << "reaching the board anew powered one on";
    auto starter = client();  // another program powers the board on
    ASSERT_TRUE(starter);
    EXPECT_NE(std::to_string(endpoint().since), since);
    EXPECT_EQ(say("read"), "read failed") << "the host went on with a new power-on unasked";
    EXPECT_EQ(say("anew"), "anew 0");
    EXPECT_EQ(say("read"), "read ok");
    EXPECT_EQ(say("identity"), first) << "the same board, powered on anew";
    EXPECT_EQ(host->wait(), 0);
}

// Board-tool commands through KALO run in the board process on its live
// board, in its directory ("." names it); a command that is not about
// that board is refused there, never run.
TEST_F(BoardProcess, BoardToolCommandsRunOnTheLiveBoard) {
    auto c = client();
    ASSERT_TRUE(c);
    auto reboot = probe(dir_.str(), {"tool", "reboot", "."});
    const std::string said = reboot->rest();
    EXPECT_EQ(reboot->wait(), 0) << said;
    EXPECT_EQ(said.rfind("status 0\n", 0), 0u) << said;
    EXPECT_NE(said.find("last boot  reboot"), std::string::npos) << said;
    EXPECT_NE(readText(dir_.path / "boot.json").find("\"reboot\""), std::string::npos);
    EXPECT_EQ(c->status()->lastReset, "reboot") << "the reboot was not the live board's";

    simtest::ScratchDir other{"process-other"};
    writeText(other.path / "profile.json", "{}\n");
    const std::vector<std::vector<std::string>> refused = {
        {"status", "."}, {"stop", "."}, {"run", "."}, {"show", other.str()}, {"reboot"}};
    for (const auto& words : refused) {
        std::vector<std::string> args{"tool"};
        args.insert(args.end(), words.begin(), words.end());
        auto t = probe(dir_.str(), args);
        const std::string text = t->rest();
        EXPECT_EQ(t->wait(), 2) << words[0] << ": " << text;
        EXPECT_NE(text.find("runs only the commands on its own board"), std::string::npos) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(other.path / wire::kEndpointFile)) << "the other directory's board was started";
    uint64_t v = 0;
    EXPECT_TRUE(c->readMsr(kTurboRatioLimit, v)) << "the board stopped serving";
}

// The identity: the same after a restart and a rename, a new one for a copy
// (stopped or running), the same for the in-process board of the directory.
TEST_F(BoardProcess, TheIdentityBelongsToTheDirectoryNotToItsName) {
    auto identity = [](const std::string& dir) {
        auto p = probe(dir, {"identity"});
        std::string line = p ? p->line() : "";
        EXPECT_EQ(p ? p->wait() : -1, 0) << line;
        return line.rfind("identity ", 0) == 0 ? line.substr(9) : line;
    };
    const std::string first = identity(dir_.str());
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    auto c = client(false);
    ASSERT_TRUE(c);
    std::string seen;
    EXPECT_TRUE(c->identity(seen));
    EXPECT_EQ(seen, first) << "every client of the board sees one identity";
    c.reset();
    powerOff();
    EXPECT_EQ(identity(dir_.str()), first) << "a restart keeps it";

    // A copy of a running board is a board of its own: its clients start it,
    // and it has its own identity; the original's board is untouched.
    const auto copy = dir_.path.string() + "-copy";
    auto original = client(false);
    ASSERT_TRUE(original);
    uint64_t before = 0;
    ASSERT_TRUE(original->readMsr(kTurboRatioLimit, before));
    ASSERT_EQ(std::system(("cp -r " + dir_.str() + " " + copy + " 2>/dev/null").c_str()) >> 8, 0);
    const uint32_t originalPid = endpoint().pid;
    EXPECT_NE(simtest::runTool(std::string(VBOARD_PATH) + " status " + copy).output.find("state       stopped"),
              std::string::npos)
        << "the copy's board does not run, whatever its endpoint says";
    std::string error;
    auto onCopy = BoardClient::open(copy, true, error);
    ASSERT_TRUE(onCopy) << error;
    ASSERT_TRUE(onCopy->writeMsr(kTurboRatioLimit, before ^ 0x0303));
    uint64_t after = 0;
    ASSERT_TRUE(original->readMsr(kTurboRatioLimit, after));
    EXPECT_EQ(after, before) << "a set on the copy reached the original's board";
    onCopy.reset();
    original.reset();
    const std::string copied = identity(copy);
    EXPECT_TRUE(std::regex_match(copied, std::regex("[0-9a-f]{32}"))) << copied;
    EXPECT_NE(copied, first);
    auto copyEndpoint = wire::Endpoint::parse(readText(std::filesystem::path(copy) / wire::kEndpointFile));
    ASSERT_TRUE(copyEndpoint);
    EXPECT_NE(copyEndpoint->pid, originalPid) << "the copy's clients started the copy's own board";
    EXPECT_EQ(endpoint().pid, originalPid);
    EXPECT_EQ(identity(dir_.str()), first);
    if (auto stopCopy = BoardClient::open(copy, false, error)) stopCopy->stop();
    EXPECT_TRUE(boardGone(copy));
    std::filesystem::remove_all(copy);

    // Renamed while stopped: the same board.
    powerOff();
    const auto renamed = dir_.path.string() + "-renamed";
    std::filesystem::rename(dir_.path, renamed);
    EXPECT_EQ(identity(renamed), first) << "a rename keeps it";
    if (auto stopRenamed = BoardClient::open(renamed, false, error)) stopRenamed->stop();
    EXPECT_TRUE(boardGone(renamed));
    std::filesystem::rename(renamed, dir_.path);
    EXPECT_EQ(sim::Board::open(dir_.str())->state().identity(), first) << "the in-process board of the directory";
}
#endif  // BOARD_TOOLS_PROBE_PATH

// The Super I/O's configuration space through a client, one sequence per
// access as a driver makes them.
void sioSelect(BoardClient& c, uint8_t device, uint8_t reg) {
    for (uint8_t v : {0x87, 0x87}) EXPECT_TRUE(c.portOut(0x2E, v, 1, nullptr));
    EXPECT_TRUE(c.portOut(0x2E, 0x07, 1, nullptr));
    EXPECT_TRUE(c.portOut(0x2F, device, 1, nullptr));
    EXPECT_TRUE(c.portOut(0x2E, reg, 1, nullptr));
}
uint8_t sioRead(BoardClient& c, uint8_t device, uint8_t reg) {
    sioSelect(c, device, reg);
    uint32_t v = 0xFFFF;
    EXPECT_TRUE(c.portIn(0x2F, 1, v));
    EXPECT_TRUE(c.portOut(0x2E, 0xAA, 1, nullptr));
    return uint8_t(v);
}
void sioWrite(BoardClient& c, uint8_t device, uint8_t reg, uint8_t value) {
    sioSelect(c, device, reg);
    EXPECT_TRUE(c.portOut(0x2F, value, 1, nullptr));
    EXPECT_TRUE(c.portOut(0x2E, 0xAA, 1, nullptr));
}
// The watchdog (device 8) enabled and loaded; control (device 0x0D 0xF0):
// bit 3 asserts the reset at zero, bit 4 counts minutes.
constexpr uint8_t kWatchdogResets = 0x08, kWatchdogMinutes = 0x10;
void startWatchdog(BoardClient& c, uint8_t count, uint8_t control) {
    sioWrite(c, 0x0D, 0xF0, control);
    sioWrite(c, 0x08, 0x30, 0x10);
    sioWrite(c, 0x08, 0xF9, count);
}
constexpr uint8_t kWatchdogCount = 0xF9, kWatchdogStatus = 0xFA, kTimedOut = 0x10;

// Started on a virtual clock, the board's time is what its clients wait:
// a client's sleeps and tick-count reads reach the board with its next
// request, and its timers run then, as they would in real time.
TEST_F(BoardProcess, AVirtualClockMovesAsItsClientsWait) {
    ::setenv(BoardClient::kClockVariable, "virtual", 1);
    auto a = client();
    ::unsetenv(BoardClient::kClockVariable);
    auto b = client(false);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->virtualClock());
    EXPECT_TRUE(b->virtualClock()) << "every client is told";
    const auto t0 = std::chrono::steady_clock::now();
    startWatchdog(*a, 2, kWatchdogResets | kWatchdogMinutes);
    const uint32_t tick = a->tickCount();
    EXPECT_EQ(a->tickCount(), tick + 1) << "each read moves it on by 1 ms";
    a->sleep(119000);
    EXPECT_EQ(a->tickCount(), tick + 2 + 119000);
    EXPECT_EQ(sioRead(*a, 0x08, kWatchdogCount), 1) << "a minute went by, the second not yet";
    EXPECT_EQ(sioRead(*b, 0x08, kWatchdogStatus), 0);
    a->sleep(1000);
    auto s = a->status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lastReset, "watchdog") << "the watchdog's timer fired on the board";
    EXPECT_GE(s->boardMs, 120000u);
    EXPECT_EQ(sioRead(*b, 0x08, kWatchdogStatus), kTimedOut) << "the other program sees the timeout";
    EXPECT_EQ(sioRead(*b, 0x08, kWatchdogCount), 0);
    EXPECT_LT(msSince(t0), 10000.0) << "two minutes of the board's time are not waited out";

    // A clock choice that is neither is refused before anything starts.
    powerOff();
    ::setenv(BoardClient::kClockVariable, "fast", 1);
    std::string error;
    EXPECT_FALSE(BoardClient::open(dir_.str(), true, error));
    ::unsetenv(BoardClient::kClockVariable);
    EXPECT_EQ(error, "VBOARD_CLOCK=fast: the board's clock is real or virtual");
    EXPECT_EQ(endpoint().state, "stopped");
}

// A board on real time counts it down by itself; a client's sleep takes
// the time, and a client that says its clock moved moves nothing.
TEST_F(BoardProcess, ARealClockFollowsRealTimeOnly) {
    ::unsetenv(BoardClient::kClockVariable);
    auto a = client();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->virtualClock());
    startWatchdog(*a, 5, 0);
    auto link = greeted();
    ASSERT_TRUE(link);
    auto posted = advanceFrame(60000);
    wire::Writer status;
    status.u8(uint8_t(wire::Op::Status));
    posted.insert(posted.end(), status.frame().begin(), status.frame().end());
    ASSERT_TRUE(link->sendAll(posted.data(), posted.size()));
    uint8_t reply[512];
    EXPECT_GT(link->receive(reply, sizeof reply, sim::hostos::monotonicMs() + 2000), 5u) << "the connection goes on";
    EXPECT_EQ(sioRead(*a, 0x08, kWatchdogCount), 5) << "an Advance does not move a real clock";
    const auto t0 = std::chrono::steady_clock::now();
    a->sleep(1100);
    EXPECT_GE(msSince(t0), 1100.0) << "the sleep took real time";
    EXPECT_EQ(sioRead(*a, 0x08, kWatchdogCount), 4) << "and the board counted a second of it";
    EXPECT_EQ(sioRead(*a, 0x08, kWatchdogStatus), 0);
}

}  // namespace

#endif  // VBOARD_PATH
