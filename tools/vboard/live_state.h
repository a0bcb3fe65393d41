// What a running board holds that differs from its reset state: the
// processor's ratio and power-limit registers, its overclocking settings,
// the Super I/O's registers (fan control, GPIO), the regulator controllers
// on the SMBus and the PCH pads. Readings that move with time are not state.
#pragma once
#include <string>
#include <vector>

namespace sim {
class Board;
}

namespace vboard {

// One line per register or setting that differs: what, reset value, value now.
std::vector<std::string> liveDifferences(sim::Board& live);

}  // namespace vboard
