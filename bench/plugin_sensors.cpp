// One sensor get on the board, as a host polling the hardware monitor makes
// it: ns per get and the driver-library calls per get, from the board's
// trace. A reading needs the ACPI global lock (the PM1 enable read that
// finds GBL_EN, and the FACS mapped around the compare-and-exchange), its
// window reads (one byte, or two for a fan's 16-bit count) and the release
// (the FACS mapped again); the benchmark fails when a get costs more.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "interfaces/morax.h"
#include "sim/board.h"

namespace {

constexpr size_t kLockCalls = 3;     // PM1 read, FACS map, unmap
constexpr size_t kReleaseCalls = 2;  // FACS map, unmap

struct Sensor {
    const char* name;
    ItemId id;
    size_t windowReads;
};
constexpr Sensor kSensors[] = {
    {"CPU temperature", 0x06030012, 1},
    {"CPU Fan", 0x06040013, 2},
    {"+12V", 0x06020080, 1},
};

// The plug-in loaded once into a fresh board, as a host process does.
const MoraxTriple* Find(ItemId id) {
    static void* handle = [] {
        sim::resetBoard();
        MoraxReset();
        return dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    }();
    for (uint32_t i = 0; handle != nullptr && i < MoraxCount(); ++i) {
        ItemInfo info{};
        MoraxTriples()[i].info(&info);
        if (info.id == id) return &MoraxTriples()[i];
    }
    return nullptr;
}

// Driver-library calls since the last drain (SMIs and SCIs are the board's
// reactions, not calls).
size_t DrainCalls() {
    size_t calls = sim::driverCalls(sim::board().trace());
    sim::board().trace().clear();
    return calls;
}

void BM_SensorGet(benchmark::State& state) {
    const Sensor& sensor = kSensors[state.range(0)];
    state.SetLabel(sensor.name);
    const MoraxTriple* t = Find(sensor.id);
    if (t == nullptr) {
        state.SkipWithError("sensor not registered");
        return;
    }
    ItemStatus s{};
    t->get(&s);  // the first get finds the FACS; later ones use the address found
    DrainCalls();
    size_t calls = 0;
    int64_t sinceDrain = 0;
    bool failed = false;
    for (auto _ : state) {
        s = ItemStatus{};
        t->get(&s);
        failed = failed || s.status != STATUS_OK;
        if (++sinceDrain == 4096) {  // keep the trace small
            state.PauseTiming();
            calls += DrainCalls();
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    calls += DrainCalls();
    const double perGet = double(calls) / double(state.iterations());
    const size_t required = kLockCalls + sensor.windowReads + kReleaseCalls;
    state.counters["kalo_calls/get"] = benchmark::Counter(perGet);
    state.counters["required_calls"] = benchmark::Counter(double(required));
    if (failed) state.SkipWithError("a get did not succeed");
    else if (perGet != double(required)) state.SkipWithError("more driver calls than the lock and window reads need");
}
BENCHMARK(BM_SensorGet)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
