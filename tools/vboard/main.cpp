// vboard: inspect and change a virtual board's state directory and traces.
//
//   vboard init DIR [--profile FILE]
//   vboard show DIR
//   vboard var get DIR NAME GUID OFFSET SIZE
//   vboard var set DIR NAME GUID OFFSET SIZE VALUE
//   vboard trace FILE [--kind K]... [--port P] [--from MS] [--to MS]
//   vboard fault DIR power-cut --after-flash-ops N | vboard fault DIR clear
//   vboard key|flash|capsule ...   (tools/vboard/flash_commands.h)
//
// Errors are one line on stderr, with exit status 1 (bad input or state) or
// 2 (bad command line).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/state.h"
#include "tools/vboard/commands.h"
#if VBOARD_FLASH_COMMANDS
#include "tools/vboard/flash_commands.h"
#endif

int main(int argc, char** argv) {
#if VBOARD_FLASH_COMMANDS
    int flashExit = 0;
    if (vboard::runFlashCommand(std::vector<std::string>(argv + 1, argv + argc), flashExit)) return flashExit;
#endif
    CLI::App app{"vboard: the virtual board's state, variables and traces"};
    app.require_subcommand(1);
    vboard::addStateCommands(app);
    vboard::addTraceCommand(app);
    vboard::addFaultCommand(app);
    try {
        app.parse(argc, argv);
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
