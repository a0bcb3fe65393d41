// The firmware's flash service, SMIs on port 0xB2 with the FlashParamBlock's
// physical address in EBX:
//   0x20 flash begin (writes enabled)   0x21 ClearNV request ("ClearNV" in the data buffer)
//   0x22 erase                          0x23 write (from the 128 KiB data buffer)
//   0x24 flash end (writes disabled)
// FlashParamBlock (17 bytes): u32 data buffer, u32 0x80000000 while the SICF
// store is written, u32 flash offset, u32 length, u8 status (non-zero = failed).
// Under signed update an erase or write is carried out only after the
// signed-update service accepted a capsule's update method.
//
// FlashSubsystem gathers what the board keeps for updates: the SPI flash
// behind its window at 0xFE800000, CMOS, and the flash, secure-flash and
// variable services.
#pragma once
#include <cstdint>
#include <memory>

#include "sim/devices/cmos.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/secure_flash.h"
#include "sim/firmware/variable_service.h"

namespace sim {

class Board;
struct SmiContext;
class PhysMemory;

class FlashService {
public:
    static constexpr uint8_t kSmiBegin = 0x20, kSmiClearNv = 0x21, kSmiErase = 0x22, kSmiWrite = 0x23,
                             kSmiEnd = 0x24;
    static constexpr uint32_t kDataBufferSize = 0x20000;
    static constexpr uint32_t kSicfWriteWord = 0x80000000;

    FlashService(PhysMemory& memory, SpiFlash& flash, const SecureFlashService& secure);
    void handle(SmiContext& smi);

    bool writesEnabled() const { return enabled_; }
    uint32_t clearNvRequests() const { return clearNvRequests_; }
    uint64_t erases() const { return erases_; }
    uint64_t writes() const { return writes_; }

private:
    bool allowed() const;

    PhysMemory& memory_;
    SpiFlash& flash_;
    const SecureFlashService& secure_;
    bool enabled_ = false;
    uint32_t clearNvRequests_ = 0;
    uint64_t erases_ = 0, writes_ = 0;
};

class FlashSubsystem {
public:
    static constexpr uint64_t kWindowBase = 0xFE800000;

    // Adds the flash window, CMOS and the SMI handlers the profile offers
    // to the board.
    explicit FlashSubsystem(Board& board);

    SpiFlash& flash() { return *flash_; }
    Cmos& cmos() { return *cmos_; }
    SecureFlashService& secureFlash() { return *secure_; }
    FlashService& flashService() { return *service_; }
    VariableService& variableService() { return *variables_; }

    // Typical timings of the part for estimates (board profile).
    double sectorEraseMs() const { return sectorEraseMs_; }
    double pageProgramUs() const { return pageProgramUs_; }

private:
    std::unique_ptr<SpiFlash> flash_;
    std::unique_ptr<Cmos> cmos_;
    std::unique_ptr<SecureFlashService> secure_;
    std::unique_ptr<FlashService> service_;
    std::unique_ptr<VariableService> variables_;
    double sectorEraseMs_ = 0, pageProgramUs_ = 0;
};

// The image a new board's flash holds (built once per process).
const std::vector<uint8_t>& defaultFlashImage();

}  // namespace sim
