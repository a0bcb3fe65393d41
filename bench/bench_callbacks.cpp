// The host's callback path on a constant item: InfoCallback, and get and set
// through the dispatchers. Reports ns per call and heap allocations per call
// (which must be 0).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "bench/alloc_counter.h"
#include "interfaces/morax.h"

namespace {

// The lambda runs once per process, on the first call, so a failed load or a missing id is
// remembered as null and not retried. The dlopen handle is never closed, which keeps the plug-in
// mapped while the benchmarks call through the returned pointer.
const MoraxTriple* ItemFlag() {
    static const MoraxTriple* triple = [] {
        MoraxReset();
        if (dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) return static_cast<const MoraxTriple*>(nullptr);
        for (uint32_t i = 0; i < MoraxCount(); ++i) {
            ItemInfo info{};
            MoraxTriples()[i].info(&info);
            if (info.id == 0x00060001) return &MoraxTriples()[i];  // "Item flag", a fixed item
        }
        return static_cast<const MoraxTriple*>(nullptr);
    }();
    return triple;
}

// Call is a template parameter, so the lambda can be inlined and the timed loop adds little beyond
// the callback itself.
template <class Call>
void Measure(benchmark::State& state, Call call) {
    const MoraxTriple* t = ItemFlag();
    if (t == nullptr) {
        state.SkipWithError("plug-in not loaded");
        return;
    }
    // Taken after ItemFlag(), so allocations made while loading the plug-in stay out of the
    // difference. One allocation in each of 1000 iterations would report 1.0.
    uint64_t before = g_allocations;
    for (auto _ : state) call(*t);
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations()));
}

void BM_InfoCallback(benchmark::State& state) {
    Measure(state, [](const MoraxTriple& t) {
        ItemInfo info;
        t.info(&info);
        benchmark::DoNotOptimize(info);
    });
}

void BM_GetDispatch(benchmark::State& state) {
    Measure(state, [](const MoraxTriple& t) {
        ItemStatus s{};
        benchmark::DoNotOptimize(t.get(&s));
    });
}

void BM_SetDispatch(benchmark::State& state) {
    Measure(state, [](const MoraxTriple& t) {
        ItemStatus s{};
        // Each iteration builds the same request from a zeroed status, so no call depends on what
        // the previous one wrote there.
        s.value = 1;
        s.operation = OPERATION_APPLY;
        benchmark::DoNotOptimize(t.set(&s));
    });
}

BENCHMARK(BM_InfoCallback);
BENCHMARK(BM_GetDispatch);
BENCHMARK(BM_SetDispatch);

}  // namespace

BENCHMARK_MAIN();
