// What an update destroys that the board cannot rebuild, kept before the
// first erase in a recovery file among the board's records, and put back
// after an interrupted update:
//
//   the running identity tag with its 4 KiB chunk (without it every later
//     update is refused: 0x80000010);
//   the running SICF store of FV_BACKUP (the board's own records: MAC
//     address, serial number and the rest);
//   the running BSA_ record of FV_US_MAIN;
//   the capsule's SHA-256 (the update it belongs to) and its identity tag
//     (the board's flash is the capsule's once it runs that tag whole).
//
// File: fenwick-recovery.json in the board's records directory
// (tools/common/board_records.h: its state directory, under its identity),
// so that fenwick of either width, natively or under Wine, finds the file of
// the board it updates and no other board's; written to a temporary file,
// synced, renamed, the directory synced. It is read through the checked JSON
// reader: nothing in it can stop a command.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/fenwick/capsule_file.h"
#include "tools/fenwick/running_board.h"

namespace fenwick_tool {

struct Recovery {
    std::string capsulePath, capsuleSha256, board, created;
    std::vector<uint8_t> capsuleTag;   // the capsule's identity tag, kTagSize bytes
    uint32_t tagOffset = 0;            // flash offset of the tag
    std::vector<uint8_t> tagChunk;     // the 4 KiB chunk holding it
    std::vector<uint8_t> sicfStore;    // 16 KiB
    std::optional<uint32_t> bsaOffset; // flash offset of the BSA_ record
    std::vector<uint8_t> bsaRecord;    // "BSA_", length, payload

    uint32_t tagChunkOffset() const { return tagOffset & ~0xFFFu; }
    const uint8_t* tag() const { return tagChunk.data() + (tagOffset - tagChunkOffset()); }
};

inline constexpr const char* kRecoveryFileName = "fenwick-recovery.json";

// The recovery file of the board this process's driver library talks to;
// empty with `error` when the board cannot tell its identity.
std::filesystem::path recoveryFile(std::string& error);

// What the running board holds now; false (and error) when it has no tag.
// `board`: the board's identity.
bool captureRecovery(const RunningBoard& board, const CapsuleFile& capsule, const std::string& boardIdentity,
                     Recovery& out, std::string& error);
bool saveRecovery(const std::filesystem::path& file, const Recovery& r, std::string& error);
// nullopt without error: none pending. With error: one that cannot be read
// (the error names the file and the field).
std::optional<Recovery> loadRecovery(const std::filesystem::path& file, std::string& error);
bool removeRecovery(const std::filesystem::path& file, std::string& error);

// Whether the running flash is the capsule's: no update under way and the
// capsule's identity tag running whole.
bool flashIsCapsules(const Recovery& r, const RunningBoard& board);

// Whether the records kept belong to this board: each that the running
// flash still holds whole must be the same.
bool recoveryFitsBoard(const Recovery& r, const RunningBoard& board);

// Flash SMIs issued by the front end itself to put records back, once the
// firmware verified the capsule (it refuses anything but the verified image
// outside the places an update changes). Buffers come from
// AllocatePhysMemory; every chunk is erased, written and read back.
class RestoreWriter {
public:
    RestoreWriter();
    ~RestoreWriter();
    RestoreWriter(const RestoreWriter&) = delete;
    RestoreWriter& operator=(const RestoreWriter&) = delete;
    bool ready() const { return data_ && param_; }
    // size a multiple of 4 KiB, offset 4 KiB aligned; sicf: the SICF-store word.
    bool write(uint32_t offset, const uint8_t* bytes, uint32_t size, bool sicf, std::string& error);

private:
    bool smi(uint8_t code, uint32_t offset, uint32_t length, uint32_t sicfWord);

    uint32_t dataPhys_ = 0, paramPhys_ = 0;
    uintptr_t dataAlloc_ = 0, paramAlloc_ = 0;
    bool dataAllocated_ = false, paramAllocated_ = false;
    uint8_t* data_ = nullptr;
    uint8_t* param_ = nullptr;
    uintptr_t dataMap_ = 0, paramMap_ = 0;
};

}  // namespace fenwick_tool
