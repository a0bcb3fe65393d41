// Internal to libkalo / KALO.dll: the process's board for the C entry points.
#pragma once

namespace sim {

class Board;

// The process's board, or null (after one message on stderr) when its
// profile or state cannot be loaded.
Board* processBoardOrNull();

// Serialises the C entry points and, in the Windows builds, the thread that
// runs the firmware's timers in real time. Recursive.
class BoardLock {
public:
    BoardLock();
    ~BoardLock();
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;
};

}  // namespace sim
