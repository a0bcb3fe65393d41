// The process's board, as libkalo and KALO.dll reach it.
//
// $VBOARD_STATE names the state directory; its board runs in a process of
// its own (`vboard run DIR`, started by the first client when none runs),
// which every client shares. A named directory must hold a board (`vboard
// init DIR`); without one named, the user's default board is used, made on
// first use (board_location.h). $VBOARD_IN_PROCESS=1 makes the Linux
// library build the board in this process instead, with its virtual clock
// (tests and benchmarks): the board of $VBOARD_STATE, or an in-memory board
// when none is named. $VBOARD_TRACE=FILE appends this process's accesses to
// FILE.
#include "sim/kalo/process.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "sim/kalo/board_client.h"
#include "sim/kalo/board_location.h"
#include "sim/kalo/host_os.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>

#include "sim/board.h"
#endif

namespace sim {

namespace {

struct ProcessBoard {
#if !defined(_WIN32)
    std::unique_ptr<Board> board;
    std::unique_ptr<LocalDriver> local;
#endif
    std::unique_ptr<BoardClient> client;
    bool failed = false;
    bool reported = false;
};

ProcessBoard& processBoard() {
    static ProcessBoard p;
    return p;
}

void reportOnce(const std::string& why) {
    auto& p = processBoard();
    if (p.reported) return;
    p.reported = true;
    std::fprintf(stderr, "KALO: virtual board unavailable: %s\n", why.c_str());
    std::fflush(stderr);
}

#if defined(_WIN32)
CRITICAL_SECTION& boardSection() {
    static CRITICAL_SECTION section = [] {
        CRITICAL_SECTION s;
        InitializeCriticalSection(&s);
        return s;
    }();
    return section;
}

std::string namedStateDir() { return location::environmentText("VBOARD_STATE"); }

// Why the board cannot be reached before anything starts ("" when it can).
std::string namedDirRefusal(const std::string& dir) {
    if (location::environmentNotAscii(L"VBOARD_STATE"))
        return "VBOARD_STATE: a path with characters outside ASCII cannot reach the board from a Windows program; "
               "use an ASCII path (a symbolic link will do)";
    return location::refusal("VBOARD_STATE", dir);
}
#else
std::recursive_mutex& boardMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string namedStateDir() {
    const char* env = std::getenv("VBOARD_STATE");
    return env ? env : "";
}

std::string namedDirRefusal(const std::string& dir) { return location::refusal("VBOARD_STATE", dir); }

bool inProcessRequested() {
    const char* env = std::getenv("VBOARD_IN_PROCESS");
    return env && std::string(env) == "1";
}

std::string stateDir() {
    const std::string named = namedStateDir();
    if (!named.empty() || inProcessRequested()) return named;  // in process without one: in memory
    std::string error;
    return location::defaultBoardDir(error);
}

void openTraceSink(Board& b) {
    std::string why;
    if (const char* file = std::getenv("VBOARD_TRACE"); file && *file && !b.trace().openSink(file, &why))
        std::fprintf(stderr, "KALO: VBOARD_TRACE: cannot write the trace to %s: %s\n", file, why.c_str());
}

void installBoard(std::unique_ptr<Board> b) {
    auto& p = processBoard();
    openTraceSink(*b);
    p.local = std::make_unique<LocalDriver>(*b);
    p.board = std::move(b);
    p.client.reset();
    p.failed = false;
}
#endif

// The state directory of this process's board, checked before anything
// starts: a named one must hold a board, the default one is made when
// missing. Empty without error: the in-memory board (in process, none named).
std::string checkedStateDir(std::string& error) {
    const std::string named = namedStateDir();
    if (!named.empty()) {
        error = namedDirRefusal(named);
        return error.empty() ? named : std::string();
    }
#if !defined(_WIN32)
    if (inProcessRequested()) return {};
#endif
    const std::string dir = location::defaultBoardDir(error);
    if (dir.empty() || !location::makeDefaultBoard(dir, error)) return {};
    return dir;
}

#if defined(_WIN32)
// A process drives one power-on of its board. KALO.dll may be unloaded and
// loaded again within a process (a host reloading the plug-in): the board
// it then reaches must be the one it left, never a board started anew with
// reset values while the program still trusts what it read before. The
// process's environment, which outlives the library, remembers it.
constexpr const char* kDrivenBoard = "VBOARD_KALO_DRIVEN";

// anew: the host knows the board it drove may be gone and has asked for
// whatever power-on runs there now (VboardBoardAnew); nothing is started.
std::unique_ptr<BoardClient> openOncePerProcess(const std::string& stateDir, bool anew, std::string& error) {
    const std::string dir = hostos::absolutePath(stateDir);
    const std::string self = std::to_string(GetCurrentProcessId()) + "|" + dir + "|";
    const std::string driven = hostos::environment(kDrivenBoard);
    const bool before = driven.rfind(self, 0) == 0 && !anew;
    auto client = BoardClient::open(dir, !before && !anew, error);
    if (before && !client) {
        error = "the board of " + dir + " that this program drove is gone: " + error;
        return nullptr;
    }
    if (before && client->powerOn() != driven.substr(self.size())) {
        error = "the board of " + dir + " that this program drove powered off; a new board runs there";
        return nullptr;
    }
    if (client) SetEnvironmentVariableA(kDrivenBoard, (self + client->powerOn()).c_str());
    return client;
}

#endif

// The client of dir's board. A first reach starts a board that is stopped;
// a reach anew (the host saw its board stop) never starts one.
std::unique_ptr<BoardClient> openClient(const std::string& dir, bool anew, std::string& error) {
#if defined(_WIN32)
    return openOncePerProcess(dir, anew, error);
#else
    return BoardClient::open(dir, !anew, error);
#endif
}

}  // namespace

#if defined(_WIN32)
BoardLock::BoardLock() { EnterCriticalSection(&boardSection()); }
BoardLock::~BoardLock() { LeaveCriticalSection(&boardSection()); }
#else
BoardLock::BoardLock() { boardMutex().lock(); }
BoardLock::~BoardLock() { boardMutex().unlock(); }
#endif

#if !defined(_WIN32)
Board& board() {
    BoardLock lock;
    auto& p = processBoard();
    if (!p.board) {
        if (!inProcessRequested())
            throw StateError("the board of " + stateDir() + " runs in its board process; this process reaches it through KALO only");
        std::string error;
        const std::string dir = checkedStateDir(error);
        if (!error.empty()) throw StateError(error);
        installBoard(Board::open(dir, BoardOptions{true, {}}));
    }
    return *p.board;
}

Board* boardInThisProcess() {
    BoardLock lock;
    auto& p = processBoard();
    if (p.board) return p.board.get();
    return inProcessRequested() ? &board() : nullptr;
}

void resetBoard(const nlohmann::json& profileOverrides, const std::string& stateDir) {
    BoardLock lock;
    nlohmann::json profile = applyProfile(defaultProfile(), profileOverrides, "profile overrides");
    if (!stateDir.empty()) std::filesystem::create_directories(stateDir);
    installBoard(std::make_unique<Board>(std::move(profile), stateDir, BoardOptions{true, {}}));
}

std::unique_ptr<Board> exchangeBoard(std::unique_ptr<Board> board) {
    BoardLock lock;
    auto& p = processBoard();
    std::unique_ptr<Board> old = std::move(p.board);
    p.local.reset();
    if (board) installBoard(std::move(board));
    return old;
}
#endif

Driver* processDriverOrNull() {
    BoardLock lock;
    auto& p = processBoard();
#if !defined(_WIN32)
    if (p.local) return p.local.get();
#endif
    if (p.client) {
        if (p.client->connected()) return p.client.get();
        reportOnce(p.client->lostReason());
        return nullptr;
    }
    if (p.failed) return nullptr;
    try {
#if !defined(_WIN32)
        if (inProcessRequested()) {
            board();
            return p.local.get();
        }
#endif
        std::string error;
        const std::string dir = checkedStateDir(error);
        if (!dir.empty()) p.client = openClient(dir, false, error);
        if (p.client) return p.client.get();
        p.failed = true;
        reportOnce(error);
    } catch (const std::exception& e) {
        p.failed = true;
        reportOnce(e.what());
    }
    return nullptr;
}

void closeProcessBoard() {
    BoardLock lock;
    processBoard().client.reset();
}

bool reachProcessBoardAnew(std::string& error) {
    BoardLock lock;
    auto& p = processBoard();
#if !defined(_WIN32)
    if (p.local) return true;  // a board in this process does not stop
#endif
    p.client.reset();
    p.failed = false;
    p.reported = false;
    try {
        const std::string dir = checkedStateDir(error);
        if (!dir.empty()) p.client = openClient(dir, true, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (p.client) return true;
    // The host was told; the calls until its next try fail without a word.
    p.failed = true;
    p.reported = true;
    return false;
}

int runProcessBoardTool(const std::vector<std::string>& words, std::string& output) {
    BoardLock lock;
    auto& p = processBoard();
#if !defined(_WIN32)
    if (p.local) {
        output = "the board runs in this process: it has no board process to run board-tool commands";
        return -1;
    }
#endif
    BoardClient* client = processDriverOrNull() ? p.client.get() : nullptr;
    if (!client) {
        output = "the board does not answer";
        return -1;
    }
    auto result = client->tool(hostos::nativePath(client->directory()), words);
    if (!result) {
        output = client->lostReason().empty() ? "the board process refused the command" : client->lostReason();
        return -1;
    }
    output = result->out + result->err;
    return result->exitStatus < 0 || result->exitStatus > 255 ? 255 : result->exitStatus;
}

}  // namespace sim
