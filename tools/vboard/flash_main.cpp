// vboard-flash: the board tool's key, flash and capsule commands under their
// old name, for scripts that call it (`vboard key|flash|capsule` are the
// same commands, with the same code and messages).
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/common/cli_style.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/flash_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    std::optional<std::vector<std::string>> line = vboard::withBoardDir(args, error);
    if (!line) return vboard::reportError(error, 2, "vboard-flash");
    if (auto routed = vboard::runInBoardProcess(*line)) return *routed;
    CLI::App app{"vboard-flash: vboard's key, flash and capsule commands under their old name", "vboard-flash"};
    app.require_subcommand(1);
    vboard::addFlashCommands(app);
    cli_style::AddVersionEverywhere(app, vboard::kVboardVersion);
    return vboard::runApp(app, *line, "vboard-flash");
}
