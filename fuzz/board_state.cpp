// A board state directory whose files the input writes (the board profile,
// the variable store, CMOS, the flash and the trust anchor), opened as the
// front ends open it. Invariant: a directory that cannot be loaded gives the
// state's own error (a StateError naming the directory's file), never a
// crash, a memory error or another exception.
//
// Input: files until the end: u8 which (0 profile.json, 1 variables.json,
// 2 cmos.bin, 3 flash.bin, 4 trust_anchor.json), u8 how (0 the contents,
// 1 a directory in its place, 2 no file), u16 n and n bytes of contents.
// flash.bin is 24 MiB long plus the signed 16-bit number its first two
// content bytes give (truncated and overlong parts lie close by), with the
// rest of the contents at its start and zeros after. A flash.bin the input
// does not write is a blank part of the right size, so that the loaders
// after it run.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/reader.h"
#include "sim/board.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFlashSize = 0x01800000;
constexpr const char* kFiles[] = {"profile.json", "variables.json", "cmos.bin", "flash.bin", "trust_anchor.json"};

fs::path g_dir;

void writeFile(const fs::path& path, const uint8_t* bytes, size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes), std::streamsize(n));
}

// A flash part of 24 MiB plus the signed 16-bit offset the contents start
// with, the rest of the contents at its start, zeros after (a sparse file).
void writeFlash(const fs::path& path, const uint8_t* bytes, size_t n) {
    int64_t size = int64_t(kFlashSize);
    if (n >= 2) {
        size += int16_t(bytes[0] | bytes[1] << 8);
        bytes += 2;
        n -= 2;
    }
    writeFile(path, bytes, std::min<size_t>(n, size_t(size)));
    fs::resize_file(path, uint64_t(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* shm = "/dev/shm";
    std::string tmpl = (fs::is_directory(shm) ? std::string(shm) : fs::temp_directory_path().string()) +
                       "/fuzz-board-state-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr, "cannot make a state directory");
    g_dir = tmpl;
    std::atexit([] { fs::remove_all(g_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const auto& entry : fs::directory_iterator(g_dir)) fs::remove_all(entry.path());
    fuzz::Reader in(data, size);
    bool flashWritten = false;
    while (!in.empty()) {
        const uint8_t which = in.u8() % 5, how = in.u8() % 3;
        size_t n = in.u16();
        const uint8_t* bytes = in.bytes(n);
        const fs::path path = g_dir / kFiles[which];
        fs::remove_all(path);
        flashWritten |= which == 3;
        if (how == 1) fs::create_directory(path);
        if (how != 0) continue;
        if (which == 3) writeFlash(path, bytes, n);
        else writeFile(path, bytes, n);
    }
    if (!flashWritten) writeFlash(g_dir / "flash.bin", nullptr, 0);

    try {
        std::unique_ptr<sim::Board> board = sim::Board::open(g_dir.string());
    } catch (const sim::StateError& e) {
        FUZZ_CHECK(std::string(e.what()).find(g_dir.string()) != std::string::npos,
                   "a state error that names no file of the directory: %s", e.what());
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "opening the state let another error out: %s", e.what());
    }
    return 0;
}
