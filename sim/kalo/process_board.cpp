// The process's board, as libkalo and KALO.dll reach it.
//
// $VBOARD_STATE names the state directory; its board runs in a process of
// its own (`vboard run DIR`, started by the first client when none runs),
// which every client shares. When it is unset, the Linux library uses an
// in-memory default board in this process (tests), and KALO.dll the
// directory "vboard-state" beside KALO.dll. $VBOARD_IN_PROCESS=1 makes the
// Linux library build the board of $VBOARD_STATE in this process instead,
// with its virtual clock, as before there was a board process (benchmarks
// compare the two). $VBOARD_TRACE=FILE appends this process's accesses to
// FILE.
#include "sim/kalo/process.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "sim/kalo/board_client.h"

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

std::string stateDir() {
    char value[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("VBOARD_STATE", value, MAX_PATH);
    if (n && n < MAX_PATH) return std::string(value, n);
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&processBoard), &self);
    wchar_t path[MAX_PATH];
    n = GetModuleFileNameW(self, path, MAX_PATH);
    std::filesystem::path dir = n ? std::filesystem::path(path).parent_path() : std::filesystem::current_path();
    return (dir / "vboard-state").string();
}
#else
std::recursive_mutex& boardMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string stateDir() {
    const char* env = std::getenv("VBOARD_STATE");
    return env ? env : "";
}

bool inProcessRequested() {
    const char* env = std::getenv("VBOARD_IN_PROCESS");
    return stateDir().empty() || (env && std::string(env) == "1");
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
        const std::string dir = stateDir();
        if (!inProcessRequested())
            throw StateError("the board of " + dir + " runs in its board process; this process reaches it through KALO only");
        if (!dir.empty()) std::filesystem::create_directories(dir);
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
        p.client = BoardClient::open(stateDir(), true, error);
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

}  // namespace sim
