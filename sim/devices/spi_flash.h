// The board's 24 MiB SPI NOR flash. Hardware face: 4 KiB sector erase (all
// bytes to 0xFF) and page program, which can only clear bits, so programming
// over unerased data leaves the AND of old and new. The contents are the
// RAM behind the flash window at 0xFE800000, so reads through the window
// always see the current flash, as memory-mapped SPI reads do.
//
// Environment face: the state file (flash.bin in the state directory),
// created whole and atomically by the first operation that changes the part
// (a board that is only read writes nothing). A part whose file exists when
// the board opens it is that file, mapped: an operation changes the file's
// bytes in place as it carries itself out, so every process that maps the
// file (the board process's clients) reads the part as it is, and a run that
// dies keeps every completed operation. A part made without its file keeps
// its contents in the board's memory and writes exactly the bytes an
// operation touched to the file before the operation returns; faults (a sector that will
// not program, power cut after N operations); the external-programmer path
// that rewrites the whole part. An operation whose bytes cannot be written
// to the file does not happen: the part keeps its old contents, the
// operation fails and a line on stderr says why.
#pragma once
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace sim {

class SpiFlash {
public:
    static constexpr uint32_t kSize = 0x01800000;
    static constexpr uint32_t kSectorSize = 0x1000;
    static constexpr uint32_t kPageSize = 0x100;
    static constexpr const char* kStateFile = "flash.bin";

    // storage: kSize bytes the board backs the flash window with. stateFile
    // empty: contents live in memory only. Without a state file the part
    // holds factoryImage (the rest erased, all 0xFF), as it comes from the
    // factory. Throws StateError for a state file that cannot be read or
    // is not kSize bytes.
    using FactoryImage = std::function<std::span<const uint8_t>()>;  // asked only when needed
    SpiFlash(uint8_t* storage, std::filesystem::path stateFile, FactoryImage factoryImage = {});
    // A part kept in memory only, holding what storage holds now.
    explicit SpiFlash(uint8_t* storage);
    // The part that is its state file, mapped; null when the file does not
    // exist or cannot be mapped for writing (the constructor above then
    // reads it, or says why it cannot). Its blocks are reserved, so that a
    // write through the mapping can never lack one.
    static std::unique_ptr<SpiFlash> mapStateFile(const std::filesystem::path& stateFile);
    ~SpiFlash();
    SpiFlash(const SpiFlash&) = delete;
    SpiFlash& operator=(const SpiFlash&) = delete;

    const uint8_t* contents() const { return storage_; }
    std::span<const uint8_t> bytes() const { return {storage_, kSize}; }
    uint8_t* storage() const { return storage_; }  // for the board's memory map
    // Whether the contents are the state file, mapped.
    bool mapped() const { return readView_ != nullptr; }
    // What drivers read the array through: a read-only mapping of the state
    // file (a write through it faults, as the part takes changes only
    // through its controller), or the storage itself for a part in memory.
    uint8_t* driverView() const { return readView_ ? readView_ : storage_; }

    // Erases every sector that [offset, offset + length) touches. false when
    // the range leaves the part or the offset is not sector-aligned.
    bool erase(uint32_t offset, uint32_t length);
    // Programs bytes (AND with what is there). false when the range leaves
    // the part or a sector in it is set to fail.
    bool program(uint32_t offset, std::span<const uint8_t> data);

    // External programmer: the whole part erased and programmed with image.
    // Throws StateError (the part unchanged) when the file cannot be written.
    void programWhole(std::span<const uint8_t> image);
    // Writes the state file when it does not exist yet (a new board).
    void writeOut();

    // --- faults ---
    // The sector at sectorOffset fails its next `times` programs (erases):
    // the cells do not take the charge (do not clear) and the operation
    // reports failure; after that it works again. times < 0: for ever.
    void failProgramInSector(uint32_t sectorOffset, int times = -1) { arm(programFaults_, sectorOffset, times); }
    void failEraseInSector(uint32_t sectorOffset, int times = -1) { arm(eraseFaults_, sectorOffset, times); }
    // Failures left per sector offset (-1: for ever).
    using SectorFaults = std::map<uint32_t, int>;
    const SectorFaults& programFaults() const { return programFaults_; }
    const SectorFaults& eraseFaults() const { return eraseFaults_; }
    void setSectorFaults(SectorFaults program, SectorFaults erase) {
        programFaults_ = std::move(program);
        eraseFaults_ = std::move(erase);
    }
    // A worn cell: the byte at offset reads value whatever is erased or
    // programmed there, while the operations themselves report success.
    void stickByte(uint32_t offset, uint8_t value);
    // After n more erase/program operations the power goes: later operations
    // do nothing and are not kept. nullopt: no cut planned.
    void cutPowerAfter(std::optional<uint64_t> n) { opsLeft_ = n; }
    std::optional<uint64_t> cutPlanned() const { return opsLeft_; }
    bool poweredOff() const { return poweredOff_; }
    void clearFaults();

    uint64_t operations() const { return operations_; }

    // Observer of every operation the part carries out (erase: data empty).
    using OperationObserver = std::function<void(bool erase, uint32_t offset, uint32_t length,
                                                 std::span<const uint8_t> data)>;
    void onOperation(OperationObserver observer) { observer_ = std::move(observer); }

    // A callback the board uses to turn its other stores off at the cut; it
    // gets the operation that did not happen (erase: data empty).
    void onPowerCut(std::function<void(uint32_t offset, uint32_t length)> cb) { powerCut_ = std::move(cb); }
    // Called before each operation is counted (the board re-reads a cut
    // armed from outside), and after it with what is left of a planned cut.
    void beforeOperation(std::function<void()> cb) { before_ = std::move(cb); }
    void onCountdown(std::function<void(uint64_t left)> cb) { countdown_ = std::move(cb); }
    // Called after a counted sector fault struck (its count went down).
    void onSectorFault(std::function<void()> cb) { sectorFault_ = std::move(cb); }

private:
    bool takeOperation(uint32_t offset, uint32_t length);
    // Writes [offset, offset + length) to the state file; throws StateError.
    void persist(uint32_t offset, uint32_t length);
    // Changes [offset, offset + length) with change and persists it; on a
    // write failure puts the old bytes back and reports it. False then.
    template <typename Change>
    bool commit(uint32_t offset, uint32_t length, Change change);

    SpiFlash(uint8_t* storage, uint8_t* readView, std::filesystem::path stateFile);

    uint8_t* storage_;
    uint8_t* readView_ = nullptr;  // mapped: the file read-only (storage_ is the file read-write)
    std::filesystem::path stateFile_;
    std::FILE* file_ = nullptr;  // open for in-place writes once the file exists
    bool rewriteWhole_ = false;   // a write failed part-way: the file is written whole next
    void applyStuckBytes(uint32_t offset, uint32_t length);

    void arm(SectorFaults& faults, uint32_t sectorOffset, int times);
    // True when a sector of [offset, offset + length) fails this operation
    // (and counts the failure down).
    bool takeSectorFault(SectorFaults& faults, uint32_t offset, uint32_t length);

    SectorFaults programFaults_, eraseFaults_;
    std::map<uint32_t, uint8_t> stuckBytes_;
    std::optional<uint64_t> opsLeft_;
    bool poweredOff_ = false;
    uint64_t operations_ = 0;
    std::function<void(uint32_t, uint32_t)> powerCut_;
    std::function<void()> before_;
    std::function<void(uint64_t)> countdown_;
    std::function<void()> sectorFault_;
    OperationObserver observer_;
};

}  // namespace sim
