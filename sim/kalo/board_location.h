// Where a program finds its board: the state directory VBOARD_STATE (or a
// front end's --state) names, else the user's default board, which the
// driver library makes on first use:
//
//   natively          $XDG_STATE_HOME/vboard/default ($HOME/.local/state/vboard/default)
//   under Wine        the same directory, as Wine names it (Z:\...), so that
//                     torvik.exe and the native torvik share one default board
//   Windows           %LOCALAPPDATA%\vboard\default
//
// A named directory must hold a board (`vboard init DIR` makes one): a
// missing one, or one that holds none, is an error, never a new board. From
// a Windows program a state directory whose path is not plain ASCII is
// refused before anything starts: the driver library's paths and the board
// program's command line are in the ANSI code page, where such a path does
// not survive. Header-only: the driver library and the front ends share it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sim::location {

inline constexpr const char* kProfileFile = "profile.json";
inline constexpr const char* kVariablesFile = "variables.json";

inline bool isAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// The native default, from the environment's XDG_STATE_HOME and HOME.
inline std::string nativeDefaultBoard(const char* xdgStateHome, const char* home) {
    if (xdgStateHome && *xdgStateHome) return std::string(xdgStateHome) + "/vboard/default";
    if (home && *home) return std::string(home) + "/.local/state/vboard/default";
    return {};
}

#if defined(_WIN32)
inline bool underWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string environmentText(const char* name) {
    char value[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(name, value, MAX_PATH);
    return n && n < MAX_PATH ? std::string(value, n) : std::string();
}

// Whether an environment variable holds characters the ANSI code page
// cannot carry (its wide value is not plain ASCII).
inline bool environmentNotAscii(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD n = GetEnvironmentVariableW(name, value, 4096);
    for (DWORD i = 0; i < n && i < 4096; ++i)
        if (value[i] >= 0x80) return true;
    return false;
}

// Whether the value of the command line's --state (or --state=...) holds
// characters outside ASCII, as the wide command line has it (the ANSI argv
// has them replaced).
inline bool commandLineStateNotAscii() {
    const wchar_t* line = GetCommandLineW();
    const wchar_t* at = line ? wcsstr(line, L"--state") : nullptr;
    while (at) {
        const wchar_t* p = at + 7;
        if (*p == L'=' || *p == L' ' || *p == L'\t') {
            while (*p == L'=' || *p == L' ' || *p == L'\t') ++p;
            const bool quoted = *p == L'"';
            if (quoted) ++p;
            for (; *p && (quoted ? *p != L'"' : *p != L' ' && *p != L'\t'); ++p)
                if (*p >= 0x80) return true;
        }
        at = wcsstr(at + 7, L"--state");
    }
    return false;
}
#endif

// The user's default board; empty with `error` when the environment names
// no home for it.
inline std::string defaultBoardDir(std::string& error) {
#if defined(_WIN32)
    if (underWine()) {
        const std::string home = environmentText("HOME"), xdg = environmentText("XDG_STATE_HOME");
        const std::string native = nativeDefaultBoard(xdg.c_str(), home.c_str());
        using ToDos = WCHAR*(CDECL*)(const char*);
        auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
        if (!native.empty() && isAscii(native) && toDos) {
            if (WCHAR* wide = toDos(native.c_str())) {
                char narrow[MAX_PATH * 2];
                const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
                HeapFree(GetProcessHeap(), 0, wide);
                if (n > 0) return narrow;
            }
        }
    }
    const std::string local = environmentText("LOCALAPPDATA");
    if (!local.empty() && isAscii(local)) return local + "\\vboard\\default";
    error = "no state directory named (VBOARD_STATE) and no LOCALAPPDATA for the default board";
    return {};
#else
    std::string dir = nativeDefaultBoard(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (dir.empty()) error = "no state directory named (VBOARD_STATE) and neither XDG_STATE_HOME nor HOME for the default board";
    return dir;
#endif
}

// Whether dir holds a board's state (its profile or its variables, as
// `vboard init` lays them down).
inline bool holdsBoard(const std::string& dir) {
    std::error_code ec;
    const std::filesystem::path p(dir);
    return std::filesystem::exists(p / kProfileFile, ec) || std::filesystem::exists(p / kVariablesFile, ec);
}

// Why a named state directory cannot be used ("" when it can): `what` is
// how the user named it ("--state", "VBOARD_STATE").
// `shown` is the directory as the user typed it (a Windows program checks
// its own form of the path).
inline std::string refusal(const std::string& what, const std::string& dir, const std::string& shown = {}) {
    std::error_code ec;
    const std::string named = shown.empty() ? dir : shown;
    const std::string init = " (make a board there with `vboard init " + named + "`)";
    if (!std::filesystem::exists(dir, ec)) return what + " " + named + ": no such directory" + init;
    if (!std::filesystem::is_directory(dir, ec)) return what + " " + named + ": not a directory (a board state directory is expected)";
    if (!holdsBoard(dir)) return what + " " + named + ": holds no board" + init;
    return {};
}

// Makes the default board's directory with an empty profile (the default
// board), as `vboard init` would; says so in one line on stderr. False with
// `error` when it cannot.
inline bool makeDefaultBoard(const std::string& dir, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) {
        error = "cannot make the default board " + dir + ": " + ec.message();
        return false;
    }
    if (holdsBoard(dir)) return true;
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    const fs::path profile = fs::path(dir) / kProfileFile;
    const fs::path temp = fs::path(dir) / (std::string(kProfileFile) + ".tmp" + std::to_string(pid));
    std::FILE* f = std::fopen(temp.string().c_str(), "wb");
    const bool written = f && std::fputs("{}\n", f) >= 0;
    if (f) std::fclose(f);
    if (written) fs::rename(temp, profile, ec);
    if (!written || ec) {
        fs::remove(temp, ec);
        error = "cannot make the default board " + dir + ": cannot write " + profile.string();
        return false;
    }
    std::fprintf(stderr, "note: made the default board %s (a board of the default profile; --state or VBOARD_STATE names another)\n",
                 dir.c_str());
    std::fflush(stderr);
    return true;
}

}  // namespace sim::location
