// The process's one board, as libkalo and KALO.dll carry it.
//
// $VBOARD_STATE names the state directory. When it is unset, the Linux
// library uses an in-memory default board (tests), and KALO.dll the
// directory "vboard-state" beside KALO.dll, created on first use.
// $VBOARD_TRACE=FILE appends the trace to FILE.
#include <cstdlib>
#include <filesystem>

#include "sim/board.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sim {

namespace {
std::unique_ptr<Board>& processBoard() {
    static std::unique_ptr<Board> board;
    return board;
}

#if defined(_WIN32)
std::string defaultStateDir() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&processBoard), &self);
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    std::filesystem::path dir = n ? std::filesystem::path(path).parent_path() : std::filesystem::current_path();
    dir /= "vboard-state";
    std::filesystem::create_directories(dir);
    return dir.string();
}
constexpr bool kVirtualClock = false;
#else
std::string defaultStateDir() { return {}; }
constexpr bool kVirtualClock = true;
#endif

void openTraceSink(Board& b) {
    if (const char* file = std::getenv("VBOARD_TRACE"); file && *file) b.trace().openSink(file);
}
}  // namespace

Board& board() {
    auto& b = processBoard();
    if (!b) {
        const char* env = std::getenv("VBOARD_STATE");
        std::string dir = env && *env ? std::string(env) : defaultStateDir();
        if (!dir.empty()) std::filesystem::create_directories(dir);
        b = Board::open(dir, BoardOptions{kVirtualClock});
        openTraceSink(*b);
    }
    return *b;
}

void resetBoard(const nlohmann::json& profileOverrides, const std::string& stateDir) {
    nlohmann::json profile = applyProfile(defaultProfile(), profileOverrides, "profile overrides");
    auto fresh = std::make_unique<Board>(std::move(profile), stateDir, BoardOptions{kVirtualClock});
    openTraceSink(*fresh);
    processBoard() = std::move(fresh);
}

}  // namespace sim
