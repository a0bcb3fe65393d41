#include "tools/fenwick/recovery.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "interfaces/kalo.h"
#include "tools/common/board_records.h"
#include "tools/common/host_files.h"
#include "tools/common/json_file.h"
#include "tools/fenwick/sha256.h"
#include "updater/flash_layout.h"
#include "updater/write_phase.h"

namespace fenwick_tool {
namespace {

namespace fs = std::filesystem;
using fenwick::kBlockSize;

constexpr int kFormat = 2;  // 1: before the capsule's tag was kept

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

fs::path recoveryFile(std::string& error) {
    std::optional<board_records::Place> place = board_records::ForBoard(board_records::StateDirOfThisProcess(), error);
    if (!place) return {};
    return fs::path(board_records::File(*place, kRecoveryFileName));
}

bool captureRecovery(const RunningBoard& board, const CapsuleFile& capsule, const std::string& boardIdentity,
                     Recovery& r, std::string& error) {
    using namespace fenwick;
    if (!board.tag) {
        error = "the running firmware has no identity tag";
        return false;
    }
    r = Recovery{};
    r.capsulePath = capsule.path;
    r.capsuleSha256 = capsule.sha256;
    r.board = boardIdentity;
    r.created = host_files::IsoTimeNow();
    if (auto incoming = readTag(capsule.image()))
        r.capsuleTag.assign(capsule.image() + incoming->offset, capsule.image() + incoming->offset + kTagSize);
    r.tagOffset = board.tag->offset;
    const uint8_t* f = board.flash().data();
    r.tagChunk.assign(f + r.tagChunkOffset(), f + r.tagChunkOffset() + kBlockSize);
    r.sicfStore.assign(f + kSicfStoreOffset, f + kSicfStoreOffset + kSicfStoreSize);
    const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
    uint32_t at = 0, length = 0;
    if (FindBsaRecord(f + us.offset, us.size, at, length)) {
        r.bsaOffset = us.offset + at;
        r.bsaRecord.assign(f + us.offset + at, f + us.offset + at + 8 + length);
    }
    return true;
}

bool saveRecovery(const fs::path& path, const Recovery& r, std::string& error) {
    nlohmann::ordered_json j = {
        {"format", kFormat},
        {"capsule", {{"path", r.capsulePath}, {"sha256", r.capsuleSha256},
                     {"tag", toHex(r.capsuleTag.data(), r.capsuleTag.size())}}},
        {"board", r.board},
        {"created", r.created},
        {"tag", {{"offset", r.tagOffset}, {"chunk", toHex(r.tagChunk.data(), r.tagChunk.size())}}},
        {"sicfStore", toHex(r.sicfStore.data(), r.sicfStore.size())},
        {"bsa", r.bsaOffset ? nlohmann::ordered_json{{"offset", *r.bsaOffset},
                                                     {"record", toHex(r.bsaRecord.data(), r.bsaRecord.size())}}
                            : nlohmann::ordered_json(nullptr)},
    };
    if (path.empty()) {
        error = "no place for the recovery file";
        return false;
    }
    return host_files::MakeDirectories(path.parent_path().string(), error) &&
           host_files::WriteFileSafely(path.string(), j.dump(1) + "\n", error);
}

std::optional<Recovery> loadRecovery(const fs::path& path, std::string& error) {
    using namespace fenwick;
    std::error_code ec;
    // A link in the file's place is not "no file": ReadOwn refuses it below.
    if (path.empty() || !fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    // 16 KiB of store, a 4 KiB chunk and a BSA_ record, in hex.
    const json_file::Limits limits{1u << 20, 4};
    std::optional<nlohmann::json> doc = json_file::ReadOwn(path.string(), error, limits);
    if (!doc) return std::nullopt;
    json_file::Field j(*doc, path.string(), error);
    auto bad = [&](const char* what) {
        error = path.string() + ": not a recovery file of this front end (" + what + ")";
        return std::nullopt;
    };
    const std::optional<int64_t> format = j["format"].integer(1, 1 << 30);
    if (format && *format != kFormat) return bad("format");
    Recovery r;
    r.capsulePath = j["capsule"]["path"].text().value_or("");
    r.capsuleSha256 = j["capsule"]["sha256"].text(64).value_or("");
    r.capsuleTag = j["capsule"]["tag"].hexBytes(kTagSize).value_or(std::vector<uint8_t>());
    r.board = j["board"].text(64).value_or("");
    r.created = j["created"].text(64).value_or("");
    r.tagOffset = uint32_t(j["tag"]["offset"].unsignedInteger(kImageSize).value_or(0));
    r.tagChunk = j["tag"]["chunk"].hexBytes(kBlockSize).value_or(std::vector<uint8_t>());
    r.sicfStore = j["sicfStore"].hexBytes(kSicfStoreSize).value_or(std::vector<uint8_t>());
    if (!j["bsa"].isNull()) {
        r.bsaOffset = uint32_t(j["bsa"]["offset"].unsignedInteger(kImageSize).value_or(0));
        r.bsaRecord = j["bsa"]["record"].hexBytes(0).value_or(std::vector<uint8_t>());
    }
    if (j.failed()) return std::nullopt;
    const auto& bb = kRegionTable[FindRegion("FV_BB")];
    if (r.tagOffset < bb.offset || r.tagOffset - r.tagChunkOffset() + kTagSize > kBlockSize ||
        r.tagOffset + kTagSize > bb.offset + bb.size)
        return bad("tag offset");
    if (r.bsaOffset) {
        uint32_t at = 0, length = 0;
        if (!FindBsaRecord(r.bsaRecord.data(), uint32_t(r.bsaRecord.size()), at, length) || at != 0 ||
            r.bsaRecord.size() != 8 + length || *r.bsaOffset + r.bsaRecord.size() > kImageSize)
            return bad("BSA_ record");
    }
    return r;
}

bool removeRecovery(const fs::path& path, std::string& error) {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
    if (ec) error = path.string() + ": " + ec.message();
    return !ec;
}

bool flashIsCapsules(const Recovery& r, const RunningBoard& board) {
    using namespace fenwick;
    if (board.interrupted() || !board.tag || r.capsuleTag.size() != kTagSize ||
        board.tag->offset + kTagSize > board.flash().size())
        return false;
    return std::memcmp(board.flash().data() + board.tag->offset, r.capsuleTag.data(), kTagSize) == 0;
}

bool recoveryFitsBoard(const Recovery& r, const RunningBoard& board) {
    using namespace fenwick;
    bool compared = false;
    auto running = boardRecords(board.flash().data() + kSicfStoreOffset);
    auto saved = boardRecords(r.sicfStore.data());
    if (running && saved && !running->empty()) {
        if (*running != *saved) return false;
        compared = true;
    }
    const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
    uint32_t at = 0, length = 0;
    if (r.bsaOffset && FindBsaRecord(board.flash().data() + us.offset, us.size, at, length)) {
        const uint8_t* running = board.flash().data() + us.offset + at;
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
