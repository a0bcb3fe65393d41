// vboard run / stop / status: the board process of a state directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/protocol.h"
#include "sim/server/board_server.h"
#include "tools/vboard/board_access.h"
#include "tools/vboard/commands.h"

namespace vboard {

namespace fs = std::filesystem;

namespace {

// Starts, stops and reports on the process that serves a directory's board. A start makes the path
// absolute, forks when detaching, builds a BoardServer and stays in its run(). The detached child
// reports the outcome to its parent over a pipe, whose write end passes from detach() through
// run() to tellStarter(). Stop and status reach that process as clients, and both take a board
// that is simply not running as a normal answer, not an error. Stop then waits on the directory's
// lock file, while status falls back on the endpoint file for what a stopped board left behind.
struct RunArgs {
    std::string dir, startId, trace;
    uint64_t requestedAt = 0;
    bool detach = false;
    bool virtualClock = false;
};

// The detached board: its own session, no terminal, its messages in
// DIR/board.log, no descriptor of whoever started it. The starter waits
// (within its client's bound) until the board serves or says why it could
// not start, which it repeats on its stderr: the client that started it
// reads that when DIR cannot hold the reason (a full disk).
constexpr uint32_t kStarterWaitMs = 4500;

// Returns only in the child, with the pipe end on which the outcome must be reported. The parent
// leaves through _exit, so no destructor or exit handler of the command runs in it; its status is
// 0 for "ok" or when the wait runs out, and 1 for any other report or none.
int detach(const std::string& dir) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw ToolError("cannot start the board process");
    pid_t pid = ::fork();
    if (pid < 0) throw ToolError("cannot start the board process");
    if (pid > 0) {
        ::close(ready[1]);
        std::string said;
        const uint64_t deadline = sim::hostos::monotonicMs() + kStarterWaitMs;
        // Gathers the report until end of file, since one read may return only part of it. That
        // end comes only when each copy of the write end is closed, which is why the parent gave
        // up its own first. The deadline is fixed beforehand, so a poll gets just what remains:
        // 1500 ms into the wait, at most 3000 ms more.
        for (;;) {
            const uint64_t now = sim::hostos::monotonicMs();
            pollfd p{ready[0], POLLIN, 0};
            if (now >= deadline || ::poll(&p, 1, int(deadline - now)) <= 0) ::_exit(0);  // still starting
            char buf[512];
            const ssize_t n = ::read(ready[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, size_t(n));
        }
        if (said == "ok") ::_exit(0);
        std::fprintf(stderr, "vboard: %s\n", said.empty() ? "the board process ended before it powered on" : said.c_str());
        ::_exit(1);
    }
    ::close(ready[0]);
    ::setsid();
    std::error_code ec;
    fs::create_directories(dir, ec);
    int null = ::open("/dev/null", O_RDWR);
    // Nothing is created in a directory the board will refuse.
    int log = -1;
    // An exception here leaves log at -1, and stdout and stderr then go to /dev/null.
    try {
        sim::BoardServer::checkDirectory(dir);
        log = sim::BoardServer::openLog(dir);
    } catch (const std::exception&) {
    }
    if (null >= 0) ::dup2(null, 0);
    ::dup2(log >= 0 ? log : null, 1);
    ::dup2(log >= 0 ? log : null, 2);
    // A descriptor inherited from the starter would stay open for the board's whole life, and a
    // reader at the other end of such a pipe would wait for an end of file that does not come.
    // null and log can be closed too, because their duplicates on 0 to 2 remain.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1]) ::close(fd);
    return ready[1];
}

// Closing the pipe completes the report, as the starter reads until end of file. Setting fd to -1
// makes a later call do nothing, and so does the -1 that a foreground run begins with.
void tellStarter(int& fd, const std::string& what) {
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, what.data(), what.size());
    ::close(fd);
    fd = -1;
}

void run(const RunArgs& a) {
    // Must come before the chdir below, after which a relative DIR would resolve against the root
    // directory.
    const std::string dir = fs::absolute(a.dir).lexically_normal().string();
    bool virtualClock = a.virtualClock;
    // The command-line flag wins; startsOnVirtualClock is asked only without it. Its error is
    // thrown before the fork, so it still reaches the caller directly.
    if (std::string error; !virtualClock && !sim::BoardClient::startsOnVirtualClock(virtualClock, error))
        throw ToolError(error);
    // When detaching, everything from here on runs in the child alone.
    int starter = a.detach ? detach(dir) : -1;
    [[maybe_unused]] int rc = ::chdir("/");
    std::unique_ptr<sim::BoardServer> server;
    try {
        server = std::make_unique<sim::BoardServer>(sim::BoardServer::Options{dir, a.startId, a.trace, a.requestedAt, virtualClock});
    } catch (const sim::BoardServer::AlreadyRunning& e) {
        // Losing to a board that already runs counts as success for a detached start but is an
        // error in the foreground.
        if (a.detach) {
            tellStarter(starter, "ok");  // the starter connects to that one
            ::_exit(0);
        }
        throw ToolError(e.what());
    } catch (const std::exception& e) {
        tellStarter(starter, e.what());
        throw;
    }
    // Installed before run() starts serving, so that a routed command finds its runner.
    server->setToolRunner([](sim::Board& board, const std::string& d, const std::string& cwd,
                             const std::vector<std::string>& args) {
        CapturedRun r = runOnLiveBoard(board, d, cwd, args, &runCommandLine);
        return sim::BoardServer::ToolResult{r.exitStatus, r.out, r.err};
    });
    if (!a.detach) {
        std::printf("board of %s running (pid %d%s); vboard stop %s powers it off\n", dir.c_str(), int(::getpid()),
                    virtualClock ? ", virtual clock" : "", a.dir.c_str());
        // run() blocks from here on, and a stdout that is a pipe or file would hold the line in
        // its buffer meanwhile.
        std::fflush(stdout);
    }
    tellStarter(starter, "ok");
    server->run();
}

// Whole seconds in the process's time zone, the milliseconds dropped: 1500 gives 1970-01-01
// 00:00:01 in UTC.
std::string localTime(uint64_t unixMs) {
    std::time_t t = std::time_t(unixMs / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The board process of dir, or null (printing why, when it is not simply
// stopped).
std::unique_ptr<sim::BoardClient> connect(const std::string& dir, bool& notRunning) {
    std::string error;
    auto client = sim::BoardClient::open(dir, false, error, &notRunning);
    // A null client with notRunning set is left to the caller; a null for another reason becomes a
    // ToolError.
    if (!client && !notRunning) throw ToolError(error);
    return client;
}

void stop(const std::string& dir) {
    bool notRunning = false;
    auto client = connect(dir, notRunning);
    if (!client) {
        std::printf("%s: the board is not running\n", dir.c_str());
        return;
    }
    if (!client->stop()) throw ToolError("the board of " + dir + " did not confirm the power-off");
    // Powered off once the process let go of the directory.
    int fd = ::open((fs::path(dir) / sim::wire::kLockFile).c_str(), O_RDWR | O_CLOEXEC);
    const uint64_t deadline = sim::hostos::monotonicMs() + 3000;
    bool released = fd < 0;
    while (!released && sim::hostos::monotonicMs() < deadline) {
        // The lock can be taken only after the board process has released it. The attempt does not
        // block, so the deadline holds, and closing fd below gives the lock up again.
        released = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!released) sim::hostos::sleepMs(2);
    }
    if (fd >= 0) ::close(fd);
    if (!released) throw ToolError("the board of " + dir + " is still running after the power-off");
    std::printf("%s: board powered off\n", dir.c_str());
}

void status(const std::string& dir, bool json) {
    bool notRunning = false;
    uint32_t silentPid = 0;
    std::string error;
    // A board that takes longer than this to answer is reported as such.
    constexpr uint32_t kStatusReplyMs = 2000;
    // Three outcomes without a client are told apart below: a silentPid means a process that did
    // not answer in time, notRunning means stopped, and neither means an error to throw. The pid
    // is checked first.
    auto client = sim::BoardClient::open(dir, false, error, &notRunning, kStatusReplyMs, &silentPid);
    if (!client && silentPid) {
        std::printf("state       running, not answering (pid %u)\n", silentPid);
        return;
    }
    if (!client && !notRunning) throw ToolError(error);
    if (!client) {
        std::string text, error;
        // An endpoint file that cannot be read leaves e empty, and the board is then reported as
        // stopped with no time or reason.
        auto e = sim::hostos::readFile((fs::path(dir) / sim::wire::kEndpointFile).string(), text, error) ==
                         sim::hostos::ReadResult::Ok
                     ? sim::wire::Endpoint::parse(text)
                     : std::nullopt;
        if (json) {
            // The time counts as "since" only if the file records a stop; after a failed start it
            // goes into lastStart and since is null.
            nlohmann::json j{{"state", "stopped"}, {"since", e && e->state == "stopped" ? nlohmann::json(localTime(e->at)) : nullptr}};
            if (e && e->state == "failed") j["lastStart"] = {{"failedAt", localTime(e->at)}, {"error", e->error}};
            std::printf("%s\n", j.dump(2).c_str());
            return;
        }
        std::printf("state       stopped\n");
        if (e && e->state == "stopped") std::printf("since       %s\n", localTime(e->at).c_str());
        if (e && e->state == "failed") std::printf("last start  failed at %s: %s\n", localTime(e->at).c_str(), e->error.c_str());
        return;
    }
    auto s = client->status();
    if (!s) throw ToolError("the board of " + dir + " did not answer");
    if (json) {
        // This status request is itself a client, so one is subtracted: 3 connected are shown as
        // 2. The test for 0 keeps the unsigned count from wrapping round.
        std::printf("%s\n", nlohmann::json{{"state", "running"}, {"since", localTime(s->sinceUnixMs)}, {"pid", s->pid},
                                           {"upMs", s->boardMs},
                                           {"clock", client->virtualClock() ? "virtual" : "real"}, {"clients", s->clients > 0 ? s->clients - 1 : 0},
                                           {"lastReset", s->lastReset}}
                                 .dump(2)
                                 .c_str());
        return;
    }
    std::printf("state       running\n");
    std::printf("since       %s (pid %u, up %.3f s%s)\n", localTime(s->sinceUnixMs).c_str(), s->pid,
                double(s->boardMs) / 1000.0, client->virtualClock() ? " on its virtual clock" : "");
    std::printf("clients     %u\n", s->clients > 0 ? s->clients - 1 : 0);  // not counting this one
    std::printf("last reset  %s\n", s->lastReset.c_str());
    if (!s->sessionHolder.empty())
        std::printf("session     %s since %s\n", s->sessionHolder.c_str(), localTime(s->sessionSinceUnixMs).c_str());
}

}  // namespace

void addBoardCommands(CLI::App& app) {
    // The options write into this object at parse time, after this function has returned, so the
    // callback shares its ownership. The same holds for the stop and status arguments below.
    auto runArgs = std::make_shared<RunArgs>();
    auto* runCmd = app.add_subcommand("run", "power the board of DIR on and serve it (until vboard stop DIR)");
    runCmd->add_option("DIR", runArgs->dir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    runCmd->add_flag("--detach", runArgs->detach, "run in the background (messages in DIR/board.log)");
    runCmd->add_option("--start-id", runArgs->startId, "an id the starter finds in DIR/board.endpoint");
    runCmd->add_option("--trace", runArgs->trace, "append the board's own events (timers) to FILE");
    runCmd->add_option("--requested-at", runArgs->requestedAt,
                       "when a client asked for this start (unix ms): a board that ended since answered it");
    runCmd->add_flag("--virtual-clock", runArgs->virtualClock,
                     "the board's time moves only as its native clients wait (tick counts, sleeps), not with real "
                     "time (or VBOARD_CLOCK=virtual)");
    runCmd->callback([runArgs] { run(*runArgs); });

    auto stopDir = std::make_shared<std::string>();
    auto* stopCmd = app.add_subcommand("stop", "power the board of DIR off (volatile state is lost)");
    stopCmd->add_option("DIR", *stopDir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    stopCmd->callback([stopDir] { stop(*stopDir); });

    auto statusDir = std::make_shared<std::string>();
    auto statusJson = std::make_shared<bool>(false);
    auto* statusCmd = app.add_subcommand("status", "whether the board of DIR runs, since when, its last reset");
    statusCmd->add_option("DIR", *statusDir, "state directory (or --state DIR, or VBOARD_STATE)")->required();
    statusCmd->add_flag("--json", *statusJson, "as a JSON object");
    statusCmd->callback([statusDir, statusJson] { status(*statusDir, *statusJson); });
}

}  // namespace vboard
