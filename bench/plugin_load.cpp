// Loading the plug-in on each processor profile, and building the
// overclocking items of group 0x03 alone. The board's clock is virtual:
// the only board time the overclocking items may spend is the mailbox's own
// waits (a 1 ms poll before and after each command and 10 ms between its two
// read-backs). Counters per load (or per build of the items):
//   mailbox_transactions   commands written to MSR 0x150
//   mailbox_ms             board time inside those transactions, first poll
//                          to second read-back (in the kernel32 stand-in each
//                          GetTickCount moves the clock 1 ms, so a 1 ms
//                          DelayMs costs 3 ms and a 10 ms one 12 ms)
//   board_ms               board time of the whole load or build
//   other_ms               board_ms - mailbox_ms: 0 for the overclocking
//                          items; in a full load, the other groups' waits
// Wall time is per load, board reset excluded.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "interfaces/morax.h"
#include "plugin/items/overclocking/avx_offset.h"
#include "plugin/items/overclocking/bclk.h"
#include "plugin/items/overclocking/core_ratio.h"
#include "plugin/items/overclocking/graphics_ratio.h"
#include "plugin/items/overclocking/internal_voltage.h"
#include "plugin/items/overclocking/ocmr_fields.h"
#include "plugin/items/overclocking/ring_ratio.h"
#include "sim/board.h"
#include "sim/profile.h"

namespace {

constexpr uint32_t kMailboxMsr = 0x150;
constexpr uint64_t kBusy = 1ull << 63;

const char* const kProfiles[] = {"default", "cpu-unlocked.json", "cpu-locked.json", "no-integrated-graphics.json"};

void ResetBoard(int profile) {
    nlohmann::json patch = nlohmann::json::object();
    if (profile > 0) patch = sim::loadProfileFile(std::string(PROFILE_DIR) + "/" + kProfiles[profile]);
    sim::resetBoard(patch);
}

struct MailboxCost {
    uint64_t transactions = 0;
    uint64_t ms = 0;
};

// Splits the trace's MSR 0x150 accesses into transactions: polls until one
// reads idle, the write, polls until one reads idle, two read-backs.
MailboxCost Mailbox(const sim::TraceEvents& events) {
    std::vector<const sim::TraceEvent*> box;
    for (const sim::TraceEvent& e : events)
        if ((e.kind == sim::TraceKind::MsrRead || e.kind == sim::TraceKind::MsrWrite) && e.address == kMailboxMsr)
            box.push_back(&e);
    MailboxCost cost;
    size_t at = 0;
    while (at < box.size()) {
        const size_t start = at;
        while (at < box.size() && box[at]->kind == sim::TraceKind::MsrRead) ++at;
        if (at == box.size()) {  // polls that never found the mailbox idle
            cost.ms += box.back()->time_ms - box[start]->time_ms;
            break;
        }
        ++cost.transactions;
        ++at;  // the write
        while (at < box.size() && (box[at]->value & kBusy)) ++at;
        const size_t end = std::min(at + 2, box.size() - 1);  // last poll, then two read-backs
        cost.ms += box[end]->time_ms - box[start]->time_ms;
        at = end + 1;
    }
    return cost;
}

struct Totals {
    MailboxCost mailbox;
    uint64_t boardMs = 0;

    void add(uint64_t startMs) {
        MailboxCost m = Mailbox(sim::board().trace().events());
        mailbox.transactions += m.transactions;
        mailbox.ms += m.ms;
        boardMs += sim::board().clock().now_ms() - startMs;
    }
    void report(benchmark::State& state) const {
        const double n = double(state.iterations());
        state.counters["mailbox_transactions"] = double(mailbox.transactions) / n;
        state.counters["mailbox_ms"] = double(mailbox.ms) / n;
        state.counters["board_ms"] = double(boardMs) / n;
        state.counters["other_ms"] = double(boardMs - mailbox.ms) / n;
    }
};

// The whole plug-in, as a host process loads it.
void BM_PluginLoad(benchmark::State& state) {
    Totals totals;
    state.SetLabel(kProfiles[state.range(0)]);
    for (auto _ : state) {
        state.PauseTiming();
        ResetBoard(int(state.range(0)));
        MoraxReset();
        sim::board().trace().clear();
        const uint64_t start = sim::board().clock().now_ms();
        state.ResumeTiming();
        void* handle = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        state.PauseTiming();
        if (handle == nullptr) {
            state.SkipWithError(dlerror());
            break;
        }
        totals.add(start);
        dlclose(handle);
        state.ResumeTiming();
    }
    totals.report(state);
}

// The overclocking rows of group 0x03 (without the board voltages), built
// in chain order into their slots as their initializers do.
constexpr auto kOverclockingRows = Rows(kOcmrFieldRows, kBclkRows, kGraphicsRatioRows, kCoreRatioRows,
                                        kRingRatioRows, kAvxOffsetRows, kInternalVoltageRows);

size_t SlotIndex(ItemId id) {
    for (size_t i = 0; i < kCatalogueSize; ++i)
        if (kCatalogue[i] == id) return i;
    return kCatalogueSize;
}

void BM_OverclockingItems(benchmark::State& state) {
    alignas(16) static unsigned char storage[16384];
    Totals totals;
    state.SetLabel(kProfiles[state.range(0)]);
    for (auto _ : state) {
        state.PauseTiming();
        ResetBoard(int(state.range(0)));
        std::memset(storage, 0, sizeof storage);
        sim::board().trace().clear();
        const uint64_t start = sim::board().clock().now_ms();
        state.ResumeTiming();
        size_t used = 0;
        for (const ItemRow& row : kOverclockingRows.rows) {
            ItemInfo descriptor = row.descriptor;
            ItemSlots[SlotIndex(descriptor.id)] = row.construct(storage + used, descriptor);
            used += (row.objectSize + 15) & ~size_t(15);
        }
        benchmark::DoNotOptimize(used);
        state.PauseTiming();
        totals.add(start);
        state.ResumeTiming();
    }
    totals.report(state);
}

// Each iteration builds a new board first (tens of ms, not timed), so the
// iteration counts are fixed.
BENCHMARK(BM_PluginLoad)->DenseRange(0, 3)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverclockingItems)->DenseRange(0, 3)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
