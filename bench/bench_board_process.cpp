// What one driver access costs through the board process of a state
// directory (`vboard run DIR`, reached over its local socket as native
// clients do, and over 127.0.0.1 as Wine's clients do), beside the same
// access on a board in this process: a port read, an MSR read, map and
// unmap of a RAM page, of a mirrored MMIO page, and the mailbox SMI; then a
// whole firmware-variable read as the plug-in makes it (record into the
// mailbox, SMI 0x90, record back). The board process is started in a
// scratch directory and powered off at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "sim/board.h"
#include "sim/firmware/layout.h"
#include "sim/firmware/mailbox.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/driver.h"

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
};
Drivers g;

sim::Driver& driver(int which) {
    if (which == 0) return *g.local;
    return which == 1 ? static_cast<sim::Driver&>(*g.process) : *g.tcp;
}
const char* kWhich[] = {"in-process", "board process", "board process, TCP"};

void BM_PortRead(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
    uint32_t v = 0;
    for (auto _ : state) {
        d.portIn(kPm1aStatus, 2, v);
        benchmark::DoNotOptimize(v);
    }
    state.SetLabel(kWhich[state.range(0)]);
}

void BM_MsrRead(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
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
    for (auto _ : state) d.portOut(kSmiCommandPort, sim::mailbox::kSmiCode, 1, &regs);
    state.SetLabel(kWhich[state.range(0)]);
}

// One firmware-variable read as the plug-in makes it: five calls.
void BM_VariableReadThroughMailbox(benchmark::State& state) {
    sim::Driver& d = driver(int(state.range(0)));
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g.tcp.reset();
    g.process->stop();
    g.process.reset();
    std::error_code ec;
    std::filesystem::remove_all(g.dir, ec);
    return 0;
}
