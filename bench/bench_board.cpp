// What the virtual board costs per driver access: a port read, a windowed
// ECAM read (mirrored MMIO), a RAM mapping, one mailbox exchange as the
// plug-in makes it (two 272-byte copies through 64 KiB mappings and SMI
// 0x90), and a global lock acquire/release on the mapped FACS word. Each
// reports the KALO calls per operation from the board's trace.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "interfaces/kalo.h"
#include "sim/board.h"
#include "sim/firmware/layout.h"

namespace {

void fresh() {
    sim::resetBoard();
    sim::board().trace().clear();
}

// Driver-library calls per operation, counted from the trace (SMIs and SCIs
// are the board's reactions, not calls).
void reportCalls(benchmark::State& state) {
    size_t calls = sim::driverCalls(sim::board().trace());
    state.counters["kalo_calls/op"] = benchmark::Counter(double(calls) / double(state.iterations()));
    sim::board().trace().clear();
}

void BM_PortRead32(benchmark::State& state) {
    fresh();
    uint32_t v = 0;
    for (auto _ : state) {
        GetPortVal(0x1800, &v, 4);
        benchmark::DoNotOptimize(v);
    }
    reportCalls(state);
}
BENCHMARK(BM_PortRead32);

// PciRead32(0, 0, 0, 0x54): map the 4 KiB page, read, unmap.
void BM_EcamWindowRead(benchmark::State& state) {
    fresh();
    for (auto _ : state) {
        KaloHandle h = 0;
        uint8_t* p = MapPhysToLin(0xC0000000, 0x1000, &h);
        uint32_t v;
        std::memcpy(&v, p + 0x54, 4);
        benchmark::DoNotOptimize(v);
        UnmapPhysicalMemory(h, p);
    }
    reportCalls(state);
}
BENCHMARK(BM_EcamWindowRead);

void BM_MailboxGet(benchmark::State& state) {
    fresh();
    uint8_t record[272] = {};
    uint32_t get = 0x80000006, size = 1, offset = 2;
    std::memcpy(record, &offset, 4);
    std::memcpy(record + 4, &size, 4);
    std::memcpy(record + 12, &get, 4);
    const uint8_t guid[16] = {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9};
    std::memcpy(record + 16, guid, 16);
    for (unsigned i = 0; i < 5; ++i) record[32 + 2 * i] = uint8_t("Setup"[i]);
    for (auto _ : state) {
        KaloHandle h = 0;
        uint8_t* p = MapPhysToLin(KaloPhysAddr(sim::layout::kMailbox), 0x10000, &h);
        std::memcpy(p, record, sizeof record);
        UnmapPhysicalMemory(h, p);
        SetPortVal(0xB2, 0x90, 1);
        p = MapPhysToLin(KaloPhysAddr(sim::layout::kMailbox), 0x10000, &h);
        std::memcpy(record, p, sizeof record);
        UnmapPhysicalMemory(h, p);
        benchmark::DoNotOptimize(record[8]);
    }
    reportCalls(state);
}
BENCHMARK(BM_MailboxGet);

void BM_GlobalLockAcquireRelease(benchmark::State& state) {
    fresh();
    const KaloPhysAddr facs = KaloPhysAddr(sim::board().acpiTables().facs);
    for (auto _ : state) {
        KaloHandle h = 0;
        uint8_t* p = MapPhysToLin(facs, 24, &h);
        std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(p + 16));
        uint32_t old = word.load();
        word.compare_exchange_strong(old, 2);
        UnmapPhysicalMemory(h, p);
        p = MapPhysToLin(facs, 24, &h);
        std::atomic_ref<uint32_t> again(*reinterpret_cast<uint32_t*>(p + 16));
        old = again.load();
        again.compare_exchange_strong(old, old & ~3u);
        UnmapPhysicalMemory(h, p);
    }
    reportCalls(state);
}
BENCHMARK(BM_GlobalLockAcquireRelease);

}  // namespace

BENCHMARK_MAIN();
