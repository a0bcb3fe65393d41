// The board tool's subcommands. Each source file registers its commands on
// the application; a command's callback throws ToolError for bad input.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/vboard/numbers.h"

namespace sim {
struct BootRecord;
}

namespace vboard {

void addStateCommands(CLI::App& app);  // init, show, var get/set
void addTraceCommand(CLI::App& app);   // trace
void addFaultCommand(CLI::App& app);   // fault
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
nlohmann::json lastBootJson(const std::string& dir);  // the record as boot.json keeps it; null: none

// Runs one command line (the arguments after the program name) in this
// process; returns the exit status.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace vboard
