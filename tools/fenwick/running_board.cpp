#include "tools/fenwick/running_board.h"

#include "updater/flash_layout.h"
#include "updater/write_phase.h"

namespace fenwick_tool {

FlashWindow& FlashWindow::operator=(FlashWindow&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = o.handle_;
        bytes_ = o.bytes_;
        o.bytes_ = nullptr;
    }
    return *this;
}

void FlashWindow::close() {
    if (bytes_) UnmapPhysicalMemory(handle_, const_cast<uint8_t*>(bytes_));
    bytes_ = nullptr;
}

uint8_t readCmos(uint8_t index) {
    // The index goes to port 0x70 first; port 0x71 then returns the byte it selects.
    SetPortVal(0x70, index, 1);
    uint32_t value = 0;
    GetPortVal(0x71, &value, 1);
    return uint8_t(value);
}

std::optional<RunningBoard> readRunningBoard(std::string& error) {
    using namespace fenwick;
    KaloHandle handle = 0;
    uint8_t* window = MapPhysToLin(kFlashWindowBase, kImageSize, &handle);
    if (!window) {
        error = "cannot map the flash window (is the driver there?)";
        return std::nullopt;
    }
    RunningBoard b;
    b.window = FlashWindow(handle, window);
    b.updateMarker = readCmos(kCmosUpdateMarkerIndex);
    const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
    b.usMainSigned = loadLe32(b.flash().data() + us.offset + kFvSignatureOffset) == kFvSignature;
    b.tag = readTag(b.flash().data());
    return b;
}

bool RunningBoard::interrupted() const {
    return updateMarker == fenwick::kCmosUpdateMarker || !usMainSigned || !tag;
}

}  // namespace fenwick_tool
