// fenwick's recovery file as the next fenwick command reads it, over a file
// the input gives. Invariants:
//   - nothing in the file escapes as an exception: it is a recovery file or
//     one line naming the file (and the field);
//   - what is taken is whole: a 4 KiB tag chunk holding the tag inside
//     FV_BB, a 16 KiB SICF store, a capsule tag of its size or none, a BSA_
//     record that is one record inside the flash;
//   - what is taken is written back and read again unchanged.
//
// Input: the file's text.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/check.h"
#include "tools/fenwick/recovery.h"
#include "updater/flash_layout.h"
#include "updater/write_phase.h"

namespace {

namespace fs = std::filesystem;
fs::path g_file, g_again;

bool same(const fenwick_tool::Recovery& a, const fenwick_tool::Recovery& b) {
    return a.capsulePath == b.capsulePath && a.capsuleSha256 == b.capsuleSha256 && a.board == b.board &&
           a.created == b.created && a.capsuleTag == b.capsuleTag && a.tagOffset == b.tagOffset &&
           a.tagChunk == b.tagChunk && a.sicfStore == b.sicfStore && a.bsaOffset == b.bsaOffset &&
           a.bsaRecord == b.bsaRecord;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path dir = fs::temp_directory_path() / ("fuzz-recovery-" + std::to_string(getpid()));
    fs::create_directories(dir);
    g_file = dir / "fenwick-recovery.json";
    g_again = dir / "again.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fenwick;
    {
        std::ofstream(g_file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));
    }
    std::string error;
    std::optional<fenwick_tool::Recovery> r;
    try {
        r = fenwick_tool::loadRecovery(g_file, error);
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "reading the recovery file let an exception out: %s", e.what());
    }
    if (!r) {
        FUZZ_CHECK(!error.empty(), "a file that is no recovery file was refused without a word");
        FUZZ_CHECK(error.rfind(g_file.string() + ": ", 0) == 0 && error.find('\n') == std::string::npos,
                   "the error is not one line naming the file: %s", error.c_str());
        return 0;
    }
    const auto& bb = kRegionTable[FindRegion("FV_BB")];
    FUZZ_CHECK(r->tagChunk.size() == kBlockSize && r->sicfStore.size() == kSicfStoreSize, "sizes taken: %zu, %zu",
               r->tagChunk.size(), r->sicfStore.size());
    FUZZ_CHECK(r->tagOffset >= bb.offset && r->tagOffset + kTagSize <= bb.offset + bb.size &&
                   r->tagOffset - r->tagChunkOffset() + kTagSize <= kBlockSize,
               "tag offset 0x%X taken", r->tagOffset);
    FUZZ_CHECK(r->capsuleTag.empty() || r->capsuleTag.size() == kTagSize, "capsule tag of %zu bytes", r->capsuleTag.size());
    if (r->bsaOffset) {
        uint32_t at = 0, length = 0;
        FUZZ_CHECK(FindBsaRecord(r->bsaRecord.data(), uint32_t(r->bsaRecord.size()), at, length) && at == 0 &&
                       r->bsaRecord.size() == 8 + length && *r->bsaOffset + r->bsaRecord.size() <= kImageSize,
                   "a BSA_ record taken that is not one");
    }
    FUZZ_CHECK(fenwick_tool::saveRecovery(g_again, *r, error), "cannot write it back: %s", error.c_str());
    std::optional<fenwick_tool::Recovery> back = fenwick_tool::loadRecovery(g_again, error);
    FUZZ_CHECK(back && same(*back, *r), "written back, it reads otherwise: %s", error.c_str());
    return 0;
}
