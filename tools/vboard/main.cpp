// vboard: inspect and change a virtual board's state directory and traces.
//
//   vboard init DIR [--profile FILE]
//   vboard run DIR [--detach] [--virtual-clock]    vboard stop DIR    vboard status DIR
//   vboard show DIR
//   vboard var get DIR NAME GUID OFFSET SIZE
//   vboard var set DIR NAME GUID OFFSET SIZE VALUE
//   vboard trace FILE [--kind K]... [--port P] [--from MS] [--to MS]
//   vboard reboot DIR / vboard power-cycle DIR
//   vboard fault DIR power-cut --after-flash-ops N | vboard fault DIR clear
//   vboard key|flash|capsule ...   (tools/vboard/flash_commands.h)
//   vboard fault DIR fan-stall FAN [--off]
//
// A command on a board takes DIR, or --state DIR, or VBOARD_STATE; show,
// status, trace and fault take --json. Errors are one line on stderr, with
// exit status 1 (bad input or state) or 2 (bad command line). A command on
// the board of a running board process runs there
// (tools/vboard/board_access.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/state.h"
#include "tools/common/cli_style.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/commands.h"
#include "tools/vboard/flash_commands.h"

namespace vboard {

namespace {

// The program's commands on app (the key, flash and capsule ones too).
void addCommands(CLI::App& app) {
    addStateCommands(app);
    addTraceCommand(app);
    addBoardCommands(app);
    addBootCommands(app);
    addFaultCommand(app);
#if VBOARD_FLASH_COMMANDS
    addFlashCommands(app);
#endif
}

void describeApp(CLI::App& app) {
    app.require_subcommand(1);
    app.add_option("--state")
        ->description("the board's state directory instead of DIR (else VBOARD_STATE)")
        ->type_name("DIR");  // taken out before parsing: withBoardDir puts it where DIR goes
    app.footer("A command on a board takes its state directory as DIR, or --state DIR, or VBOARD_STATE. "
               "Errors in red on a terminal, never with NO_COLOR.");
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args) {
    CLI::App app{"vboard: the virtual board's state directories, board process, faults, traces, keys, flash and "
                 "capsules",
                 "vboard"};
    describeApp(app);
    addCommands(app);
    cli_style::AddVersionEverywhere(app, kVboardVersion);
    return runApp(app, args, "vboard");
}

std::string bashCompletion() {
    CLI::App app{"vboard", "vboard"};
    describeApp(app);
    addCommands(app);
    cli_style::AddVersionEverywhere(app, kVboardVersion);
    return cli_style::BashCompletion(app, {{"vboard", "vboard-flash"}, {}});
}

}  // namespace vboard

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args)
        if (a == "--bash-completion") return std::printf("%s", vboard::bashCompletion().c_str()) < 0;
    std::string error;
    std::optional<std::vector<std::string>> line = vboard::withBoardDir(args, error);
    if (!line) return vboard::reportError(error, 2);
    if (auto code = vboard::runInBoardProcess(*line)) return *code;
    return vboard::runCommandLine(*line);
}
