// vboard reboot / power-cycle: boot a board (docs/boot.md), and the report
// of a boot that `vboard show` prints too.
#include <cstdio>
#include <memory>
#include <string>

#include "sim/board.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/commands.h"

namespace vboard {

// Boots a board and turns boot records into report lines or JSON. A record comes from the board
// just booted, from the live board when the code runs inside its process, or else from the record
// file in the state directory. The text paths meet in describeBoot, so a fresh boot and a
// remembered one read alike. A board without a record gives an empty list or a JSON null.
std::vector<std::string> describeBoot(const sim::BootRecord& r) {
    std::string codes;
    char buf[8];
    for (uint8_t c : r.postCodes) {
        // Only the codes after the first get a leading space, so 0x01 and 0xA0 become "01 A0".
        std::snprintf(buf, sizeof buf, "%s%02X", codes.empty() ? "" : " ", c);
        codes += buf;
    }
    char head[160];
    // The duration is the difference of the two times: 1000 to 3500 ms prints as 2.5 s.
    std::snprintf(head, sizeof head, "last boot  %s at %llu ms: %s POST in %.1f s, codes %s", sim::resetCauseName(r.cause),
                  (unsigned long long)r.startMs, r.fastBoot ? "fast" : "full", double(r.endMs - r.startMs) / 1000.0,
                  codes.c_str());
    std::vector<std::string> lines{head};
    if (r.stoppedInSetup) lines.push_back("           stopped in firmware setup (OsIndications bit 0)");
    for (const std::string& a : r.applied) lines.push_back("  applied  " + a);
    for (const std::string& f : r.refused) lines.push_back("  refused  " + f + " (not applied)");
    if (r.refused.empty()) lines.push_back("  refused  nothing");
    return lines;
}

nlohmann::json lastBootJson(const std::string& dir) {
    if (const sim::Board* live = liveBoard(dir)) return live->lastBoot() ? live->lastBoot()->toJson() : nlohmann::json();
    auto text = sim::StateDir(dir).read(sim::Board::kBootRecordFile);
    if (!text) return nullptr;
    // With exceptions turned off, malformed text parses to a discarded value instead of throwing,
    // and a record that fromJson rejects ends as null.
    if (std::optional<sim::BootRecord> r = sim::BootRecord::fromJson(nlohmann::json::parse(*text, nullptr, false)))
        return r->toJson();
    return nullptr;
}

std::vector<std::string> describeLastBoot(const std::string& dir) {
    if (const sim::Board* live = liveBoard(dir))
        return live->lastBoot() ? describeBoot(*live->lastBoot()) : std::vector<std::string>{};
    sim::StateDir state(dir);
    auto text = state.read(sim::Board::kBootRecordFile);
    if (!text) return {};
    if (std::optional<sim::BootRecord> r = sim::BootRecord::fromJson(nlohmann::json::parse(*text, nullptr, false)))
        return describeBoot(*r);
    // Unlike lastBootJson, this tells a rejected record apart from a missing one.
    return {"last boot  (unreadable record in " + state.describe(sim::Board::kBootRecordFile) + ")"};
}

namespace {

// On the running board when there is one (the command runs inside its
// process); else on DIR's files, whose non-volatile part the boot changes
// (OsIndications, the fans' detect bytes, the boot record).
void boot(const std::string& dir, bool powerCycle) {
    // Called only for its check, ahead of BoardRef, so that a wrong directory is refused before a
    // board is built from it.
    stateProfile(dir);  // a board state directory, or ToolError
    BoardRef board(dir);
    const sim::BootRecord& r = powerCycle ? board->powerCycle() : board->reboot();
    for (const std::string& line : describeBoot(r)) std::printf("%s\n", line.c_str());
}

}  // namespace

void addBootCommands(CLI::App& app) {
    // Both subcommands fill the same string; their callbacks differ only in the powerCycle flag.
    auto dir = std::make_shared<std::string>();
    auto* reboot = app.add_subcommand("reboot", "warm reset: devices to reset values, then POST applies the stored settings");
    reboot->add_option("DIR", *dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    reboot->callback([dir] { boot(*dir, false); });
    auto* cycle = app.add_subcommand("power-cycle", "power removed and restored (CMOS keeps its battery), then POST");
    cycle->add_option("DIR", *dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    cycle->callback([dir] { boot(*dir, true); });
}

}  // namespace vboard
