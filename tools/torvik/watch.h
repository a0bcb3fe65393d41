// torvik watch: polls the sensors (the items with limits, or the items
// named, the measured package power among them) at an interval. On a
// terminal a redrawn table with the minimum and maximum since the start, an
// ALARM mark for readings outside their limits and a sparkline of the last
// readings; piped, one line per poll with the wall-clock time; or one JSON
// object or CSV row per poll.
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

// Runs the polls over the registered items; 0, or 1 with `error` set when no
// item matches.
int RunWatch(const WatchOptions& options, std::string& error);

}  // namespace torvik
