// vboard-flash: the board tool's flash, capsule and key subcommands on
// their own (the same code `vboard` runs for them).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/vboard/board_access.h"
#include "tools/vboard/flash_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto routed = vboard::runInBoardProcess(args)) return *routed;
    int code = 2;
    if (!vboard::runFlashCommand(args, code)) {
        std::fprintf(stderr, "usage: vboard-flash key|flash|capsule ... (see tools/vboard/flash_commands.h)\n");
        return 2;
    }
    return code;
}
