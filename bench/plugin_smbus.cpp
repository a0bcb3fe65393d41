// SmbusReadByte and SmbusWriteByte on the CPU regulator's controller through
// the board's SMBus host: time per transaction and the port accesses it
// takes. The completion poll ends as soon as the controller reports done;
// the argument is how many host status reads the board shows busy first
// (0: done at the first poll; 2: the default board).
#include <benchmark/benchmark.h>

#include "plugin/platform/smbus.h"
#include "sim/board.h"

namespace {

void Board(benchmark::State& state) {
    sim::resetBoard({{"smbus", {{"busyStatusReads", state.range(0)}}}});
    sim::board().trace().setRecording(false);
}

// Port accesses of one call, counted on a traced run.
template <class Call>
double PortAccesses(Call call) {
    sim::Trace& trace = sim::board().trace();
    trace.setRecording(true);
    trace.clear();
    call();
    size_t n = 0;
    for (const auto& e : trace.events()) n += e.kind == sim::TraceKind::PortIn || e.kind == sim::TraceKind::PortOut;
    trace.clear();
    trace.setRecording(false);
    return double(n);
}

void BM_SmbusReadByte(benchmark::State& state) {
    Board(state);
    uint8_t v = 0;
    for (auto _ : state) {
        v = SmbusReadByte(0x20, 0x14);
        benchmark::DoNotOptimize(v);
    }
    if (v != 0xBF) state.SkipWithError("the regulator's VID register did not read back");
    state.counters["port accesses"] = PortAccesses([] { SmbusReadByte(0x20, 0x14); });
}

void BM_SmbusWriteByte(benchmark::State& state) {
    Board(state);
    uint8_t value = 0;
    uint32_t status = kSmbusOk;
    for (auto _ : state) status |= SmbusWriteByte(0x20, 0x2E, value++);
    if (status != kSmbusOk || sim::board().vr().reg(0x2E) != uint8_t(value - 1))
        state.SkipWithError("a write did not reach the regulator");
    state.counters["port accesses"] = PortAccesses([] { SmbusWriteByte(0x20, 0x2E, 0x44); });
}

BENCHMARK(BM_SmbusReadByte)->Arg(0)->Arg(2);
BENCHMARK(BM_SmbusWriteByte)->Arg(0)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
