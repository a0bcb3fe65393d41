// vboard fault: faults armed in a board's state directory, which the board
// honours whichever process drives it.
//
//   vboard fault DIR power-cut --after-flash-ops N   the power goes after the next N flash
//                                                    erase/program operations (0: before the first)
//   vboard fault DIR clear                           nothing armed
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/firmware/flash_service.h"
#include "sim/state.h"
#include "tools/vboard/commands.h"

namespace vboard {
namespace {

struct FaultArgs {
    std::string dir, afterOps;
};

sim::StateDir boardState(const std::string& dir) {
    namespace fs = std::filesystem;
    if (!fs::is_directory(dir)) throw ToolError(dir + ": no such directory (run vboard init " + dir + ")");
    if (!fs::exists(fs::path(dir) / sim::StateDir::kProfileFile) && !fs::exists(fs::path(dir) / sim::StateDir::kVariablesFile))
        throw ToolError(dir + ": not a board state directory (run vboard init " + dir + ")");
    return sim::StateDir(dir);
}

}  // namespace

void addFaultCommand(CLI::App& app) {
    auto* fault = app.add_subcommand("fault", "arm a fault in a board's state directory");
    fault->require_subcommand(1);
    auto args = std::make_shared<FaultArgs>();
    fault->add_option("DIR", args->dir, "state directory")->required();

    auto* cut = fault->add_subcommand("power-cut", "the power goes after the board's next N flash erase/program operations");
    cut->add_option("--after-flash-ops", args->afterOps, "N (0: before the first)")->required();
    cut->callback([args] {
        uint64_t n = parseNumber(args->afterOps, "--after-flash-ops", 0xFFFFFFFFull);
        auto state = boardState(args->dir);
        sim::writeArmedPowerCut(state, n);
        std::printf("power cut armed in %s after %llu flash operation(s)\n", args->dir.c_str(), (unsigned long long)n);
    });
    auto* clear = fault->add_subcommand("clear", "disarm every fault kept in the directory");
    clear->callback([args] {
        auto state = boardState(args->dir);
        sim::writeArmedPowerCut(state, std::nullopt);
        std::printf("no fault armed in %s\n", args->dir.c_str());
    });
}

}  // namespace vboard
