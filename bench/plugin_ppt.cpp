// "PPT Value[W]" as the host polls it. The first get of a process has no
// previous energy reading and waits one second of board time for its
// interval; every later get measures the interval since the previous get and
// must not wait. Each benchmark reports ns per get, the driver-library calls
// per get (from the board's trace) and the board milliseconds per get (the
// kernel32 stand-in moves the clock 1 ms per GetTickCount; Sleep moves it by
// its argument).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "interfaces/morax.h"
#include "sim/board.h"

namespace {

constexpr ItemId kPptValue = 0x0B060082;

// A fresh host process: a new board, the plug-in loaded anew.
class PluginLoad {
public:
    PluginLoad() {
        sim::resetBoard();
        MoraxReset();
        handle_ = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        for (uint32_t i = 0; handle_ != nullptr && i < MoraxCount(); ++i) {
            ItemInfo info{};
            MoraxTriples()[i].info(&info);
            if (info.id == kPptValue) value_ = &MoraxTriples()[i];
        }
        sim::board().trace().clear();
    }
    ~PluginLoad() {
        if (handle_ != nullptr) dlclose(handle_);
        MoraxReset();
    }
    const MoraxTriple* value() const { return value_; }

private:
    void* handle_ = nullptr;
    const MoraxTriple* value_ = nullptr;
};

// Driver-library calls recorded since the last drain (SMIs and SCIs are the
// board's reactions, not calls).
size_t DrainCalls() {
    size_t calls = sim::driverCalls(sim::board().trace());
    sim::board().trace().clear();
    return calls;
}

uint32_t Get(const MoraxTriple& t) {
    ItemStatus s{};
    t.get(&s);
    return s.value;
}

void Report(benchmark::State& state, size_t calls, uint64_t boardMs) {
    const double n = double(state.iterations());
    state.counters["kalo_calls/get"] = benchmark::Counter(double(calls) / n);
    state.counters["board_ms/get"] = benchmark::Counter(double(boardMs) / n);
}

void BM_PptValueFirstGet(benchmark::State& state) {
    size_t calls = 0;
    uint64_t boardMs = 0;
    uint32_t value = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            PluginLoad process;
            if (process.value() == nullptr) {
                state.SkipWithError("PPT Value[W] not registered");
                break;
            }
            const uint64_t start = sim::board().clock().now_ms();
            state.ResumeTiming();
            value = Get(*process.value());
            state.PauseTiming();
            boardMs += sim::board().clock().now_ms() - start;
            calls += DrainCalls();
        }
        state.ResumeTiming();
    }
    Report(state, calls, boardMs);
    state.counters["value_0.1W"] = benchmark::Counter(value);  // the default board draws 65 W
}
BENCHMARK(BM_PptValueFirstGet)->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_PptValueRepeatedGet(benchmark::State& state) {
    PluginLoad process;
    if (process.value() == nullptr) {
        state.SkipWithError("PPT Value[W] not registered");
        return;
    }
    const MoraxTriple& t = *process.value();
    Get(t);  // the first get, with its one-second wait, is not measured here
    DrainCalls();
    size_t calls = 0;
    const uint64_t start = sim::board().clock().now_ms();
    int64_t sinceDrain = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Get(t));
        if (++sinceDrain == 4096) {  // keep the trace small
            state.PauseTiming();
            calls += DrainCalls();
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    calls += DrainCalls();
    Report(state, calls, sim::board().clock().now_ms() - start);
}
BENCHMARK(BM_PptValueRepeatedGet);

}  // namespace

BENCHMARK_MAIN();
