// vboard: inspect and change a virtual board's state directory and traces.
//
//   vboard init DIR [--profile FILE]
//   vboard run DIR [--detach]    vboard stop DIR    vboard status DIR
//   vboard show DIR
//   vboard var get DIR NAME GUID OFFSET SIZE
//   vboard var set DIR NAME GUID OFFSET SIZE VALUE
//   vboard trace FILE [--kind K]... [--port P] [--from MS] [--to MS]
//   vboard reboot DIR / vboard power-cycle DIR
//   vboard fault DIR power-cut --after-flash-ops N | vboard fault DIR clear
//   vboard key|flash|capsule ...   (tools/vboard/flash_commands.h)
//
// Errors are one line on stderr, with exit status 1 (bad input or state) or
// 2 (bad command line). A command on the board of a running board process
// runs there (tools/vboard/board_access.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/state.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/commands.h"
#if VBOARD_FLASH_COMMANDS
#include "tools/vboard/flash_commands.h"
#endif

namespace vboard {

int runCommandLine(const std::vector<std::string>& args) {
#if VBOARD_FLASH_COMMANDS
    int flashExit = 0;
    if (runFlashCommand(args, flashExit)) return flashExit;
#endif
    std::vector<std::string> words{"vboard"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    CLI::App app{"vboard: the virtual board's state, variables and traces"};
    app.require_subcommand(1);
    addStateCommands(app);
    addTraceCommand(app);
    addBoardCommands(app);
    addBootCommands(app);
    addFaultCommand(app);
    if (args.size() > 0 && !args[0].empty() && args[0][0] != '-') {
        std::string known;
        bool found = false;
        for (const CLI::App* sub : app.get_subcommands({})) {
            found = found || sub->get_name() == args[0];
            known += (known.empty() ? "" : ", ") + sub->get_name();
        }
        if (!found) {
            std::fprintf(stderr, "vboard: unknown command '%s' (%s)\n", args[0].c_str(), known.c_str());
            return 2;
        }
    }
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return 2;
    } catch (const vboard::ToolError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return 1;
    } catch (const sim::StateError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace vboard

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto code = vboard::runInBoardProcess(args)) return *code;
    return vboard::runCommandLine(args);
}
