// Basic types of the virtual board.
#pragma once
#include <cstdint>

namespace sim {

using PhysAddr = uint64_t;  // physical address (the board decodes 64 bits)
using IoPort = uint16_t;    // I/O port number

// Physical space below 4 GiB, the limit of the 32-bit SMI records.
constexpr PhysAddr kFourGiB = 0x100000000ull;

}  // namespace sim
