// torvik watch: polls the hardware-monitor sensors (or the named ones, the
// measured package power among them) at an interval and shows them as a live
// table, or as one JSON object or CSV row per poll.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace torvik {

struct WatchOptions {
    uint32_t intervalMs = 1000;
    uint32_t count = 0;  // polls; 0 = until interrupted
    bool json = false;
    bool csv = false;
    bool noWait = false;  // Linux builds: only the board's virtual clock moves
    std::vector<std::string> items;
};

// Adds the "watch" subcommand to app, filling options when it is parsed.
CLI::App* AddWatchCommand(CLI::App& app, WatchOptions& options);

// Runs the polls over the registered sensor items; 0, or 1 when no sensor
// matches.
int RunWatch(const WatchOptions& options);

}  // namespace torvik
