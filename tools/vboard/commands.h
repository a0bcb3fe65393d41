// The board tool's subcommands. Each source file registers its commands on
// the application; a command's callback throws ToolError for bad input.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {
struct BootRecord;
}

namespace vboard {

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decimal or 0x-prefixed hexadecimal, at most max; throws ToolError naming
// what.
uint64_t parseNumber(const std::string& text, const char* what, uint64_t max = UINT64_MAX);

void addStateCommands(CLI::App& app);  // init, show, var get/set
void addTraceCommand(CLI::App& app);   // trace
void addBootCommands(CLI::App& app);   // reboot, power-cycle
void addBoardCommands(CLI::App& app);  // run, stop, status

// The profile of an initialised state directory (its profile.json over the
// default); ToolError when dir is not one.
nlohmann::json stateProfile(const std::string& dir);
// A boot's report, as `vboard reboot` prints it; the last boot of dir's
// board (the live board's, or the one its files record), as `vboard show`
// prints it.
std::vector<std::string> describeBoot(const sim::BootRecord& record);
std::vector<std::string> describeLastBoot(const std::string& dir);

// Runs one command line (the arguments after the program name) in this
// process; returns the exit status.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace vboard
