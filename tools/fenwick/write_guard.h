// Holds off the ways a user or the system stops a program (Ctrl-C, Ctrl-\,
// Ctrl-Z, hang-up, terminate; on Windows Ctrl-C, Ctrl-Break and closing the
// console) while the flash is being written: an update cut short leaves a
// board that may not start. What arrived meanwhile is reported afterwards.
// A power cut still ends the write; the board models that.
#pragma once

namespace fenwick_tool {

class WriteGuard {
public:
    WriteGuard();
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    // Whether a stop request arrived while the guard was held.
    static bool interrupted();
};

}  // namespace fenwick_tool
