// The running board as the front end reads it through KALO, without the
// library: the flash through its window, the CMOS update markers, and what
// they say about the last update.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/fenwick/capsule_file.h"

namespace fenwick_tool {

struct RunningBoard {
    std::vector<uint8_t> flash;    // 24 MiB as the window reads
    uint8_t updateMarker = 0;      // CMOS 0x6E: 0x5A while an update rewrites the flash
    bool usMainSigned = false;     // FV_US_MAIN's volume signature, written last by an update
    std::optional<TagInfo> tag;    // the running identity tag

    // An update began and did not finish: the marker is still set, the
    // volume unsigned, or the tag gone.
    bool interrupted() const;
};

// nullopt with error when the window cannot be mapped.
std::optional<RunningBoard> readRunningBoard(std::string& error);

uint8_t readCmos(uint8_t index);

}  // namespace fenwick_tool
