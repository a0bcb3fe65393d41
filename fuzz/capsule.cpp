// FENWICK32's exported passes, called as the updater front end calls them,
// over a capsule and a running flash that the input patches, on a board as
// new (kept between inputs and put back as it was built, see
// support/reused_board.h) whose firmware accepts every well-formed
// update-method request (a development build: no signature is verified and
// no upload is needed, so patched capsules reach the write phase, with or
// without a check pass before the update pass). After every call:
//   - a check pass erased and programmed nothing and reported no progress;
//   - ME, FV_EVENT_LOG and IGD were never erased or programmed, nor was
//     FV_BACKUP outside the SICF store unless UPDATE_FLAG_BACKUP_VOLUME;
//   - nothing the library mapped or allocated is left open, except the
//     secure-flash buffers and their ASFH descriptor, kept for the process;
//   - the library wrote into the caller's capsule only where the sequence
//     writes (FV_US_MAIN and the SICF store of the image, where the header
//     places it): the rest of the buffer is read-only while it runs;
//   - the status is one the library defines and the message is terminated;
//   - each progress record names a flash operation inside the flash, and a
//     write's checksum is that of the data in the SMI data buffer;
//   - after an update pass that reports its write phase done (and no flash
//     fault was planned), every region the flag word has it update holds
//     the image's bytes as the image stands after the pass.
// The capsule and its pristine copy are allocated once; an input's patches
// are undone afterwards. The library's statics are put back before every
// input, as a new updater process would find them.
//
// Input: u8 setup, u32 caller id, u32 check flags, u32 update flags, u8
// fault, u16 its argument, then patches until the end. setup: bits 0-1 the
// calls (0 check and update, 1 check, 2 update, 3 read-back, check and
// update), bits 2-3 the board (default, no ASFH buffers, no ANVM buffers,
// no GetSystemFirmwareTable), bit 4 a progress callback. fault: 0 none,
// 1 the n-th mapping fails, 2 the next n allocations fail, 3 a flash sector
// will not program, 4 the power goes after n flash operations. A patch:
// u8 kind, where, what.
//   kind bit 7: the running flash (else the capsule); bit 3: fill (u16
//   length, u8 value; else u8 n and n bytes, n < 64); bits 0-2 the place:
//   0 capsule header (u8 offset), 1 volume header (u8 region, u8 offset),
//   2 region (u8 region, u32 offset), 3 identity tag (u8 offset from 64
//   bytes before it), 4 BSA_ record (u8 offset from 16 bytes before it),
//   5 SICF store (u16 offset), 6 tag file GUID (u8 offset from 32 before
//   it), 7 anywhere (u32 offset).
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/flags.h"
#include "fuzz/support/reader.h"
#include "fuzz/support/reused_board.h"
#include "fuzz/support/statics.h"
#include "interfaces/kalo.h"
#include "sim/board.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/image.h"
#include "sim/firmware/layout.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"

FUZZ_MODULE_SECTIONS(fenwick);

extern "C" {
extern uint32_t QELM_caller_id;
extern char QELM_message[128];
uint32_t QELM_check_bios_image(uint8_t* image, uintptr_t callback, uint32_t flags);
uint32_t QELM_update_bios_firmware(uint8_t* image, uintptr_t callback, uint32_t flags);
uint32_t QELM_get_bios_image(uint8_t* buffer, uint32_t* length);
}

namespace {

using namespace fenwick;

// Captured before any code of the library runs.
fuzz::ModuleStatics g_fenwick __attribute__((init_priority(101))) = FUZZ_MODULE_STATICS(fenwick);

const FlashRegion& region(const char* name) { return kRegionTable[FindRegion(name)]; }

bool overlaps(uint32_t offset, uint32_t length, const FlashRegion& r) {
    return offset < r.offset + r.size && r.offset < uint64_t(offset) + length;
}

// Where the interesting bytes of an image are.
struct Landmarks {
    uint32_t tag = 0, tagGuid = 0, bsa = 0;
};

Landmarks find(const std::vector<uint8_t>& image) {
    Landmarks l;
    l.tag = sim::image::tagOffset(image);
    l.tagGuid = region("FV_BB").offset + sim::image::kTagFileOffsetInBb;
    l.bsa = region("FV_US_MAIN").offset + sim::image::kBsaOffsetInUsMain;
    return l;
}

// The capsule buffer, an exact page multiple, read-only but while the
// harness patches it and, during the calls, for FV_US_MAIN and the SICF
// store of the image where the header places it (the sequence changes those
// in the caller's image).
struct Capsule {
    uint8_t* bytes = nullptr;
    std::vector<uint8_t> pristine;
    Landmarks marks;
    std::vector<std::pair<uint32_t, uint32_t>> dirty;  // (offset, length) to put back
    std::vector<std::pair<uint32_t, uint32_t>> open;   // writable during the calls

    static constexpr uint32_t kPage = 0x1000;

    void init(std::vector<uint8_t> c) {
        void* p = mmap(nullptr, kCapsuleFileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        FUZZ_CHECK(p != MAP_FAILED, "cannot map the capsule buffer");
        bytes = static_cast<uint8_t*>(p);
        std::memcpy(bytes, c.data(), kCapsuleFileSize);
        marks = find(std::vector<uint8_t>(c.begin() + kCapsuleHeaderSize, c.end()));
        pristine = std::move(c);
        mprotect(bytes, kCapsuleFileSize, PROT_READ);
    }
    // Whole pages around [offset, offset + n), inside the buffer.
    void protect(uint32_t offset, uint32_t n, bool writable) {
        uint32_t first = offset / kPage * kPage;
        uint32_t end = std::min<uint64_t>(kCapsuleFileSize, (uint64_t(offset) + n + kPage - 1) / kPage * kPage);
        if (first < end) mprotect(bytes + first, end - first, writable ? PROT_READ | PROT_WRITE : PROT_READ);
    }
    void write(uint32_t offset, const uint8_t* data, uint32_t n, bool fill, uint8_t value) {
        if (offset >= kCapsuleFileSize || n == 0) return;
        n = std::min(n, kCapsuleFileSize - offset);
        protect(offset, n, true);
        if (fill) std::memset(bytes + offset, value, n);
        else std::memcpy(bytes + offset, data, n);
        protect(offset, n, false);
        dirty.push_back({offset, n});
    }
    // Before the calls: the areas the sequence may change, in the image as
    // the header places it (an offset past the library's bound is refused).
    void openForCalls() {
        const uint32_t image = loadLe16(bytes + kCapsuleImageOffsetOffset);
        if (image > kCapsuleFileSize - kImageSize) return;
        const FlashRegion& us = region("FV_US_MAIN");
        open = {{image + us.offset, us.size}, {image + kSicfStoreOffset, kSicfStoreSize}};
        for (auto [offset, n] : open) protect(offset, n, true);
    }
    // After the calls: read-only again, and what the input and the sequence
    // changed put back.
    void restore() {
        for (auto [offset, n] : open) protect(offset, n, false);
        dirty.insert(dirty.end(), open.begin(), open.end());
        open.clear();
        for (auto [offset, n] : dirty) {
            protect(offset, n, true);
            std::memcpy(bytes + offset, pristine.data() + offset, n);
            protect(offset, n, false);
        }
        dirty.clear();
    }
};

Capsule g_capsule;
Landmarks g_running;  // of the board's factory image

// What the current call does, for the observers.
struct CallState {
    bool checkPass = false;
    bool backupVolume = false;
    bool active = false;
};
CallState g_call;

void checkFlashOperation(bool erase, uint32_t offset, uint32_t length) {
    FUZZ_CHECK(!(g_call.active && g_call.checkPass), "a check pass %s flash at 0x%X", erase ? "erased" : "programmed",
               offset);
    for (const char* name : {"ME", "FV_EVENT_LOG", "IGD"})
        FUZZ_CHECK(!overlaps(offset, length, region(name)), "%s touched: %s at 0x%X, 0x%X bytes", name,
                   erase ? "erase" : "program", offset, length);
    const FlashRegion& backup = region("FV_BACKUP");
    const bool inStore = offset >= kSicfStoreOffset && uint64_t(offset) + length <= kSicfStoreOffset + kSicfStoreSize;
    FUZZ_CHECK(g_call.backupVolume || !overlaps(offset, length, backup) || inStore,
               "FV_BACKUP touched outside the SICF store at 0x%X", offset);
}

void KALO_CDECL progress(const KaloProgressRecord* record) {
    // A record handed on unchanged (blocks skipped) was checked already.
    // (Compared in a loop of its own: thousands of these per pass, each too
    // small to be worth the sanitizer's memcmp.)
    static KaloProgressRecord last;
    bool same = true;
    for (size_t i = 0; i < sizeof last.bytes; ++i) same = same && last.bytes[i] == record->bytes[i];
    if (same) return;
    last = *record;
    ProgressRecord r;
    std::memcpy(&r, record->bytes, sizeof r);
    FUZZ_CHECK(!g_call.checkPass, "progress reported in a check pass (function 0x%X)", r.function);
    FUZZ_CHECK(r.function == 0x20 || r.function == 0x22 || r.function == 0x23 || r.function == 0x24,
               "progress with function 0x%X", r.function);
    if (r.function == 0x22 || r.function == 0x23) {
        FUZZ_CHECK(r.length <= kBlockSize && uint64_t(r.flashOffset) + r.length <= kImageSize,
                   "progress names 0x%X bytes at 0x%X", r.length, r.flashOffset);
        checkFlashOperation(r.function == 0x22, r.flashOffset, r.length);
    }
    if (r.function == 0x23) {
        std::vector<uint8_t> data(r.length);
        sim::board().memory().read(r.bufferAddress, data);
        uint32_t sum = 0;
        for (uint32_t i = 0; i + 4 <= r.length; i += 4) sum += loadLe32(data.data() + i);
        FUZZ_CHECK(r.checksum == ~sum, "write progress checksum 0x%X, data buffer gives 0x%X", r.checksum, ~sum);
    }
}

// Mappings and allocations the library holds on the board, as the board
// reports them (every event, none dropped).
struct Holdings {
    std::map<uint64_t, uint64_t> maps;    // handle -> physical address
    std::map<uint64_t, uint64_t> allocs;  // handle -> physical address

    void take(const sim::TraceEvent& e) {
        if (!e.ok) return;
        if (e.kind == sim::TraceKind::Map) maps[e.value] = e.address;
        if (e.kind == sim::TraceKind::Unmap) maps.erase(e.value);
        if (e.kind == sim::TraceKind::Alloc) allocs[e.value] = e.address;
        if (e.kind == sim::TraceKind::Free) allocs.erase(e.value);
    }
};

// After a call: what is still mapped is the ASFH descriptor and the four
// secure-flash buffers (named by it, or allocated when it was not found),
// each mapped once; what is still allocated is at most those four buffers.
void checkHoldings(const Holdings& h, bool asfh) {
    std::vector<uint64_t> kept;
    if (asfh) {
        kept.push_back(sim::layout::kAsfhDescriptor);
        uint8_t d[32];
        sim::board().memory().read(sim::layout::kAsfhDescriptor, d);
        for (uint32_t at = 16; at < 32; at += 4) kept.push_back(loadLe32(d + at));
    }
    FUZZ_CHECK(h.allocs.size() <= 4, "%zu physical allocations left", h.allocs.size());
    for (const auto& a : h.allocs) kept.push_back(a.second);
    std::vector<uint64_t> seen;
    for (const auto& m : h.maps) {
        FUZZ_CHECK(std::find(kept.begin(), kept.end(), m.second) != kept.end(),
                   "mapping of 0x%llX left open", static_cast<unsigned long long>(m.second));
        FUZZ_CHECK(std::find(seen.begin(), seen.end(), m.second) == seen.end(), "0x%llX mapped twice",
                   static_cast<unsigned long long>(m.second));
        seen.push_back(m.second);
    }
}

// The 4 KiB sectors where the flash and the image may differ: both start as
// the board's own firmware (the capsule is built from it and the board is
// put back to it before every input), so only a sector the part erased or
// programmed, one an input patched in either, or one the sequence changes
// in the image can differ; with the image moved by a patched header, any.
struct SectorSet {
    std::vector<bool> marked = std::vector<bool>(kImageSize / kBlockSize);
    void mark(uint64_t offset, uint64_t length) {
        const uint64_t end = std::min<uint64_t>(kImageSize, offset + length);
        for (uint64_t s = offset / kBlockSize; s * kBlockSize < end; ++s) marked[size_t(s)] = true;
    }
};

// The regions an update pass with these flags writes from the image (the
// SICF store is written from the merge, when there is one, and not checked),
// compared where they can differ.
void checkWrittenFromTheImage(const uint8_t* flash, const uint8_t* image, uint32_t flags, const SectorSet& sectors) {
    const bool selected = flags & UPDATE_FLAG_SELECTED, usMainAsIs = flags & UPDATE_FLAG_US_MAIN_AS_IS;
    std::vector<const char*> written;
    if (!selected || usMainAsIs) written.push_back("FV_US_MAIN");
    if (!selected)
        for (const char* name : {"FV_BB", "FV_FSP_S", "FV_FSP_M", "FV_FSP_T", "FV_BB_AFTER_MEMORY_WRAPPER", "FV_DATA",
                                 "FV_US_MR_ROM", "FV_MAIN"})
            written.push_back(name);
    if (flags & UPDATE_FLAG_BACKUP_VOLUME) written.push_back("FV_BACKUP");
    if (!selected || (flags & UPDATE_FLAG_CLEAR_NV)) written.insert(written.end(), {"NVRAM_BACKUP", "NVRAM"});
    for (const char* name : written) {
        const FlashRegion& r = region(name);
        for (uint32_t s = r.offset; s < r.offset + r.size; s += kBlockSize) {
            if (!sectors.marked[s / kBlockSize] || std::memcmp(flash + s, image + s, kBlockSize) == 0) continue;
            uint32_t at = s;
            while (flash[at] == image[at]) ++at;
            FUZZ_CHECK(false, "after the update %s differs from the image at flash offset 0x%X (flags 0x%X)", name, at,
                       flags);
        }
    }
}

void checkResult(uint32_t status) {
    FUZZ_CHECK(std::strcmp(statusName(status), "UPDATE_STATUS_UNKNOWN") != 0, "status 0x%X", status);
    FUZZ_CHECK(std::memchr(QELM_message, 0, sizeof QELM_message) != nullptr, "QELM_message not terminated");
}

// Where a patch goes, as an offset into the capsule file or the flash.
uint32_t place(fuzz::Reader& in, uint8_t kind, const Landmarks& marks, bool capsule) {
    const uint32_t image = capsule ? kCapsuleHeaderSize : 0;
    auto row = [&](uint8_t i) -> const FlashRegion& { return kRegionTable[i % kRegionCount]; };
    switch (kind & 7) {
        case 0: return capsule ? in.u8() % 64 : image + marks.tag + in.u8();
        case 1: {
            const FlashRegion& r = row(in.u8());
            return image + r.offset + in.u8() % 128;
        }
        case 2: {
            const FlashRegion& r = row(in.u8());
            return image + r.offset + in.u32() % r.size;
        }
        case 3: return image + marks.tag - 64 + in.u8();
        case 4: return image + marks.bsa - 16 + in.u8();
        case 5: return image + kSicfStoreOffset + in.u16() % kSicfStoreSize;
        case 6: return image + marks.tagGuid - 32 + in.u8();
        default: return image + in.u32() % kImageSize;
    }
}

// The boards an input chooses from. So that a board costs little to build
// and to take down, their allocation pool is 1 MiB (room for every buffer
// the library allocates, under 300 KiB) and their variable store starts
// empty (the update needs none; "FTMActiveFlag" is created when set).
nlohmann::json boardChanges(unsigned which) {
    static const std::array<nlohmann::json, 4> changes = [] {
        const nlohmann::json firmware[4] = {
            nlohmann::json::object(),
            {{"secureFlashBuffers", false}},
            {{"variableServiceBuffers", false}},
            {{"getSystemFirmwareTable", false}},
        };
        nlohmann::json noVariables = nlohmann::json::object();
        for (const auto& v : sim::defaultProfile()["variables"].items()) noVariables[v.key()] = nullptr;
        std::array<nlohmann::json, 4> c;
        for (int i = 0; i < 4; ++i)
            c[i] = {{"firmware", firmware[i]},
                    {"memory", {{"allocationPoolBytes", "0x100000"}}},
                    {"variables", noVariables}};
        return c;
    }();
    return changes[which & 3];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The code under test has no heap, and a board built again (after a
    // power cut) would make the leak check run that input twice.
    fuzz::defaultFlag(argc, argv, "-detect_leaks=0");
    // The capsule: the board's own firmware, so that an unpatched update
    // rewrites only what every update rewrites; the patches make the rest
    // of the differences.
    g_capsule.init(sim::capsule::assemble(sim::defaultFlashImage()));
    FUZZ_CHECK(std::memcmp(g_capsule.bytes + kCapsuleHeaderSize, sim::defaultFlashImage().data(), kImageSize) == 0,
               "the capsule's image is not the board's own firmware");
    g_running = find(sim::defaultFlashImage());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t setup = in.u8();
    const uint32_t caller = in.u32(), checkFlags = in.u32(), updateFlags = in.u32();
    const uint8_t fault = in.u8() % 5;
    const uint16_t faultArg = in.u16();
    const unsigned calls = setup & 3, boardKind = (setup >> 2) & 3;
    const bool asfh = boardKind != 1;
    const uintptr_t callback = (setup & 0x10) ? reinterpret_cast<uintptr_t>(&progress) : 0;

    g_fenwick.restore();
    static fuzz::ReusedBoards boards(boardChanges);
    sim::Board& board = boards.use(boardKind, [](bool erase, uint32_t offset, uint32_t length, std::span<const uint8_t>) {
        checkFlashOperation(erase, offset, length);
    });
    board.flash().secureFlash().acceptEveryMethod(true);
    // The part's cells, as an external programmer would write them before
    // the board starts (the window's MMIO hole hides some from memory()).
    uint8_t* flash = const_cast<uint8_t*>(board.flash().flash().contents());

    while (!in.empty()) {
        const uint8_t kind = in.u8();
        const bool running = kind & 0x80;
        uint32_t at = place(in, kind, running ? g_running : g_capsule.marks, !running);
        const bool fill = kind & 8;
        uint8_t value = 0;
        size_t n = 0;
        const uint8_t* bytes = nullptr;
        if (fill) {
            n = in.u16();
            value = in.u8();
        } else {
            n = in.u8() % 64;
            bytes = in.bytes(n);
        }
        if (running) {
            if (at >= kImageSize) continue;
            n = std::min<size_t>(n, kImageSize - at);
            if (fill) std::memset(flash + at, value, n);
            else std::memcpy(flash + at, bytes, n);
            boards.flashChanged(at, uint32_t(n));
        } else {
            g_capsule.write(at, bytes, uint32_t(n), fill, value);
        }
    }

    Holdings holdings;
    board.trace().setRecording(false);
    board.trace().setListener([&holdings](const sim::TraceEvent& e) { holdings.take(e); });
    auto run = [&](auto&& call, bool checkPass, uint32_t flags) {
        g_call = {checkPass, (flags & UPDATE_FLAG_BACKUP_VOLUME) != 0, true};
        const uint64_t before = board.flash().flash().operations();
        uint32_t status = call();
        g_call.active = false;
        checkResult(status);
        if (checkPass)
            FUZZ_CHECK(board.flash().flash().operations() == before, "a check pass operated the flash");
        checkHoldings(holdings, asfh);
        return status;
    };

    switch (fault) {
        case 1: board.faults().failNthMap(faultArg % 64 + 1); break;
        case 2: board.faults().failAllocations(faultArg % 8 + 1); break;
        case 3: board.flash().flash().failProgramInSector(uint32_t(faultArg % (kImageSize / kBlockSize)) * kBlockSize); break;
        case 4: board.flash().flash().cutPowerAfter(faultArg % 1024); break;
        default: break;
    }

    QELM_caller_id = caller;
    g_capsule.openForCalls();
    if (calls == 3) {
        static std::vector<uint8_t> readBack(kImageSize);
        uint32_t length = kImageSize;
        run([&] { return QELM_get_bios_image(readBack.data(), &length); }, false, 0);
    }
    if (calls != 2)
        run([&] { return QELM_check_bios_image(g_capsule.bytes, callback, checkFlags); }, true, checkFlags);
    if (calls != 1) {
        // A flag word is taken only from a front end that set its caller id.
        const uint32_t flags = caller != 0 ? updateFlags : 0;
        const bool checkPass = (flags & UPDATE_FLAG_CHECK_ONLY) != 0;
        const uint32_t status = run([&] { return QELM_update_bios_firmware(g_capsule.bytes, callback, updateFlags); },
                                    checkPass, flags);
        const bool flashFault = fault == 3 || fault == 4;
        if (status == 0 && !checkPass && !flashFault &&
            std::strcmp(QELM_message, "BIOS update successfully completed. ") == 0)
        {
            const uint32_t imageAt = loadLe16(g_capsule.bytes + kCapsuleImageOffsetOffset);
            SectorSet sectors;
            for (auto [offset, length] : boards.flashChanges()) sectors.mark(offset, length);
            if (imageAt != kCapsuleHeaderSize) sectors.mark(0, kImageSize);
            for (const auto& ranges : {g_capsule.dirty, g_capsule.open})
                for (auto [offset, length] : ranges)
                    if (uint64_t(offset) + length > imageAt)
                        sectors.mark(offset > imageAt ? offset - imageAt : 0, offset > imageAt ? length : offset + length - imageAt);
            checkWrittenFromTheImage(flash, g_capsule.bytes + imageAt, flags, sectors);
        }
    }
    g_capsule.restore();
    return 0;
}
