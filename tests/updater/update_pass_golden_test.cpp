// What an update pass does on the board, against a golden record taken
// from a build known to be right: every flash SMI with its parameter block
// (status byte included, as the handler left it) and the data it wrote, the
// writes to ports 0x80, 0xE0 and CMOS, the progress records, the status,
// message and block counter of each pass, and the flash and the caller's
// image afterwards. The capsules are those of bench_update (identical to
// the flash, 1 % of the 4 KiB blocks changed, every block changed), plus
// the flags that reach the other SMIs. Both widths compare with the same
// file, so a change that makes the pass cheaper shows here if it changes
// anything the board sees. The flash after an update without flags is also
// compared byte for byte with the image it must hold. So does a board whose
// part is its state file mapped (flash.bin, as the board process's clients
// read it), which must make the same pass as a part in memory.
//
// When a change of what the pass does is intended, regenerate the file and
// review its diff:
//     FENWICK_UPDATE_GOLDEN=1 ./bin/updater_tests --gtest_filter='UpdatePassGolden*'
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

#include "interfaces/kalo.h"
#include "tests/updater/updater_fixture.h"

namespace updater_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const fs::path kGolden = fs::path(__FILE__).parent_path() / "golden" / "update_pass.json";

// FNV-1a, 64 bits: the same value in both widths.
struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
    void add(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
        add(b, 8);
    }
    std::string hex() const {
        char s[17];
        std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
        return s;
    }
};

// What one call did, as the board saw it.
struct Record {
    Digest smis, ports, progress;
    std::map<std::string, uint64_t> counts;
};
Record* g_record = nullptr;

void KALO_CDECL onProgress(const KaloProgressRecord* r) {
    g_record->progress.add(r->bytes, sizeof r->bytes);
    ++g_record->counts["progress"];
}

// The flash SMIs, recorded around the firmware's own handler.
void watchFlashSmis() {
    for (uint8_t code = 0x20; code <= 0x24; ++code) {
        sim::board().addSmiHandler(code, [](sim::SmiContext& smi) {
            auto& memory = sim::board().memory();
            sim::board().flash().flashService().handle(smi);
            if (!g_record) return;
            uint8_t block[17];
            memory.read(smi.regs[1], block);
            Digest& d = g_record->smis;
            d.add(smi.code);
            d.add(smi.regs[1]);
            if (smi.code != 0x20 && smi.code != 0x24) d.add(block, sizeof block);
            if (smi.code == 0x23 || smi.code == 0x21) {
                const uint32_t length = smi.code == 0x21 ? 8 : std::min<uint32_t>(loadLe32(block + 12), 0x20000);
                std::vector<uint8_t> data(length);
                memory.read(loadLe32(block), data);
                d.add(data.data(), data.size());
            }
            char name[8];
            std::snprintf(name, sizeof name, "smi%02X", smi.code);
            ++g_record->counts[name];
        });
    }
    sim::board().trace().setListener([](const sim::TraceEvent& e) {
        if (!g_record || e.kind != sim::TraceKind::PortOut) return;
        if (e.address != 0x80 && e.address != 0xE0 && e.address != 0x70 && e.address != 0x71) return;
        g_record->ports.add(e.address);
        g_record->ports.add(e.value);
    });
}

std::string flashDigest(const uint8_t* bytes) {
    Digest d;
    d.add(bytes, kImageSize);
    return d.hex();
}

struct Case {
    const char* name;
    int changed;  // 0 identical, 1 one block in a hundred, 2 every block
    uint32_t flags;
};
constexpr Case kCases[] = {
    {"identical", 0, 0},
    {"one_percent", 1, 0},
    {"every_block", 2, 0},
    {"one_percent_backup_clear_nv_ftm", 1, UPDATE_FLAG_BACKUP_VOLUME | UPDATE_FLAG_CLEAR_NV | UPDATE_FLAG_SET_FTM},
};

// The capsules of bench_update: the board's own image with byte 100 of the
// chosen 4 KiB blocks changed.
std::vector<uint8_t> benchCapsule(int changed) {
    std::vector<uint8_t> img = runningImage();
    for (uint32_t b = 0; b < kImageSize / kBlockSize; ++b)
        if (changed == 2 || (changed == 1 && b % 100 == 7)) img[b * kBlockSize + 100] ^= 0x5A;
    return signedCapsule(img);
}

class UpdatePassGolden : public UpdaterTest {};

// The passes of every case, each on a board that boot makes afresh; it
// returns the library loaded over it.
ordered_json recordPasses(const std::function<Fenwick&()>& boot) {
    ordered_json got = ordered_json::object();
    for (const Case& c : kCases) {
        Fenwick& fenwick = boot();
        watchFlashSmis();
        fenwick.callerId() = 0x0102;
        auto capsule = benchCapsule(c.changed);
        ordered_json passes = ordered_json::object();
        for (const char* pass : {"check", "update"}) {
            Record record;
            g_record = &record;
            const bool check = pass[0] == 'c';
            const uintptr_t cb = reinterpret_cast<uintptr_t>(&onProgress);
            const uint32_t status = check ? fenwick.check(capsule, c.flags, cb) : fenwick.update(capsule, c.flags, cb);
            g_record = nullptr;
            ordered_json p;
            p["status"] = status;
            p["message"] = fenwick.message();
            p["blockCount"] = fenwick.blockCount();
            p["counts"] = record.counts;
            p["smis"] = record.smis.hex();
            p["ports"] = record.ports.hex();
            p["progress"] = record.progress.hex();
            passes[pass] = p;
        }
        // Byte for byte too, where the flags leave the model of a full
        // update: the capsule's image with the board's records.
        if (c.flags == 0) {
            const auto want = expectedFlash(benchCapsule(c.changed), runningImage());
            const auto diff = std::mismatch(want.begin(), want.end(), flashBytes());
            EXPECT_TRUE(diff.first == want.end())
                << c.name << ": the flash differs from the image first at 0x" << std::hex << (diff.first - want.begin());
        }
        passes["flash"] = flashDigest(flashBytes());
        passes["image"] = flashDigest(capsule.data() + kCapsuleHeaderSize);
        sim::board().trace().setListener(nullptr);
        got[c.name] = passes;
    }
    return got;
}

TEST_F(UpdatePassGolden, WhatTheBoardSeesIsTheRecordedPass) {
    const ordered_json got = recordPasses([&]() -> Fenwick& {
        boot();
        return fenwick();
    });
    // The part over its mapped state file: a directory whose flash.bin holds
    // what a new board's part holds.
    const fs::path dir = fs::temp_directory_path() / ("fenwick-golden-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const auto& factory = sim::defaultFlashImage();
    const ordered_json gotMapped = recordPasses([&]() -> Fenwick& {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string part(factory.begin(), factory.end());
        part.resize(kImageSize, char(0xFF));
        std::ofstream(dir / sim::SpiFlash::kStateFile, std::ios::binary) << part;
        boot(nlohmann::json::object(), dir.string());
        EXPECT_TRUE(sim::board().flash().flash().mapped());
        return fenwick();
    });
    lib.reset();
    sim::resetBoard();
    fs::remove_all(dir);

    if (const char* update = std::getenv("FENWICK_UPDATE_GOLDEN"); update && *update && std::string(update) != "0") {
        fs::create_directories(kGolden.parent_path());
        std::ofstream(kGolden) << got.dump(2) << "\n";
        std::cout << "rewrote " << kGolden << "\n";
        return;
    }
    ASSERT_TRUE(fs::exists(kGolden)) << kGolden << " missing; see the top of " << __FILE__;
    const ordered_json want = ordered_json::parse(std::ifstream(kGolden));
    for (const auto* kind : {&got, &gotMapped}) {
        SCOPED_TRACE(kind == &got ? "part in memory" : "part over its mapped flash.bin");
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(want.contains(c.name));
            for (const char* part : {"check", "update"})
                EXPECT_EQ((*kind)[c.name][part].dump(2), want[c.name][part].dump(2)) << part << " pass";
            EXPECT_EQ((*kind)[c.name]["flash"], want[c.name]["flash"]) << "the flash after the update";
            EXPECT_EQ((*kind)[c.name]["image"], want[c.name]["image"]) << "the caller's image after the update";
        }
    }
}

}  // namespace
}  // namespace updater_test
