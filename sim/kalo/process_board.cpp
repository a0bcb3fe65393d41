// The process's one board, as libkalo and KALO.dll carry it.
//
// $VBOARD_STATE names the state directory. When it is unset, the Linux
// library uses an in-memory default board (tests), and KALO.dll the
// directory "vboard-state" beside KALO.dll, created on first use.
// $VBOARD_TRACE=FILE appends the trace to FILE.
#include "sim/kalo/process.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "sim/board.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>
#endif

namespace sim {

namespace {
std::unique_ptr<Board>& processBoard() {
    static std::unique_ptr<Board> board;
    return board;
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

std::string defaultStateDir() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&processBoard), &self);
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    std::filesystem::path dir = n ? std::filesystem::path(path).parent_path() : std::filesystem::current_path();
    return (dir / "vboard-state").string();
}

// Real time passes while the driver side spins on Sleep without calling
// KALO (a global lock the firmware holds), so a thread runs due timers.
DWORD WINAPI firmwareTimers(void*) {
    for (;;) {
        Sleep(1);
        BoardLock lock;
        if (auto& b = processBoard()) b->clock().poll();
    }
}

void startFirmwareTimers() {
    static bool started = false;
    if (started) return;
    started = true;
    if (HANDLE t = CreateThread(nullptr, 0, firmwareTimers, nullptr, 0, nullptr)) CloseHandle(t);
}
constexpr bool kVirtualClock = false;
#else
std::recursive_mutex& boardMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
std::string defaultStateDir() { return {}; }
void startFirmwareTimers() {}
constexpr bool kVirtualClock = true;
#endif

void openTraceSink(Board& b) {
    std::string why;
    if (const char* file = std::getenv("VBOARD_TRACE"); file && *file && !b.trace().openSink(file, &why))
        std::fprintf(stderr, "KALO: VBOARD_TRACE: cannot write the trace to %s: %s\n", file, why.c_str());
}
}  // namespace

#if defined(_WIN32)
BoardLock::BoardLock() { EnterCriticalSection(&boardSection()); }
BoardLock::~BoardLock() { LeaveCriticalSection(&boardSection()); }
#else
BoardLock::BoardLock() { boardMutex().lock(); }
BoardLock::~BoardLock() { boardMutex().unlock(); }
#endif

Board& board() {
    BoardLock lock;
    auto& b = processBoard();
    if (!b) {
        const char* env = std::getenv("VBOARD_STATE");
        std::string dir = env && *env ? std::string(env) : defaultStateDir();
        if (!dir.empty()) std::filesystem::create_directories(dir);
        b = Board::open(dir, BoardOptions{kVirtualClock});
        openTraceSink(*b);
        startFirmwareTimers();
    }
    return *b;
}

void resetBoard(const nlohmann::json& profileOverrides, const std::string& stateDir) {
    BoardLock lock;
    nlohmann::json profile = applyProfile(defaultProfile(), profileOverrides, "profile overrides");
    if (!stateDir.empty()) std::filesystem::create_directories(stateDir);
    auto fresh = std::make_unique<Board>(std::move(profile), stateDir, BoardOptions{kVirtualClock});
    openTraceSink(*fresh);
    processBoard() = std::move(fresh);
    startFirmwareTimers();
}

Board* processBoardOrNull() {
    static bool reported = false;
    try {
        return &board();
    } catch (const std::exception& e) {
        if (!reported) std::fprintf(stderr, "KALO: virtual board unavailable: %s\n", e.what());
        reported = true;
        return nullptr;
    }
}

}  // namespace sim
