// Internal to libkalo / KALO.dll: the process's board for the C entry points.
#pragma once
#include <string>
#include <vector>

namespace sim {

class Driver;

// The process's board (in this process, or the board process of its state
// directory), or null, after one message on stderr, when it cannot be
// reached: its profile or state cannot be loaded, its board process did not
// start, refused this process or is gone.
Driver* processDriverOrNull();

// Disconnects from the board process (KALO.dll being unloaded).
void closeProcessBoard();

// Drops the connection to the board process and reaches the board of the
// state directory anew, starting none, whatever power-on it is now
// (VboardBoardAnew). False with error when none answers; the process's
// board then stays unreachable until the next try.
bool reachProcessBoardAnew(std::string& error);

// Runs a board-tool command line in the board process, in its state
// directory (VboardBoardTool): its exit status and output; -1 with the
// reason in output when there is no board process to run it.
int runProcessBoardTool(const std::vector<std::string>& words, std::string& output);

// Serialises the C entry points. Recursive.
class BoardLock {
public:
    BoardLock();
    ~BoardLock();
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;
};

}  // namespace sim
