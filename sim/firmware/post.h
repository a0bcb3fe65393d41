// The firmware's power-on self test: after a reset it programs the hardware
// from the stored settings (sim/firmware/setup_fields.h, docs/boot.md) in
// steps, each announced on the POST code port 0x80 and taking its time on
// the board's clock. A stored value the hardware would refuse is not
// applied; POST records it, as boards report a failed overclock.
//
// Fast Boot (Setup offset 2) shortens POST after a reset; after the power
// was removed (a power cycle, a cold start) "Boot mode afer G3" (Setup
// offset 0xD17) chooses. OsIndications bit 0 stops the boot in the
// firmware's setup; POST clears the bit, as UEFI firmware does.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class Board;

enum class ResetCause { PowerOn, Reboot, PowerCycle, Watchdog };
const char* resetCauseName(ResetCause cause);

// What a boot did: kept in the state directory (boot.json), so the board
// tool reports the last one.
struct BootRecord {
    ResetCause cause = ResetCause::PowerOn;
    uint64_t startMs = 0;  // board clock at the reset
    uint64_t endMs = 0;    // when POST handed over (or stopped in setup)
    bool fastBoot = false;
    bool stoppedInSetup = false;
    std::vector<uint8_t> postCodes;
    std::vector<std::string> applied;  // "what: value"
    std::vector<std::string> refused;  // "what: value: why"

    nlohmann::json toJson() const;
    // nullopt for anything that is not a boot record.
    static std::optional<BootRecord> fromJson(const nlohmann::json& j);
};

struct PostStep {
    uint8_t code;
    const char* name;
    uint32_t fullMs;  // time the step takes on a full boot
    uint32_t fastMs;  // on a fast boot; 0: skipped
};
// In order; the setup step runs only when requested, and then ends POST.
inline constexpr PostStep kPostSteps[] = {
    {0x10, "processor and clocks", 300, 300},
    {0x2B, "memory", 3000, 200},
    {0x60, "processor ratios and voltages", 200, 200},
    {0x61, "power management", 100, 100},
    {0x70, "voltage regulator and board rails", 100, 100},
    {0x90, "Super I/O: fans and LEDs", 200, 200},
    {0x92, "PCI enumeration", 1500, 0},
    {0x99, "USB", 1200, 0},
    {0x9A, "console and setup hot key", 1000, 0},
    {0xA0, "firmware setup", 0, 0},
    {0xAD, "ready to boot", 400, 200},
};
inline constexpr uint8_t kPostCodeSetup = 0xA0;

// Runs POST on a board whose volatile state was just reset.
BootRecord runPost(Board& board, ResetCause cause);

}  // namespace sim
