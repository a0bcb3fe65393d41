// `fenwick plan`: what an update would erase and program, found by running
// the library's own write phase (updater/write_phase.h) over a copy of the
// running flash with a driver that records instead of sending SMIs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fenwick_tool {

struct RegionPlan {
    std::string name;
    uint32_t erasedBlocks = 0;     // 4 KiB sector erases
    uint64_t programmedBytes = 0;  // bytes sent to page program
    uint32_t programmedPages = 0;  // 256-byte pages touched by those writes
    uint32_t writes = 0;           // write operations (chunks)
};

struct Plan {
    std::vector<RegionPlan> regions;  // flash order; only regions with work
    bool clearNv = false;
    uint32_t erasedBlocks = 0;
    uint64_t programmedBytes = 0;
    uint32_t programmedPages = 0;
    double estimateSeconds = 0;
};

struct PartTimings {
    double sectorEraseMs = 45.0;   // typical 4 KiB sector erase of a 3.3 V SPI NOR part
    double pageProgramUs = 700.0;  // typical 256-byte page program
    std::string source = "typical 3.3 V SPI NOR part";
};

// The part's timings: from the board's profile where the board is reachable
// (in this process, or the profile.json of $VBOARD_STATE), else typical ones.
PartTimings boardPartTimings();

// runningFlash: the 24 MiB read back; image: the capsule's 24 MiB image
// (changed as the update would change it: BSA_ record, SICF store).
Plan makePlan(const uint8_t* runningFlash, uint8_t* image, uint32_t flags, const PartTimings& timings);

}  // namespace fenwick_tool
