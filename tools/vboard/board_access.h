// How the board tool's commands reach the board of a state directory while
// its board process may be running.
//
// A command that reads or changes DIR's board (show, var, flash read/write/
// show, key init, and any command named in kRoutedCommands) never works on
// DIR's files behind a running board: the tool sends the command line to the
// board process, which runs the same command on its live board and hands
// back its output and exit status. With no board running, the command runs
// here on DIR's files, holding DIR's lock so that no board process starts
// meanwhile.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Board;
}
namespace CLI {
class App;
}

namespace vboard {

// The live board of dir when this code runs inside dir's board process (a
// routed command), else null.
sim::Board* liveBoard(const std::string& dir);

// Holds DIR's lock (no board process starts while it is held) unless this
// runs inside DIR's board process, which holds it already.
class DirLock {
public:
    explicit DirLock(const std::string& dir);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    int fd_ = -1;
};

// The board of dir: the live one, or one built from dir's files (with dir's
// lock held for the command's life).
class BoardRef {
public:
    explicit BoardRef(const std::string& dir);
    ~BoardRef();
    sim::Board& operator*() { return *board_; }
    sim::Board* operator->() { return board_; }

private:
    std::unique_ptr<DirLock> lock_;
    std::unique_ptr<sim::Board> own_;
    sim::Board* board_;
};

// The board's state directory given as --state DIR (anywhere on the line)
// or VBOARD_STATE, put where the commands take it: the first argument after
// the command's words, unless the line gives it there already. Nothing,
// with `error`, when a command needs a directory and none is given.
std::optional<std::vector<std::string>> withBoardDir(std::vector<std::string> args, std::string& error);

// "PROGRAM: message" on stderr, red on a terminal; returns exitCode.
int reportError(const std::string& message, int exitCode, const char* program = "vboard");
// Parses args (after the program name) with app and runs its callbacks:
// help and version on stdout (exit 0), a bad command line exit 2, a
// ToolError or a state directory that cannot be used exit 1.
int runApp(CLI::App& app, const std::vector<std::string>& args, const char* program);

// args: the command line after the program name. When it names a routed
// command and DIR's board runs, runs it there, prints its output and returns
// its exit status; nullopt when the command is to run here.
std::optional<int> runInBoardProcess(const std::vector<std::string>& args);

// Inside the board process: runs one routed command line on the live board,
// its stdout and stderr captured. run is the tool's own dispatcher.
struct CapturedRun {
    int exitStatus = 0;
    std::string out, err;
};
CapturedRun runOnLiveBoard(sim::Board& board, const std::string& dir, const std::string& cwd,
                           const std::vector<std::string>& args, int (*run)(const std::vector<std::string>&));

}  // namespace vboard
