// The board tool's subcommands. Each source file registers its commands on
// the application; a command's callback throws ToolError for bad input.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vboard/numbers.h"

namespace vboard {

void addStateCommands(CLI::App& app);  // init, show, var get/set
void addTraceCommand(CLI::App& app);   // trace
void addFaultCommand(CLI::App& app);   // fault
void addBoardCommands(CLI::App& app);  // run, stop, status

// Runs one command line (the arguments after the program name) in this
// process; returns the exit status.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace vboard
