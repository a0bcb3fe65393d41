// vboard fault: faults armed in a board's state directory, which the board
// honours whichever process drives it.
//
//   vboard fault DIR power-cut --after-flash-ops N   the power goes after the next N flash
//                                                    erase/program operations (0: before the first)
//   vboard fault DIR power-cut --after-port-writes N [--port P]
//                                                    the running board's power goes at the write
//                                                    after the next N writes to port P (any port)
//   vboard fault DIR flash-program --at OFFSET --times N   the 4 KiB sector holding OFFSET
//   vboard fault DIR flash-erase --at OFFSET --times N     fails its next N programs (erases),
//                                                          then works
//   vboard fault DIR fan-stall FAN [--off]          the fan's rotor stalls: its tachometer gives no
//                                                    pulses (0 RPM) until --off or clear
//   vboard fault DIR clear                           nothing armed
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/devices/superio.h"
#include "sim/firmware/flash_service.h"
#include "sim/state.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/commands.h"

namespace vboard {
namespace {

struct FaultArgs {
    std::string dir, afterOps, afterWrites, port, at, times, fan;
    bool off = false;
    bool json = false;
};

// The fans stalled in dir, kept in its state and, when dir's board runs
// (this command then runs inside its process), on its live Super I/O.
void setStalledFans(const std::string& dir, sim::StateDir& state, const std::vector<std::string>& fans) {
    sim::Board::writeStalledFans(state, fans);
    if (sim::Board* live = liveBoard(dir))
        for (const char* key : {"cpuFan", "chassisFan1", "chassisFan2", "chassisFan3", "pump"})
            live->superio().stallFan(*sim::SuperIo::fanOfKey(key),
                                     std::find(fans.begin(), fans.end(), key) != fans.end());
}

sim::StateDir boardState(const std::string& dir) {
    namespace fs = std::filesystem;
    if (!fs::is_directory(dir)) throw ToolError(dir + ": no such directory (run vboard init " + dir + ")");
    if (!fs::exists(fs::path(dir) / sim::StateDir::kProfileFile) && !fs::exists(fs::path(dir) / sim::StateDir::kVariablesFile))
        throw ToolError(dir + ": not a board state directory (run vboard init " + dir + ")");
    return sim::StateDir(dir);
}

// What a fault command did: a line, or under --json an object.
void said(const FaultArgs& a, const nlohmann::json& what, const std::string& line) {
    if (!a.json) {
        std::printf("%s\n", line.c_str());
        return;
    }
    nlohmann::json j = what;
    j["dir"] = a.dir;
    j["stalledFans"] = sim::Board::readStalledFans(boardState(a.dir));
    std::printf("%s\n", j.dump(2).c_str());
}

}  // namespace

void addFaultCommand(CLI::App& app) {
    auto* fault = app.add_subcommand("fault", "arm a fault in a board's state directory");
    fault->require_subcommand(1);
    fault->fallthrough();  // --json after the fault's own words too
    auto args = std::make_shared<FaultArgs>();
    fault->add_option("DIR", args->dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    fault->add_flag("--json", args->json, "what was armed, as a JSON object");

    auto* cut = fault->add_subcommand("power-cut", "the power goes after the board's next N flash erase/program "
                                                   "operations, or at a port write of the running board");
    auto* flashOps = cut->add_option("--after-flash-ops", args->afterOps, "N (0: before the first)");
    auto* portWrites = cut->add_option("--after-port-writes", args->afterWrites,
                                       "N: the running board's power goes at the write after the next N (0: the next)");
    cut->add_option("--port", args->port, "P: count the writes to this I/O port only (0xB2: SMIs)")->needs(portWrites);
    flashOps->excludes(portWrites);
    cut->callback([args] {
        if (args->afterOps.empty() && args->afterWrites.empty())
            throw ToolError("power-cut: --after-flash-ops is required (or --after-port-writes N, a power cut at a port write)");
        if (!args->afterWrites.empty()) {
            const uint64_t n = parseNumber(args->afterWrites, "--after-port-writes", 0xFFFFFFFFull);
            std::optional<uint16_t> port;
            if (!args->port.empty()) port = uint16_t(parseNumber(args->port, "--port", 0xFFFF));
            boardState(args->dir);
            // The board process's own live board: the cut is the machine's, gone with its power.
            sim::Board* live = liveBoard(args->dir);
            if (!live)
                throw ToolError("no board of " + args->dir + " runs: a power cut at a port write is armed in the "
                                "running board (vboard run " + args->dir + " --detach starts it)");
            live->faults().cutPowerAtPortWrite(n, port);
            char at[16] = "any port";
            if (port) std::snprintf(at, sizeof at, "port 0x%X", unsigned(*port));
            said(*args,
                 {{"fault", "power-cut"}, {"afterPortWrites", n},
                  {"port", port ? nlohmann::json(*port) : nlohmann::json(nullptr)}},
                 "power cut armed in " + args->dir + " at the write after " + std::to_string(n) + " write(s) to " + at);
            return;
        }
        uint64_t n = parseNumber(args->afterOps, "--after-flash-ops", 0xFFFFFFFFull);
        auto state = boardState(args->dir);
        sim::writeArmedPowerCut(state, n);
        said(*args, {{"fault", "power-cut"}, {"afterFlashOps", n}},
             "power cut armed in " + args->dir + " after " + std::to_string(n) + " flash operation(s)");
    });
    auto* stall = fault->add_subcommand(
        "fan-stall", "a fan's rotor stalls: its tachometer gives no pulses (0 RPM) until --off or clear");
    stall->add_option("FAN", args->fan, "cpuFan, chassisFan1, chassisFan2, chassisFan3 or pump")->required();
    stall->add_flag("--off", args->off, "the fan turns again");
    stall->callback([args] {
        if (!sim::SuperIo::fanOfKey(args->fan))
            throw ToolError("no fan \"" + args->fan + "\" (cpuFan, chassisFan1, chassisFan2, chassisFan3, pump)");
        auto state = boardState(args->dir);
        std::vector<std::string> fans = sim::Board::readStalledFans(state);
        fans.erase(std::remove(fans.begin(), fans.end(), args->fan), fans.end());
        if (!args->off) fans.push_back(args->fan);
        setStalledFans(args->dir, state, fans);
        said(*args, {{"fault", "fan-stall"}, {"fan", args->fan}, {"stalled", !args->off}},
             args->fan + " of " + args->dir + (args->off ? " turns again" : " stalled: its tachometer reads 0 RPM"));
    });
    for (bool program : {true, false}) {
        auto* sector = fault->add_subcommand(program ? "flash-program" : "flash-erase",
                                             program ? "the flash sector at OFFSET fails its next N programs, then works"
                                                     : "the flash sector at OFFSET fails its next N erases, then works");
        sector->add_option("--at", args->at, "flash offset (its 4 KiB sector fails)")->required();
        sector->add_option("--times", args->times, "N (1 or more)")->required();
        sector->callback([args, program] {
            const uint32_t at = uint32_t(parseNumber(args->at, "--at", sim::SpiFlash::kSize - 1)) &
                                ~(sim::SpiFlash::kSectorSize - 1);
            const uint64_t times = parseNumber(args->times, "--times", INT32_MAX);
            if (times == 0) throw ToolError("--times 0 arms nothing (expected 1 or more)");
            auto state = boardState(args->dir);
            sim::ArmedFaults faults = sim::readArmedFaults(state);
            (program ? faults.programFails : faults.eraseFails)[at] = int(times);
            sim::writeArmedFaults(state, faults);
            char line[160];
            std::snprintf(line, sizeof line, "flash sector 0x%07X of %s fails its next %llu %s", at, args->dir.c_str(),
                          (unsigned long long)times, program ? "program(s)" : "erase(s)");
            said(*args, {{"fault", program ? "flash-program" : "flash-erase"}, {"at", at}, {"times", times}}, line);
        });
    }
    auto* clear = fault->add_subcommand("clear", "disarm every fault kept in the directory or armed in its running board");
    clear->callback([args] {
        auto state = boardState(args->dir);
        sim::writeArmedPowerCut(state, std::nullopt);
        setStalledFans(args->dir, state, {});
        if (sim::Board* live = liveBoard(args->dir)) live->faults().clear();
        said(*args, {{"fault", "clear"}}, "no fault armed in " + args->dir);
    });
}

}  // namespace vboard
