// The update pass on the board for three capsules (identical to the flash,
// 1% of 4 KiB blocks changed, every block changed), each beside one memcpy
// plus one memcmp of 24 MiB timed in the same run (the reference; also a
// row of its own). Per case it reports what the pass costs:
//   smis_erase, smis_write, smis_other   flash SMIs issued (0x22, 0x23; 0x20/0x21/0x24)
//   always_rewritten                     of the erases and writes, those every update makes
//                                        (last chunks, NVRAM, the SICF store, the signature)
//   lib_bytes_compared                   bytes the write phase's comparisons with the flash
//                                        examine (memcmp up to the first difference), from a
//                                        replay of the same write phase over a copy of the flash
//   fw_comparisons, fw_bytes_compared    writes the firmware compared with the verified
//                                        image, and their bytes
//   x_reference                          the pass's time over the reference's
// The counts come from one untimed pass per case; the timed passes run with
// the trace off. The board's flash is made resident before each pass: the
// in-memory board shares the factory image copy-on-write, while the board
// process holds flash.bin in memory of its own, as this pass then does.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/capsule_keys.h"
#include "sim/firmware/image.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"
#include "updater/write_phase.h"

namespace {

using namespace fenwick;
using Clock = std::chrono::steady_clock;

struct Library {
    void* handle = dlopen(FENWICK_PATH, RTLD_NOW | RTLD_LOCAL);
    template <class T>
    T* sym(const char* n) { return reinterpret_cast<T*>(dlsym(handle, n)); }
    ~Library() { dlclose(handle); }
};

std::filesystem::path keyFile() {
    static std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / "bench-update-key.pem";
        sim::capsule::generateKeyPair(sim::capsule::Algorithm::EcdsaP256, p);
        return p;
    }();
    return path;
}

// 0: identical, 1: 1% of blocks changed, 2: every block changed.
const std::vector<uint8_t>& capsule(int kind) {
    static std::vector<uint8_t> caps[3];
    if (caps[kind].empty()) {
        std::vector<uint8_t> img = sim::defaultFlashImage();
        for (uint32_t b = 0; b < kImageSize / kBlockSize; ++b)
            if (kind == 2 || (kind == 1 && b % 100 == 7)) img[b * kBlockSize + 100] ^= 0x5A;
        caps[kind] = sim::capsule::assemble(img);
        sim::capsule::sign(caps[kind], keyFile());
    }
    return caps[kind];
}

bool inAlwaysRewritten(uint32_t offset) {
    const auto& nv = kRegionTable[FindRegion("NVRAM")];
    const auto& nvb = kRegionTable[FindRegion("NVRAM_BACKUP")];
    if (offset >= nv.offset && offset < nvb.offset + nvb.size) return true;
    if (offset >= kSicfStoreOffset && offset < kSicfStoreOffset + kSicfStoreSize) return true;
    for (size_t i = 0; i < kRegionCount; ++i)  // last chunk of each region; US_MAIN first chunk (signature)
        if (offset == kRegionTable[i].offset + kRegionTable[i].size - kBlockSize) return true;
    const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
    return offset == us.offset || offset == us.offset + kFvSignatureOffset;
}

// The reference: one memcpy and one memcmp of 24 MiB, on buffers touched
// before (as the resident flash is); the second of two runs, as warm as
// the reference's own row.
double referenceMs() {
    static std::vector<uint8_t> a(kImageSize, 0x5A), b(kImageSize, 0);
    double ms = 0;
    for (int run = 0; run < 2; ++run) {
        const auto start = Clock::now();
        std::memcpy(b.data(), a.data(), kImageSize);
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), kImageSize));
        benchmark::ClobberMemory();
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return ms;
}

// The timed pass alone, for a profiler:
//   valgrind --tool=callgrind --toggle-collect='*timedUpdatePass*' bench_update --benchmark_filter=changed:2
__attribute__((noinline)) uint32_t timedUpdatePass(uint32_t (*update)(uint8_t*, uintptr_t, uint32_t), uint8_t* capsule) {
    return update(capsule, 0, 0);
}

// The write phase over a copy of the flash, counting what its comparisons
// examine; erases and programs act on the copy as the part would.
class ReplayDriver {
public:
    explicit ReplayDriver(const uint8_t* running) : flash_(running, running + kImageSize) {}
    const uint8_t* flash() const { return flash_.data(); }
    bool equal(const uint8_t* a, const uint8_t* b, uint32_t n) const {
        const auto diff = std::mismatch(a, a + n, b);
        examined_ += diff.first == a + n ? n : uint64_t(diff.first - a) + 1;
        return diff.first == a + n;
    }
    bool checkPass() const { return false; }
    uint32_t& blockCount() { return blocks_; }
    void begin() {}
    void end() {}
    void clearNv() {}
    void notify() {}
    void post(uint8_t) {}
    void cmos(uint8_t, uint8_t) {}
    void erase(uint32_t offset, uint32_t length) { std::memset(flash_.data() + offset, 0xFF, length); }
    void write(uint32_t offset, uint32_t length, const uint8_t* data, bool) {
        for (uint32_t i = 0; i < length; ++i) flash_[offset + i] &= data[i];
    }
    uint64_t examined() const { return examined_; }

private:
    std::vector<uint8_t> flash_;
    uint32_t blocks_ = 0;
    mutable uint64_t examined_ = 0;
};

struct Counts {
    double erases = 0, writes = 0, other = 0, always = 0, libBytes = 0, fwComparisons = 0, fwBytes = 0;
};

// A board as the update pass finds it after a check pass of the capsule.
struct Prepared {
    Library lib;
    std::vector<uint8_t> buffer;
    uint32_t (*update)(uint8_t*, uintptr_t, uint32_t) = nullptr;
};

void prepare(Prepared& p, const std::vector<uint8_t>& cap, benchmark::State& state) {
    sim::resetBoard({}, "");
    auto& sub = sim::board().flash();
    sub.flash().programWhole(sim::defaultFlashImage());  // resident, see the top
    sub.secureFlash().setTrustAnchor(sim::capsule::publicKeyOf(keyFile()));
    sim::board().trace().setRecording(false);
    *p.lib.sym<uint32_t>("QELM_caller_id") = 0x0102;
    auto check = p.lib.sym<uint32_t(uint8_t*, uintptr_t, uint32_t)>("QELM_check_bios_image");
    p.update = p.lib.sym<uint32_t(uint8_t*, uintptr_t, uint32_t)>("QELM_update_bios_firmware");
    p.buffer = cap;
    if (check(p.buffer.data(), 0, 0) != 0) state.SkipWithError("check pass failed");
}

Counts count(int kind, benchmark::State& state) {
    Counts c;
    Prepared p;
    prepare(p, capsule(kind), state);
    auto& sub = sim::board().flash();
    sub.flash().onOperation([&](bool erase, uint32_t offset, uint32_t, std::span<const uint8_t>) {
        if (inAlwaysRewritten(offset & (erase ? ~0xFFFu : ~0u)) || inAlwaysRewritten(offset & ~0xFFFu)) ++c.always;
    });
    sim::board().trace().setListener([&](const sim::TraceEvent& e) {
        if (e.kind != sim::TraceKind::Smi || e.value < 0x20 || e.value > 0x24) return;
        (e.value == 0x22 ? c.erases : e.value == 0x23 ? c.writes : c.other) += 1;
    });
    const std::vector<uint8_t> running(sub.flash().contents(), sub.flash().contents() + kImageSize);
    std::vector<uint8_t> image(p.buffer.begin() + kCapsuleHeaderSize, p.buffer.end());
    const uint64_t fwComparisons = sub.flashService().boundComparisons(), fwBytes = sub.flashService().boundBytes();
    if (p.update(p.buffer.data(), 0, 0) != 0) state.SkipWithError("update pass failed");
    c.fwComparisons = double(sub.flashService().boundComparisons() - fwComparisons);
    c.fwBytes = double(sub.flashService().boundBytes() - fwBytes);
    sim::board().trace().setListener(nullptr);
    sub.flash().onOperation(nullptr);

    ReplayDriver replay(running.data());
    WritePhase<ReplayDriver> phase(replay, image.data(), 0);
    phase.Run();
    c.libBytes = double(replay.examined());
    return c;
}

void BM_UpdatePass(benchmark::State& state) {
    const int kind = int(state.range(0));
    static std::map<int, Counts> counted;  // before the loop: not timed
    if (!counted.count(kind)) counted[kind] = count(kind, state);
    double passMs = 0, refMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Prepared p;
        prepare(p, capsule(kind), state);
        refMs += referenceMs();
        state.ResumeTiming();
        const auto start = Clock::now();
        const uint32_t status = timedUpdatePass(p.update, p.buffer.data());
        passMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.PauseTiming();
        if (status != 0) state.SkipWithError("update pass failed");
        state.ResumeTiming();
    }
    const Counts& c = counted[kind];
    state.counters["smis_erase"] = c.erases;
    state.counters["smis_write"] = c.writes;
    state.counters["smis_other"] = c.other;
    state.counters["always_rewritten"] = c.always;
    state.counters["lib_bytes_compared"] = c.libBytes;
    state.counters["fw_comparisons"] = c.fwComparisons;
    state.counters["fw_bytes_compared"] = c.fwBytes;
    const double n = double(state.iterations());
    state.counters["reference_ms"] = refMs / n;
    state.counters["x_reference"] = refMs > 0 ? passMs / refMs : 0;
}
BENCHMARK(BM_UpdatePass)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"changed"})->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_MemcpyMemcmp24MiB(benchmark::State& state) {
    std::vector<uint8_t> a(kImageSize, 0x5A), b(kImageSize);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kImageSize);
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), kImageSize));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyMemcmp24MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
