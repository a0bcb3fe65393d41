// The update pass on the board for three capsules (identical to the flash,
// 1% of 4 KiB blocks changed, every block changed), beside one memcpy plus
// one memcmp of 24 MiB. Reports SMIs issued (erase and write separately,
// and those the sequence always issues: last chunks, NVRAM of a full
// update, the SICF store and the FV_US_MAIN signature) and bytes compared.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/board.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/capsule_keys.h"
#include "sim/firmware/image.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"

namespace {

using namespace fenwick;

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

void BM_UpdatePass(benchmark::State& state) {
    const int kind = int(state.range(0));
    auto cap = capsule(kind);
    uint64_t erases = 0, writes = 0, always = 0, smis = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::resetBoard({}, "");
        auto& sub = sim::board().flash();
        sub.secureFlash().setTrustAnchor(sim::capsule::publicKeyOf(keyFile()));
        sim::board().trace().setRecording(false);
        uint64_t e = 0, w = 0, a = 0;
        sub.flash().onOperation([&](bool erase, uint32_t offset, uint32_t, std::span<const uint8_t>) {
            (erase ? e : w)++;
            if (inAlwaysRewritten(offset & (erase ? ~0xFFFu : ~0u)) || inAlwaysRewritten(offset & ~0xFFFu)) ++a;
        });
        Library lib;
        *lib.sym<uint32_t>("QELM_caller_id") = 0x0102;
        auto check = lib.sym<uint32_t(uint8_t*, uintptr_t, uint32_t)>("QELM_check_bios_image");
        auto update = lib.sym<uint32_t(uint8_t*, uintptr_t, uint32_t)>("QELM_update_bios_firmware");
        std::vector<uint8_t> buffer = cap;
        if (check(buffer.data(), 0, 0) != 0) state.SkipWithError("check pass failed");
        uint64_t before = sub.flashService().erases() + sub.flashService().writes();
        e = w = a = 0;
        state.ResumeTiming();
        uint32_t status = update(buffer.data(), 0, 0);
        state.PauseTiming();
        if (status != 0) state.SkipWithError("update pass failed");
        smis += sub.flashService().erases() + sub.flashService().writes() - before;
        erases += e;
        writes += w;
        always += a;
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["erase_smis"] = erases / n;
    state.counters["write_smis"] = writes / n;
    state.counters["always_rewritten_smis"] = always / n;
    state.counters["flash_smis"] = smis / n;
    // The update pass compares each region whole, then the chunks of those
    // that differ, and verifies what it wrote.
    state.counters["bytes_compared_min"] = double(kImageSize);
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
