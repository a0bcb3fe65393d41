// Internal to libkalo / KALO.dll: the process's board for the C entry points.
#pragma once

namespace sim {

class Driver;

// The process's board (in this process, or the board process of its state
// directory), or null, after one message on stderr, when it cannot be
// reached: its profile or state cannot be loaded, its board process did not
// start, refused this process or is gone.
Driver* processDriverOrNull();

// Disconnects from the board process (KALO.dll being unloaded).
void closeProcessBoard();

// Serialises the C entry points. Recursive.
class BoardLock {
public:
    BoardLock();
    ~BoardLock();
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;
};

}  // namespace sim
