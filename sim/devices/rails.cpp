/*
 * Gathers the board's rail voltages into one named list, worked out afresh on each call from the
 * regulator, rail controller and pad state, so no reading is cached here.
 */
#include "sim/devices/rails.h"

#include "sim/devices/pch_gpio.h"
#include "sim/devices/rail_controller.h"
#include "sim/devices/vr_controller.h"

namespace sim {

// Pad 0x08110015 is group 17, pad 21; the other three are in group 0.
const BoardRails::SwitchedRail BoardRails::kSwitchedRails[4] = {
    {"cpu_1v8_small", 0x08000014, 1800, 1900},
    {"pch_core", 0x08000013, 820, 920},
    {"pch_1v05_primary", 0x08000015, 1050, 1150},
    {"pch_1v8_primary", 0x08110015, 1800, 1900},
};

std::vector<RailReading> BoardRails::readings() const {
    std::vector<RailReading> out{
        {"vcore", vr_.coreMillivolts()},
        {"vgfx", vr_.graphicsMillivolts()},
        {"vccin", rails_.millivolts(RailController::kCpuInput)},
        {"vccpll", rails_.millivolts(RailController::kPllTermination)},
        {"vdram", rails_.millivolts(RailController::kDram)},
    };
    for (const SwitchedRail& r : kSwitchedRails)
        out.push_back({r.name, gpio_.drivesHigh(r.pad) ? r.raisedMv : r.baseMv});
    return out;
}

std::optional<int32_t> BoardRails::millivolts(const std::string& name) const {
    // Even a single lookup builds the full list; the name must match exactly, including case.
    for (const RailReading& r : readings())
        if (r.name == name) return r.millivolts;
    return std::nullopt;
}

}  // namespace sim
