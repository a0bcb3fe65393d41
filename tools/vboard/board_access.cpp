#include "tools/vboard/board_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "sim/board.h"
#include "sim/kalo/board_client.h"
#include "sim/kalo/protocol.h"
#include "tools/vboard/commands.h"

namespace vboard {

namespace fs = std::filesystem;

namespace {

// Commands that work on the board of a state directory: the words before
// DIR, which comes next.
constexpr std::array<std::array<const char*, 2>, 10> kRoutedCommands = {{
    {"show", nullptr},
    {"fault", nullptr},
    {"reboot", nullptr},
    {"power-cycle", nullptr},
    {"var", "get"},
    {"var", "set"},
    {"flash", "read"},
    {"flash", "write"},
    {"flash", "show"},
    {"key", "init"},
}};

constexpr uint64_t kLockWaitMs = 3000;

struct Live {
    sim::Board* board = nullptr;
    fs::path dir;
};
Live g_live;

fs::path canonical(const std::string& dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    return ec ? fs::path(dir) : p;
}

std::optional<std::string> routedDir(const std::vector<std::string>& args) {
    for (const auto& words : kRoutedCommands) {
        size_t n = 0;
        while (n < words.size() && words[n]) {
            if (args.size() <= n || args[n] != words[n]) break;
            ++n;
        }
        if (n < words.size() && words[n]) continue;
        if (args.size() > n && !args[n].empty() && args[n][0] != '-') return args[n];
    }
    return std::nullopt;
}

}  // namespace

sim::Board* liveBoard(const std::string& dir) {
    if (!g_live.board || canonical(dir) != g_live.dir) return nullptr;
    return g_live.board;
}

BoardRef::BoardRef(const std::string& dir) : board_(liveBoard(dir)) {
    if (!board_) {
        lock_ = std::make_unique<DirLock>(dir);
        own_ = sim::Board::open(dir);
        board_ = own_.get();
    }
}

BoardRef::~BoardRef() = default;

namespace {
// Locks this process holds, by directory: a command that holds one may call
// another that takes it again.
struct HeldLock {
    int fd;
    int depth;
};
std::map<fs::path, HeldLock>& heldLocks() {
    static std::map<fs::path, HeldLock> held;
    return held;
}
}  // namespace

DirLock::DirLock(const std::string& dir) {
    if (liveBoard(dir) || !fs::is_directory(dir)) return;
    const fs::path key = canonical(dir);
    if (auto it = heldLocks().find(key); it != heldLocks().end()) {
        ++it->second.depth;
        fd_ = it->second.fd;
        return;
    }
    const std::string path = (fs::path(dir) / sim::wire::kLockFile).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError("cannot open " + path);
    const uint64_t deadline = sim::hostos::monotonicMs() + kLockWaitMs;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (sim::hostos::monotonicMs() > deadline) {
            ::close(fd);
            throw ToolError("the board of " + dir + " started while this command was about to change its files; run it again");
        }
        sim::hostos::sleepMs(5);
    }
    heldLocks()[key] = HeldLock{fd, 1};
    fd_ = fd;
}

DirLock::~DirLock() {
    if (fd_ < 0) return;
    for (auto it = heldLocks().begin(); it != heldLocks().end(); ++it) {
        if (it->second.fd != fd_) continue;
        if (--it->second.depth == 0) {
            ::close(fd_);  // releases the lock
            heldLocks().erase(it);
        }
        return;
    }
}

std::optional<int> runInBoardProcess(const std::vector<std::string>& args) {
    auto dir = routedDir(args);
    // No board runs in what is not a directory: the command says what it is.
    std::error_code notDir;
    if (!dir || !fs::is_directory(*dir, notDir)) return std::nullopt;
    std::string error;
    bool notRunning = false;
    auto client = sim::BoardClient::open(*dir, false, error, &notRunning);
    if (!client) {
        if (notRunning) return std::nullopt;
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    std::error_code ec;
    auto result = client->tool(fs::current_path(ec).string(), args);
    if (!result) {
        std::fprintf(stderr, "vboard: %s\n", client->lostReason().empty() ? "the board refused the command" : client->lostReason().c_str());
        return 1;
    }
    std::fwrite(result->out.data(), 1, result->out.size(), stdout);
    std::fwrite(result->err.data(), 1, result->err.size(), stderr);
    return result->exitStatus;
}

CapturedRun runOnLiveBoard(sim::Board& board, const std::string& dir, const std::string& cwd,
                           const std::vector<std::string>& args, int (*run)(const std::vector<std::string>&)) {
    CapturedRun r;
    if (::chdir(cwd.c_str()) != 0) {
        r.exitStatus = 1;
        r.err = "vboard: cannot enter " + cwd + " in the board process\n";
        return r;
    }
    g_live = Live{&board, canonical(dir)};
    // Only the commands on this board's own directory run here: any other
    // (run, stop, status, or one naming another directory) would start a
    // board or wait on this process, which serves no one while it runs.
    if (std::optional<std::string> target = routedDir(args); !target || !liveBoard(*target)) {
        g_live = Live{};
        [[maybe_unused]] int back = ::chdir("/");
        r.exitStatus = 2;
        r.err = "vboard: the board process of " + dir +
                " runs only the commands on its own board (show, reboot, power-cycle, var get|set, "
                "flash read|write|show, key init, fault)\n";
        return r;
    }
    // stdout and stderr of the command, as its own process would print them.
    char *outText = nullptr, *errText = nullptr;
    size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE *savedOut = stdout, *savedErr = stderr;
    if (out && err) {
        stdout = out;
        stderr = err;
    }
    try {
        r.exitStatus = run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        r.exitStatus = 1;
    }
    stdout = savedOut;
    stderr = savedErr;
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    if (outText) r.out.assign(outText, outSize);
    if (errText) r.err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
    g_live = Live{};
    [[maybe_unused]] int rc = ::chdir("/");
    return r;
}

}  // namespace vboard
