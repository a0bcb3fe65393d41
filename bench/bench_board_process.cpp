// What one driver access costs through the board process of a state
// directory (`vboard run DIR`, reached over its local socket as native
// clients do, and over 127.0.0.1 as Wine's clients do), beside the same
// access on a board in this process: a port read, an MSR read, map and
// unmap of a RAM page, of a mirrored MMIO page, and the mailbox SMI; then a
// whole firmware-variable read as the plug-in makes it (record into the
// mailbox, SMI 0x90, record back). The board process is started in a
// scratch directory and powered off at the end.
//
// The reference beside them: a bare socket ping-pong over the same two
// transports (an echo process answering a port read's request with a reply
// of its size), with the client's own connection and the same wait on both
// ends (a moment of polling, then a blocking wait). Each board-process row
// prints vs_pingpong: its time over that of as many ping-pongs as it has
// round trips (its posted unmaps have none).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "sim/firmware/mailbox.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/driver.h"
#include "sim/kalo/host_os.h"
#include "sim/kalo/protocol.h"

namespace {

constexpr uint16_t kPm1aStatus = 0x1800;
constexpr uint32_t kTurboRatioLimit = 0x1AD;
constexpr uint64_t kEcam = 0xC0000000;
constexpr uint16_t kSmiCommandPort = 0xB2;

struct Drivers {
    std::filesystem::path dir;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::LocalDriver> local;
    std::unique_ptr<sim::BoardClient> process;
    std::unique_ptr<sim::BoardClient> tcp;
    // The ping-pong: the echo process and a connection to it per transport.
    pid_t echo = -1;
    std::unique_ptr<sim::hostos::Connection> echoLocal, echoTcp;
    double pingPongNs[3] = {0, 0, 0};  // by driver index: one round trip
};
Drivers g;

// A port read's frames: the request (op, port, size) and the reply (done, value).
constexpr size_t kRequestFrame = 4 + 4, kReplyFrame = 4 + 5;
constexpr auto kEchoSpin = std::chrono::microseconds(100);

// The echo process: each connection's frames answered in order, polled for
// a moment after each, as the board process does.
[[noreturn]] void echoServer(int localListen, int tcpListen) {
    std::vector<pollfd> fds{{localListen, POLLIN, 0}, {tcpListen, POLLIN, 0}};
    uint8_t reply[kReplyFrame] = {5, 0, 0, 0, 1, 0, 0, 0, 0};
    uint8_t in[256];
    auto lastServed = std::chrono::steady_clock::now();
    for (;;) {
        const bool spin = std::chrono::steady_clock::now() - lastServed < kEchoSpin;
        if (::poll(fds.data(), fds.size(), spin ? 0 : -1) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            if (i < 2) {
                int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK);
                if (fd >= 0) {
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    fds.push_back({fd, POLLIN, 0});
                }
                continue;
            }
            const ssize_t n = ::recv(fds[i].fd, in, sizeof in, MSG_DONTWAIT);
            if (n == 0) ::_exit(0);
            for (ssize_t k = 0; k + ssize_t(kRequestFrame) <= n; k += kRequestFrame)
                if (::send(fds[i].fd, reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply)) ::_exit(1);
            lastServed = std::chrono::steady_clock::now();
        }
    }
}

bool startEcho(std::string& error) {
    const std::string path = (g.dir / "echo.sock").string();
    int local = ::socket(AF_UNIX, SOCK_STREAM, 0), tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strncpy(u.sun_path, path.c_str(), sizeof u.sun_path - 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(local, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || ::listen(local, 4) != 0 ||
        ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 4) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = "cannot listen for the ping-pong";
        return false;
    }
    g.echo = ::fork();
    if (g.echo == 0) echoServer(local, tcp);
    ::close(local);
    ::close(tcp);
    g.echoLocal = sim::hostos::Connection::local(path, 10000, error);
    g.echoTcp = g.echoLocal ? sim::hostos::Connection::tcp(ntohs(a.sin_port), 10000, error) : nullptr;
    return g.echoTcp != nullptr;
}

bool pingPong(sim::hostos::Connection& c) {
    static const uint8_t request[kRequestFrame] = {4, 0, 0, 0, uint8_t(sim::wire::Op::PortIn), 0x00, 0x18, 2};
    uint8_t reply[kReplyFrame];
    if (!c.sendAll(request, sizeof request)) return false;
    for (size_t got = 0; got < sizeof reply;) {
        size_t n = c.receive(reply + got, sizeof reply - got, sim::hostos::monotonicMs() + 10000);
        if (n == 0) return false;
        got += n;
    }
    return true;
}

sim::hostos::Connection& echoOf(int which) { return which == 1 ? *g.echoLocal : *g.echoTcp; }

// One round trip's time on a transport: the median of a few runs.
double measurePingPong(int which) {
    for (int i = 0; i < 1000; ++i) pingPong(echoOf(which));  // warm
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        constexpr int kRounds = 4000;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) pingPong(echoOf(which));
        runs.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRounds);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// Times a benchmark's loop for the vs_pingpong counter.
class Ratio {
public:
    Ratio(benchmark::State& state, int roundTrips)
        : state_(state), roundTrips_(roundTrips), t0_(std::chrono::steady_clock::now()) {}
    ~Ratio() {
        const int which = int(state_.range(0));
        if (which == 0 || !g.pingPongNs[which] || !state_.iterations()) return;
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_).count() /
                          double(state_.iterations());
        state_.counters["vs_pingpong"] = ns / (roundTrips_ * g.pingPongNs[which]);
    }

private:
    benchmark::State& state_;
    int roundTrips_;
    std::chrono::steady_clock::time_point t0_;
};

// Run first, it sets the reference of the rows after it (the measurement
// before the run stands in when it is filtered out).
void BM_PingPong(benchmark::State& state) {
    const int which = int(state.range(0));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) pingPong(echoOf(which));
    if (state.iterations())
        g.pingPongNs[which] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                              double(state.iterations());
    state.SetLabel(which == 1 ? "bare socket, local" : "bare socket, TCP");
}

sim::Driver& driver(int which) {
    if (which == 0) return *g.local;
    return which == 1 ? static_cast<sim::Driver&>(*g.process) : *g.tcp;
}
const char* kWhich[] = {"in-process", "board process", "board process, TCP"};

void BM_PortRead(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
    Ratio ratio(state, 1);
    uint32_t v = 0;
    for (auto _ : state) {
        d.portIn(kPm1aStatus, 2, v);
        benchmark::DoNotOptimize(v);
    }
    state.SetLabel(kWhich[state.range(0)]);
}

void BM_MsrRead(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
    Ratio ratio(state, 1);
    uint64_t v = 0;
    for (auto _ : state) {
        d.readMsr(kTurboRatioLimit, v);
        benchmark::DoNotOptimize(v);
    }
    state.SetLabel(kWhich[state.range(0)]);
}

// Map, read a byte, unmap: a RAM page (a view of the board's RAM file) and
// a mirrored MMIO page (PCI configuration space).
void BM_MapUnmapRamPage(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
    Ratio ratio(state, 1);
    for (auto _ : state) {
        uint64_t h = 0;
        uint8_t* p = d.map(sim::layout::kFacs & ~0xFFFull, 0x1000, h);
        benchmark::DoNotOptimize(p[0x10]);
        d.unmap(h, p);
    }
    state.SetLabel(kWhich[state.range(0)]);
}

void BM_MapUnmapMmioPage(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
    Ratio ratio(state, 1);
    for (auto _ : state) {
        uint64_t h = 0;
        uint8_t* p = d.map(kEcam, 0x1000, h);
        benchmark::DoNotOptimize(p[0]);
        d.unmap(h, p);
    }
    state.SetLabel(kWhich[state.range(0)]);
}

void writeGetRecord(uint8_t* m) {
    // "Setup" byte 2 (Fast Boot).
    static const uint8_t guid[16] = {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B,
                                     0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9};
    std::memset(m, 0, sim::mailbox::kRecordSize);
    const uint32_t offset = 2, size = 1, command = sim::mailbox::kGetVariable;
    std::memcpy(m + sim::mailbox::kOffset, &offset, 4);
    std::memcpy(m + sim::mailbox::kSize, &size, 4);
    std::memcpy(m + sim::mailbox::kCommand, &command, 4);
    std::memcpy(m + sim::mailbox::kGuid, guid, 16);
    const char16_t name[] = u"Setup";
    std::memcpy(m + sim::mailbox::kName, name, sizeof name);
}

// The SMI alone: the mailbox holds a get record; each write of 0x90 to the
// command port runs the firmware's handler.
void BM_MailboxSmi(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
    uint64_t h = 0;
    uint8_t* m = d.map(sim::layout::kMailbox, 0x10000, h);
    writeGetRecord(m);
    d.unmap(h, m);
    sim::SmiRegisters regs{};
    Ratio ratio(state, 1);
    for (auto _ : state) d.portOut(kSmiCommandPort, sim::mailbox::kSmiCode, 1, &regs);
    state.SetLabel(kWhich[state.range(0)]);
}

// One firmware-variable read as the plug-in makes it: five calls.
void BM_VariableReadThroughMailbox(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
    Ratio ratio(state, 3);
    sim::SmiRegisters regs{};
    for (auto _ : state) {
        uint64_t h = 0;
        uint8_t* m = d.map(sim::layout::kMailbox, 0x10000, h);
        writeGetRecord(m);
        d.unmap(h, m);
        d.portOut(kSmiCommandPort, sim::mailbox::kSmiCode, 1, &regs);
        m = d.map(sim::layout::kMailbox, 0x10000, h);
        benchmark::DoNotOptimize(m[sim::mailbox::kData]);
        d.unmap(h, m);
    }
    state.SetLabel(kWhich[state.range(0)]);
    state.counters["kalo_calls/op"] = 5;
}

BENCHMARK(BM_PingPong)->Arg(1)->Arg(2);
#define ON_EACH_DRIVER(bm) BENCHMARK(bm)->Arg(0)->Arg(1)->Arg(2)
ON_EACH_DRIVER(BM_PortRead);
ON_EACH_DRIVER(BM_MsrRead);
ON_EACH_DRIVER(BM_MapUnmapRamPage);
ON_EACH_DRIVER(BM_MapUnmapMmioPage);
ON_EACH_DRIVER(BM_MailboxSmi);
ON_EACH_DRIVER(BM_VariableReadThroughMailbox);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g.dir = std::filesystem::temp_directory_path() / ("bench-board-process-" + std::to_string(::getpid()));
    std::filesystem::create_directories(g.dir);
    g.board = std::make_unique<sim::Board>(sim::defaultProfile(), "", sim::BoardOptions{});
    g.board->trace().setRecording(false);
    g.local = std::make_unique<sim::LocalDriver>(*g.board);
    std::string error;
    g.process = sim::BoardClient::open(g.dir.string(), true, error);
    if (!g.process) {
        std::fprintf(stderr, "bench_board_process: %s\n", error.c_str());
        return 1;
    }
    // The path Wine's clients take: TCP to 127.0.0.1.
    ::setenv("VBOARD_LOCAL_SOCKET", "0", 1);
    g.tcp = sim::BoardClient::open(g.dir.string(), false, error);
    ::unsetenv("VBOARD_LOCAL_SOCKET");
    if (!g.tcp) {
        std::fprintf(stderr, "bench_board_process: %s\n", error.c_str());
        return 1;
    }
    if (!startEcho(error)) {
        std::fprintf(stderr, "bench_board_process: %s\n", error.c_str());
        return 1;
    }
    g.pingPongNs[1] = measurePingPong(1);
    g.pingPongNs[2] = measurePingPong(2);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g.echoLocal.reset();
    g.echoTcp.reset();
    ::kill(g.echo, SIGTERM);
    ::waitpid(g.echo, nullptr, 0);
    g.tcp.reset();
    g.process->stop();
    g.process.reset();
    std::error_code ec;
    std::filesystem::remove_all(g.dir, ec);
    return 0;
}
