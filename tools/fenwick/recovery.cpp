/*
 * Keeps on disk the parts of the running flash an update may lose, and writes chunks of flash back
 * through the firmware's SMIs. captureRecovery copies the parts out of a flash snapshot,
 * saveRecovery stores them as hex inside JSON, and loadRecovery checks sizes and offsets before it
 * returns them, so later code can index the buffers directly. recoveryFitsBoard compares what was
 * kept with a newer snapshot. RestoreWriter knows nothing of the file: it owns two physical
 * buffers for the SMI handlers and serves whoever has bytes to put back.
 */
#include "tools/fenwick/recovery.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "interfaces/kalo.h"
#include "tools/common/host_files.h"
#include "tools/fenwick/sha256.h"
#include "updater/flash_layout.h"
#include "updater/write_phase.h"

namespace fenwick_tool {
namespace {

namespace fs = std::filesystem;
using fenwick::kBlockSize;

// loadRecovery accepts this number only; a file without the field reads as 0 and is refused.
constexpr int kFormat = 1;

// Takes lowercase digits only; an odd length or any other character gives nullopt. An empty string
// gives an empty vector, so callers check the size themselves. For "3f" the nibbles are 3 and 15,
// and 3 << 4 | 15 is 0x3F.
std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<uint8_t> out(s.size() / 2);
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < out.size(); ++i) {
        int h = nib(s[2 * i]), l = nib(s[2 * i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out[i] = uint8_t(h << 4 | l);
    }
    return out;
}

// The non-SICF records of a store as the merge would keep them, or nullopt
// when the store cannot be walked (erased, or a record running past it).
std::optional<std::vector<uint8_t>> boardRecords(const uint8_t* store) {
    if (fenwick::loadLe32(store) == 0xFFFFFFFF) return std::nullopt;  // erased: no header
    std::vector<uint8_t> out;
    bool walked = fenwick::WalkSicfStore(store, [&](const fenwick::SicfRecord& r) {
        // Whole records are appended back to back, so two stores compare equal when the same
        // records follow in the same order, wherever they sit in the store.
        if (r.tag != fenwick::kSicfTag) out.insert(out.end(), store + r.offset, store + r.offset + r.size);
        return true;
    });
    // A broken walk drops what was gathered so far: a partial list would look like the records of
    // a different board.
    if (!walked) return std::nullopt;
    return out;
}

}  // namespace

fs::path recoveryFile() {
    // Where the environment names no state directory, the current one.
    std::string error;
    // The error text is dropped because the fallback answers for it. With the fallback, save, load
    // and remove meet the same file only while the current directory stays the same.
    const auto dir = host_files::UserStateDir("fenwick", error);
    return (dir ? fs::path(*dir) : fs::current_path() / "fenwick") / "recovery.json";
}

bool captureRecovery(const RunningBoard& board, const CapsuleFile& capsule, const std::string& boardName, Recovery& r,
                     std::string& error) {
    using namespace fenwick;
    // The tag's offset decides which chunk is kept, so without a tag there is nothing to capture.
    if (!board.tag) {
        error = "the running firmware has no identity tag";
        return false;
    }
    r = Recovery{};
    r.capsulePath = capsule.path;
    r.capsuleSha256 = capsule.sha256;
    r.board = boardName;
    r.created = host_files::IsoTimeNow();
    r.tagOffset = board.tag->offset;
    const uint8_t* f = board.flash.data();
    // The offset is rounded down to 4 KiB: a tag at 0x123456 keeps 0x123000 to 0x123FFF.
    r.tagChunk.assign(f + r.tagChunkOffset(), f + r.tagChunkOffset() + kBlockSize);
    r.sicfStore.assign(f + kSicfStoreOffset, f + kSicfStoreOffset + kSicfStoreSize);
    const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
    uint32_t at = 0, length = 0;
    // A volume without the record leaves bsaOffset empty, which is no error. The position found is
    // relative to the volume, hence us.offset; the 8 extra bytes are the name and length ahead of
    // the payload.
    if (FindBsaRecord(f + us.offset, us.size, at, length)) {
        r.bsaOffset = us.offset + at;
        r.bsaRecord.assign(f + us.offset + at, f + us.offset + at + 8 + length);
    }
    return true;
}

bool saveRecovery(const Recovery& r, std::string& error) {
    // The "bsa" key is written even when there is no record, as null, because loadRecovery treats
    // a missing key as a damaged file.
    nlohmann::ordered_json j = {
        {"format", kFormat},
        {"capsule", {{"path", r.capsulePath}, {"sha256", r.capsuleSha256}}},
        {"board", r.board},
        {"created", r.created},
        {"tag", {{"offset", r.tagOffset}, {"chunk", toHex(r.tagChunk.data(), r.tagChunk.size())}}},
        {"sicfStore", toHex(r.sicfStore.data(), r.sicfStore.size())},
        {"bsa", r.bsaOffset ? nlohmann::ordered_json{{"offset", *r.bsaOffset},
                                                     {"record", toHex(r.bsaRecord.data(), r.bsaRecord.size())}}
                            : nlohmann::ordered_json(nullptr)},
    };
    const fs::path path = recoveryFile();
    return host_files::MakeDirectories(path.parent_path().string(), error) &&
           host_files::WriteFileSafely(path.string(), j.dump(1) + "\n", error);
}

// Both "no file" and "unusable file" return nullopt, and the caller tells them apart by error,
// which must therefore be empty on entry.
std::optional<Recovery> loadRecovery(std::string& error) {
    using namespace fenwick;
    const fs::path path = recoveryFile();
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        error = path.string() + ": cannot read: " + std::strerror(errno);
        return std::nullopt;
    }
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // fails the format test.
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    auto bad = [&](const char* what) {
        error = path.string() + ": not a recovery file of this front end (" + what + ")";
        return std::nullopt;
    };
    if (!j.is_object() || j.value("format", 0) != kFormat) return bad("format");
    Recovery r;
    // at() throws for a missing key and get() for a wrong type; both end in the catch as "fields".
    try {
        r.capsulePath = j.at("capsule").at("path").get<std::string>();
        r.capsuleSha256 = j.at("capsule").at("sha256").get<std::string>();
        r.board = j.at("board").get<std::string>();
        r.created = j.at("created").get<std::string>();
        r.tagOffset = j.at("tag").at("offset").get<uint32_t>();
        auto chunk = unhex(j.at("tag").at("chunk").get<std::string>());
        auto store = unhex(j.at("sicfStore").get<std::string>());
        // Exact sizes are required because tag() points into the chunk and the store is later
        // merged, compared and written at full length.
        if (!chunk || chunk->size() != kBlockSize || !store || store->size() != kSicfStoreSize) return bad("sizes");
        r.tagChunk = *chunk;
        r.sicfStore = *store;
        const auto& bb = kRegionTable[FindRegion("FV_BB")];
        // The tag must lie inside FV_BB and must not cross the end of its chunk, or reading it
        // through tag() would run past tagChunk.
        if (r.tagOffset < bb.offset || r.tagOffset - r.tagChunkOffset() + kTagSize > kBlockSize ||
            r.tagOffset + kTagSize > bb.offset + bb.size)
            return bad("tag offset");
        if (!j.at("bsa").is_null()) {
            r.bsaOffset = j.at("bsa").at("offset").get<uint32_t>();
            auto record = unhex(j.at("bsa").at("record").get<std::string>());
            uint32_t at = 0, length = 0;
            // The record must start at byte 0 and fill the buffer exactly: a payload of 32 bytes
            // needs 40. The restore copies the payload from byte 8 relying on this.
            if (!record || !FindBsaRecord(record->data(), uint32_t(record->size()), at, length) || at != 0 ||
                record->size() != 8 + length)
                return bad("BSA_ record");
            r.bsaRecord = *record;
        }
    } catch (const nlohmann::json::exception&) {
        return bad("fields");
    }
    return r;
}

// A file that is already gone counts as removed, since fs::remove sets no error for it.
bool removeRecovery(std::string& error) {
    std::error_code ec;
    fs::remove(recoveryFile(), ec);
    if (ec) error = recoveryFile().string() + ": " + ec.message();
    return !ec;
}

// One mismatch is enough to say no, and at least one match is needed to say yes. When the running
// flash has lost both kinds of record, compared stays false and the file is not accepted.
bool recoveryFitsBoard(const Recovery& r, const RunningBoard& board) {
    using namespace fenwick;
    bool compared = false;
    auto running = boardRecords(board.flash.data() + kSicfStoreOffset);
    auto saved = boardRecords(r.sicfStore.data());
    // A running store without board records says nothing about the board, so it is passed over and
    // not taken as a mismatch.
    if (running && saved && !running->empty()) {
        if (*running != *saved) return false;
        compared = true;
    }
    const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
    uint32_t at = 0, length = 0;
    if (r.bsaOffset && FindBsaRecord(board.flash.data() + us.offset, us.size, at, length)) {
        const uint8_t* running = board.flash.data() + us.offset + at;
        if (length + 8 != r.bsaRecord.size() || std::memcmp(running, r.bsaRecord.data(), r.bsaRecord.size()) != 0)
            return false;
        compared = true;
    }
    return compared;
}

// --- putting records back through the firmware's flash service ---

RestoreWriter::RestoreWriter() {
    KaloHandle handle = 0;
    KaloPhysAddr data = AllocatePhysMemory(kBlockSize, &handle);
    if (data) dataAlloc_ = handle;
    // Four 32-bit fields and the status byte, as smi() lays them out.
    KaloPhysAddr param = AllocatePhysMemory(17, &handle);
    if (param) paramAlloc_ = handle;
    dataAllocated_ = data != 0;
    paramAllocated_ = param != 0;
    // The data buffer's address travels in a 32-bit field, so a buffer at or above 4 GiB cannot be
    // used. Returning here leaves data_ and param_ null and ready() false; the allocated flags are
    // already set, so the destructor still frees what was obtained.
    if (data == 0 || param == 0 || uint64_t(data) >> 32 || uint64_t(param) >> 32) return;
    dataPhys_ = uint32_t(data);
    paramPhys_ = uint32_t(param);
    KaloHandle map = 0;
    data_ = MapPhysToLin(data, kBlockSize, &map);
    dataMap_ = map;
    param_ = MapPhysToLin(param, 17, &map);
    paramMap_ = map;
}

RestoreWriter::~RestoreWriter() {
    // Mappings go before the memory behind them. Each step has its own test because the
    // constructor can stop part way.
    if (data_) UnmapPhysicalMemory(dataMap_, data_);
    if (param_) UnmapPhysicalMemory(paramMap_, param_);
    if (dataAllocated_) FreePhysMemory(dataAlloc_);
    if (paramAllocated_) FreePhysMemory(paramAlloc_);
}

// Fills the parameter block, passes its physical address in the registers, writes the code to port
// 0xB2 and takes a zero status byte as success. param_ is used unchecked, so ready() must hold.
bool RestoreWriter::smi(uint8_t code, uint32_t offset, uint32_t length, uint32_t sicfWord) {
    fenwick::storeLe32(param_, dataPhys_);
    fenwick::storeLe32(param_ + 4, sicfWord);
    fenwick::storeLe32(param_ + 8, offset);
    fenwick::storeLe32(param_ + 12, length);
    param_[16] = 0xFF;  // a handler that does not run leaves no success behind
    KaloSmiRegs regs{};
    regs.word[1] = paramPhys_;
#if defined(__x86_64__) || defined(_WIN64)
    SetPortValReg(0xB2, code, 1, &regs);
#else
    SetPortValReg(0xB2, code, 1, regs);
#endif
    return param_[16] == 0;
}

bool RestoreWriter::write(uint32_t offset, const uint8_t* bytes, uint32_t size, bool sicf, std::string& error) {
    if (!ready()) {
        error = "no SMI buffers for the flash service";
        return false;
    }
    KaloHandle handle = 0;
    uint8_t* window = MapPhysToLin(fenwick::kFlashWindowBase, fenwick::kImageSize, &handle);
    if (!window) {
        error = "cannot map the flash window";
        return false;
    }
    bool ok = true;
    smi(0x20, 0, 0, 0);  // flash begin
    // Stops at the first chunk that fails; the chunks before it stay written.
    for (uint32_t done = 0; ok && done < size; done += kBlockSize) {
        std::memcpy(data_, bytes + done, kBlockSize);
        // The order of the && terms is the order of work: erase, program, then compare through the
        // mapped window, which catches a chunk reported as done but not stored. For offset 0x5000
        // and size 0x4000 the loop handles 0x5000, 0x6000, 0x7000 and 0x8000.
        ok = smi(0x22, offset + done, kBlockSize, 0) && smi(0x23, offset + done, kBlockSize, sicf ? 0x80000000u : 0) &&
             std::memcmp(window + offset + done, bytes + done, kBlockSize) == 0;
        if (!ok) {
            char where[64];
            std::snprintf(where, sizeof where, "the flash did not take the chunk at 0x%07X", offset + done);
            error = where;
        }
    }
    // Sent after a failed chunk too, so the begin above does not stay open.
    smi(0x24, 0, 0, 0);  // flash end
    UnmapPhysicalMemory(handle, window);
    return ok;
}

}  // namespace fenwick_tool
