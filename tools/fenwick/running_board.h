// The running board as the front end reads it through KALO, without the
// library: the flash through its window, the CMOS update markers, and what
// they say about the last update.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "interfaces/kalo.h"
#include "updater/flash_layout.h"
#include "tools/fenwick/capsule_file.h"

namespace fenwick_tool {

// The flash window, mapped for as long as this lives. Reading the flash
// through the window is what the library itself does; a mapping costs no
// copy of the 24 MiB.
class FlashWindow {
public:
    FlashWindow() = default;
    FlashWindow(KaloHandle handle, const uint8_t* bytes) : handle_(handle), bytes_(bytes) {}
    FlashWindow(FlashWindow&& o) noexcept : handle_(o.handle_), bytes_(o.bytes_) { o.bytes_ = nullptr; }
    FlashWindow& operator=(FlashWindow&& o) noexcept;
    FlashWindow(const FlashWindow&) = delete;
    FlashWindow& operator=(const FlashWindow&) = delete;
    ~FlashWindow() { close(); }

    const uint8_t* bytes() const { return bytes_; }

private:
    void close();
    KaloHandle handle_ = 0;
    const uint8_t* bytes_ = nullptr;
};

struct RunningBoard {
    FlashWindow window;
    uint8_t updateMarker = 0;      // CMOS 0x6E: 0x5A while an update rewrites the flash
    bool usMainSigned = false;     // FV_US_MAIN's volume signature, written last by an update
    std::optional<TagInfo> tag;    // the running identity tag

    // The 24 MiB as the window reads them, live.
    std::span<const uint8_t> flash() const { return {window.bytes(), fenwick::kImageSize}; }

    // An update began and did not finish: the marker is still set, the
    // volume unsigned, or the tag gone.
    bool interrupted() const;
};

// nullopt with error when the window cannot be mapped.
std::optional<RunningBoard> readRunningBoard(std::string& error);

uint8_t readCmos(uint8_t index);

}  // namespace fenwick_tool
