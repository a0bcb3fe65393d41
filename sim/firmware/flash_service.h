// The firmware's flash service, SMIs on port 0xB2 with the FlashParamBlock's
// physical address in EBX:
//   0x20 flash begin (writes enabled)   0x21 ClearNV request ("ClearNV" in the data buffer)
//   0x22 erase                          0x23 write (from the 128 KiB data buffer)
//   0x24 flash end (writes disabled)
// FlashParamBlock (17 bytes): u32 data buffer, u32 0x80000000 while the SICF
// store is written, u32 flash offset, u32 length, u8 status (non-zero = failed).
//
// Under signed update the service writes only what it verified: an erase or
// write is carried out only after the signed-update service accepted a
// capsule's update method, never touches the board's own regions (ME,
// FV_EVENT_LOG, IGD), and a write must carry the verified image's bytes at
// their offsets, except where the update sequence itself changes the image
// (the SICF store of FV_BACKUP, the BSA_ payload of FV_US_MAIN and that
// volume's signature). Anything else is refused with a non-zero status, the
// flash left as it was, and a "flash event=refused-..." trace line. A
// development build that accepts every method (tests) keeps only the rule of
// the board's own regions.
//
// FlashSubsystem gathers what the board keeps for updates: the SPI flash
// behind its window at 0xFE800000, CMOS, and the flash, secure-flash and
// variable services.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/devices/cmos.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/secure_flash.h"
#include "sim/firmware/variable_service.h"

namespace sim {

class Board;
struct SmiContext;
class PhysMemory;
class Trace;
class Clock;
class StateDir;

class FlashService {
public:
    static constexpr uint8_t kSmiBegin = 0x20, kSmiClearNv = 0x21, kSmiErase = 0x22, kSmiWrite = 0x23,
                             kSmiEnd = 0x24;
    static constexpr uint32_t kDataBufferSize = 0x20000;
    static constexpr uint32_t kSicfWriteWord = 0x80000000;

    FlashService(PhysMemory& memory, SpiFlash& flash, const SecureFlashService& secure, Trace& trace, Clock& clock);
    void handle(SmiContext& smi);
    // A reset: flash writes are disabled until the next begin request.
    void reset() {
        enabled_ = false;
        exempt_ = {};
    }

    bool writesEnabled() const { return enabled_; }
    uint32_t clearNvRequests() const { return clearNvRequests_; }
    uint64_t erases() const { return erases_; }
    uint64_t writes() const { return writes_; }
    uint64_t refusals() const { return refusals_; }
    // Writes compared with the verified image under signed update, and
    // their bytes (benchmarks).
    uint64_t boundComparisons() const { return boundComparisons_; }
    uint64_t boundBytes() const { return boundBytes_; }

private:
    // Under signed update: whether the verified image permits the operation.
    bool eraseBound(uint32_t offset, uint32_t length) const;
    bool writeBound(uint32_t offset, std::span<const uint8_t> data);
    void refuse(const char* what, uint32_t offset, uint32_t length);

    PhysMemory& memory_;
    SpiFlash& flash_;
    const SecureFlashService& secure_;
    Trace& trace_;
    Clock& clock_;
    bool enabled_ = false;
    uint32_t clearNvRequests_ = 0;
    uint64_t erases_ = 0, writes_ = 0, refusals_ = 0, boundComparisons_ = 0, boundBytes_ = 0;
    std::vector<uint8_t> scratch_;  // the data of the write being handled
    // The places the update sequence changes, found in the verified image.
    struct Exempt {
        uint64_t verification = 0;  // of the secure-flash service, 0 = not computed
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // offset, size
    } exempt_;
};

// What a state directory's faults.json arms: a power cut after N flash
// operations, and sectors whose program or erase fails the next N times.
struct ArmedFaults {
    std::optional<uint64_t> powerCutAfter;
    SpiFlash::SectorFaults programFails, eraseFails;  // sector offset -> failures left
    bool empty() const { return !powerCutAfter && programFails.empty() && eraseFails.empty(); }
};

class FlashSubsystem {
public:
    static constexpr uint64_t kWindowBase = 0xFE800000;
    // Faults armed from outside (`vboard fault DIR ...`):
    //   {"powerCut": {"afterFlashOps": N},
    //    "flashProgram": [{"at": SECTOR, "times": N}], "flashErase": [...]}
    // The board re-reads it whenever the file changes, counts each fault
    // down as its flash carries out (or fails) erases and programs,
    // whichever process drives it, and removes what is spent.
    static constexpr const char* kFaultsFile = "faults.json";

    // Adds the flash window, CMOS and the SMI handlers the profile offers
    // to the board.
    explicit FlashSubsystem(Board& board);

    SpiFlash& flash() { return *flash_; }
    Cmos& cmos() { return *cmos_; }
    SecureFlashService& secureFlash() { return *secure_; }
    FlashService& flashService() { return *service_; }
    VariableService& variableService() { return *variables_; }

    // A reset: the firmware's flash and secure-flash services start anew.
    void reset() {
        secure_->reset();
        service_->reset();
    }

    // Arms (or, with nullopt, disarms) a cut after n more flash operations,
    // kept in the state directory.
    void armPowerCut(std::optional<uint64_t> afterOps);

    // Typical timings of the part for estimates (board profile).
    double sectorEraseMs() const { return sectorEraseMs_; }
    double pageProgramUs() const { return pageProgramUs_; }

private:
    void reloadArmedFaults();
    // Writes what is left of the faults that came from the file.
    void saveArmedFaults();

    StateDir& state_;
    Trace& trace_;
    Clock& clock_;
    std::optional<std::filesystem::file_time_type> faultsSeen_;  // faults.json as last read or written
    bool faultsRead_ = false;
    bool cutFromState_ = false;           // the planned cut is the one kept in faults.json
    bool sectorFaultsFromState_ = false;  // so are the flash's failing sectors
    std::unique_ptr<SpiFlash> flash_;
    std::unique_ptr<Cmos> cmos_;
    std::unique_ptr<SecureFlashService> secure_;
    std::unique_ptr<FlashService> service_;
    std::unique_ptr<VariableService> variables_;
    double sectorEraseMs_ = 0, pageProgramUs_ = 0;
};

// The faults armed in a state directory (throws StateError for a file that
// is not one), and writing them for boards that open it or have it open
// (nothing armed: the file is removed).
ArmedFaults readArmedFaults(const StateDir& state);
void writeArmedFaults(StateDir& state, const ArmedFaults& faults);
// Arms a cut beside what else is armed; nullopt disarms everything.
void writeArmedPowerCut(StateDir& state, std::optional<uint64_t> afterOps);

// The image a new board's flash holds (built once per process).
const std::vector<uint8_t>& defaultFlashImage();

}  // namespace sim
