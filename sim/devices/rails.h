// The board's voltage rails outside the processor's own regulators, as the
// board reports them: the CPU regulator's core and graphics outputs, the
// three trimmed rails of the rail controller, and four two-level rails that
// a PCH pad raises by one step while it drives high (the pad switches a
// feedback resistor). An input pad leaves its rail at the base level.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class VrController;
class RailController;
class PchGpio;

struct RailReading {
    std::string name;
    int32_t millivolts;
};

class BoardRails {
public:
    struct SwitchedRail {
        const char* name;
        uint32_t pad;
        int32_t baseMv;
        int32_t raisedMv;
    };
    static const SwitchedRail kSwitchedRails[4];

    BoardRails(const VrController& vr, const RailController& rails, const PchGpio& gpio)
        : vr_(vr), rails_(rails), gpio_(gpio) {}

    // Every rail, in a fixed order: vcore, vgfx, vccin, vccpll, vdram, then
    // the switched rails.
    std::vector<RailReading> readings() const;
    std::optional<int32_t> millivolts(const std::string& name) const;

private:
    const VrController& vr_;
    const RailController& rails_;
    const PchGpio& gpio_;
};

}  // namespace sim
