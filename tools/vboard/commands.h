// The board tool's subcommands. Each source file registers its commands on
// the application; a command's callback throws ToolError for bad input.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "tools/vboard/numbers.h"

namespace vboard {

void addStateCommands(CLI::App& app);  // init, show, var get/set
void addTraceCommand(CLI::App& app);   // trace
void addFaultCommand(CLI::App& app);   // fault

}  // namespace vboard
