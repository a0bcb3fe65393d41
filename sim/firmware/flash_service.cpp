#include "sim/firmware/flash_service.h"

#include "sim/board.h"
#include "sim/firmware/image.h"
#include "updater/flash_layout.h"

namespace sim {
namespace {

constexpr uint32_t kParamBlockSize = 17;
constexpr uint32_t kParamBuffer = 0, kParamSicf = 4, kParamOffset = 8, kParamLength = 12, kParamStatus = 16;
constexpr uint8_t kOk = 0, kFailed = 1;
constexpr char kClearNv[8] = "ClearNV";

}  // namespace

FlashService::FlashService(PhysMemory& memory, SpiFlash& flash, const SecureFlashService& secure)
    : memory_(memory), flash_(flash), secure_(secure) {}

bool FlashService::allowed() const {
    return enabled_ && (!secure_.signedUpdate() || secure_.updateAuthorised());
}

void FlashService::handle(SmiContext& smi) {
    const uint64_t block = smi.regs[1];
    switch (smi.code) {
        case kSmiBegin: enabled_ = true; return;
        case kSmiEnd: enabled_ = false; return;
        default: break;
    }
    uint8_t p[kParamBlockSize];
    memory_.read(block, p);
    const uint32_t buffer = fenwick::loadLe32(p + kParamBuffer), sicf = fenwick::loadLe32(p + kParamSicf),
                   offset = fenwick::loadLe32(p + kParamOffset), length = fenwick::loadLe32(p + kParamLength);
    uint8_t status = kFailed;
    if (smi.code == kSmiClearNv) {
        uint8_t text[sizeof kClearNv];
        memory_.read(buffer, text);
        if (std::equal(text, text + sizeof text, reinterpret_cast<const uint8_t*>(kClearNv))) {
            ++clearNvRequests_;  // honoured at the next boot
            status = kOk;
        }
    } else if (smi.code == kSmiErase) {
        if (allowed() && flash_.erase(offset, length)) {
            memory_.changed(FlashSubsystem::kWindowBase + offset, length);  // the window reads the new contents
            ++erases_;
            status = kOk;
        }
    } else if (smi.code == kSmiWrite) {
        // The SICF word limits the write to the SICF store.
        bool inStore = uint64_t(offset) >= fenwick::kSicfStoreOffset &&
                       uint64_t(offset) + length <= uint64_t(fenwick::kSicfStoreOffset) + fenwick::kSicfStoreSize;
        if (allowed() && length != 0 && length <= kDataBufferSize && (sicf != kSicfWriteWord || inStore) &&
            (sicf == 0 || sicf == kSicfWriteWord)) {
            std::vector<uint8_t> data(length);
            memory_.read(buffer, data);
            if (flash_.program(offset, data)) {
                memory_.changed(FlashSubsystem::kWindowBase + offset, length);
                ++writes_;
                status = kOk;
            }
        }
    } else {
        return;
    }
    memory_.write(block + kParamStatus, std::span<const uint8_t>(&status, 1));
}

const std::vector<uint8_t>& defaultFlashImage() {
    static const std::vector<uint8_t> image = image::build(image::ImageSpec{});
    return image;
}

FlashSubsystem::FlashSubsystem(Board& board) {
    const auto& profile = board.profile();
    constexpr const char* kWindowName = "SPI flash (memory-mapped reads)";
    // A new board's part comes programmed with the factory image.
    if (board.state().persistent()) {
        // The image is built only for a board whose flash.bin does not exist
        // yet, and the file is written with the part's first change.
        flash_ = std::make_unique<SpiFlash>(board.memory().addRam(kWindowBase, SpiFlash::kSize, kWindowName),
                                            board.state().path() / SpiFlash::kStateFile,
                                            [] { return std::span<const uint8_t>(defaultFlashImage()); });
    } else {
        // In memory: every such board starts from one copy of the factory
        // image and copies only what it changes.
        static const RamImage factory(defaultFlashImage());
        flash_ = std::make_unique<SpiFlash>(board.memory().addRam(kWindowBase, factory, kWindowName));
    }

    cmos_ = std::make_unique<Cmos>(board.state());
    board.ports().attach(Cmos::kIndexPort, Cmos::kDataPort, cmos_.get(), "CMOS (RTC RAM)");

    secure_ = std::make_unique<SecureFlashService>(board.memory(), board.state(),
                                                   profileFlag(profile, "flash", "signedUpdate"));
    service_ = std::make_unique<FlashService>(board.memory(), *flash_, *secure_);
    variables_ = std::make_unique<VariableService>(board.memory(), board.variables());
    flash_->onPowerCut([this] {
        cmos_->powerOff();
        variables_->powerOff();
    });

    if (profileFlag(profile, "flash", "secureFlashSmi"))
        for (uint8_t code : {SecureFlashService::kSmiLoadChunk, SecureFlashService::kSmiReportPolicy,
                             SecureFlashService::kSmiSetMethod})
            board.addSmiHandler(code, [this](SmiContext& smi) { secure_->handle(smi); });
    if (profileFlag(profile, "flash", "flashSmi"))
        for (uint8_t code = FlashService::kSmiBegin; code <= FlashService::kSmiEnd; ++code)
            board.addSmiHandler(code, [this](SmiContext& smi) { service_->handle(smi); });
    if (profileFlag(profile, "flash", "variableSmi"))
        board.addSmiHandler(VariableService::kSmiCode, [this](SmiContext& smi) { variables_->handle(smi); });

    sectorEraseMs_ = double(profileNumber(profile, "flash", "sectorEraseUs")) / 1000.0;
    pageProgramUs_ = double(profileNumber(profile, "flash", "pageProgramUs"));
}

}  // namespace sim
