// The board-tool exports of our driver library (KALO.dll, libkalo) that the
// front ends use beside the driver functions: the board's identity and its
// exclusive session. They are looked up in the loaded library at run time:
// the deliverables never import them, and a driver library without them
// (the maker's, on a real machine) is told apart from a board that does not
// answer.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace board_link {

// The identity of the board this process's driver library talks to (32
// lowercase hex digits); nothing with `error` when it cannot be had.
std::optional<std::string> Identity(std::string& error);

enum class SessionAnswer { Granted, Busy, Unreachable, Unsupported };

// Asks for the board's exclusive session, waiting up to waitMs for it.
// Busy: `busy` says who holds it and since when.
SessionAnswer BeginSession(const std::string& holder, uint32_t waitMs, std::string& busy);
void EndSession();

// For a host that saw the board stop answering: reaches the board of the
// same state directory anew, whatever power-on runs there now (none is
// started). True when one answers: the host then loads its plug-in anew.
// False with `error` when none answers, or the driver library cannot.
bool ReachBoardAnew(std::string& error);

// Runs a board-tool command line (vboard's words after the program name;
// "." names the board's own directory) in the board process, natively and
// under Wine alike: its exit status and output, or nothing with `error`
// when it could not run there.
std::optional<int> RunBoardTool(const std::vector<std::string>& words, std::string& output, std::string& error);

// "torvik load (pid 4242)".
std::string Holder(const std::string& what);

// The session held for a scope: granted, or why not, in one line.
class Session {
public:
    static constexpr uint32_t kForever = UINT32_MAX;

    // Waits up to waitMs for it (kForever: asks again until it is granted;
    // the board releases a session when its holder ends); 0: refused at
    // once when busy.
    Session(const std::string& what, uint32_t waitMs);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool held() const { return held_; }
    // "the board is busy: fenwick update (pid 4242) since 12:01:07"
    const std::string& refusal() const { return refusal_; }
    bool busy() const { return busy_; }
    // Busy: the holder's description and since when.
    const std::string& holder() const { return holder_; }
    // The driver library has no sessions (not ours): nothing to hold.
    bool unsupported() const { return unsupported_; }

private:
    bool held_ = false, busy_ = false, unsupported_ = false;
    std::string refusal_, holder_;
};

}  // namespace board_link
