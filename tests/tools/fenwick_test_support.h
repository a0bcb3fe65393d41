// Support for the front end's tests: a board state directory per test made
// with the board tool, capsules signed with the board's key, the native
// fenwick run as a process with the test's environment, and snapshots of a
// state directory to show that nothing changed.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fenwick_test {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// A scratch area: the board (VBOARD_STATE, whose records hold the recovery
// file), the user's state directory (XDG_STATE_HOME) and the key.
class Bench {
public:
    Bench();
    ~Bench();
    std::string board() const { return (root / "board").string(); }
    std::filesystem::path userState() const { return root / "user-state"; }
    // The board's recovery file, among its records (the one identity there).
    std::filesystem::path recoveryFile() const { return recoveryFileOf(board()); }
    static std::filesystem::path recoveryFileOf(const std::string& board);
    std::string key() const { return (root / "key.pem").string(); }

    // vboard-flash capsule make KEY OUT ARGS (cached per argument list).
    std::string capsule(const std::string& args);
    // The native fenwick with VBOARD_STATE and XDG_STATE_HOME set (env
    // extra: more assignments, or "" to leave VBOARD_STATE out).
    Outcome fenwick(const std::string& args, const std::string& env = "") const;
    Outcome tool(const std::string& command) const;  // any shell command
    std::vector<uint8_t> flash() const;           // the board's flash.bin
    void powerOff(const std::string& dir) const;  // vboard stop: a new profile takes effect at the next start

    std::filesystem::path root;

private:
    std::map<std::string, std::string> capsules_;
};

// Every file of a directory tree with its contents (the runs' own stderr
// capture left out), and the names of the files two snapshots disagree on.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& dir);
std::vector<std::string> changedFiles(const Snapshot& before, const Snapshot& after);
std::string readFile(const std::filesystem::path& p);
size_t lines(const std::string& text);

}  // namespace fenwick_test
