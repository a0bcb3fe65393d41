#include "tools/torvik/plugin_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "sim/board.h"
#endif

namespace torvik {

#if defined(_WIN32)

namespace {

std::vector<std::string> g_lines;
bool g_capturing = false;

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C for a debugger; a vectored
// handler in our own process sees it first and takes the text.
LONG CALLBACK CatchDebugString(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != DBG_PRINTEXCEPTION_C) return EXCEPTION_CONTINUE_SEARCH;
    if (info->ExceptionRecord->NumberParameters >= 2) {
        const char* text = reinterpret_cast<const char*>(info->ExceptionRecord->ExceptionInformation[1]);
        if (text != nullptr) g_lines.emplace_back(text);
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool LoadPlugin(const std::string& path, std::string& error) {
    if (LoadLibraryA(path.c_str()) == nullptr) {
        error = "cannot load plug-in " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

std::string DefaultPluginPath() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self, n);
    size_t slash = dir.find_last_of("\\/");
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    return dir + "TORVIK32.dll";
}

void StartDebugCapture() {
    if (!g_capturing) AddVectoredExceptionHandler(1, CatchDebugString);
    g_capturing = true;
}

std::vector<std::string> DebugLines() { return g_lines; }

#else


bool LoadPlugin(const std::string& path, std::string& error) {
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        const char* why = dlerror();
        error = "cannot load plug-in " + path + (why ? std::string(": ") + why : std::string());
        return false;
    }
    return true;
}

std::string DefaultPluginPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string("./") : dir.substr(0, slash + 1);
    return dir + "TORVIK32.so";
}

// The board's kernel32 stand-in keeps the latest lines; we show those sent
// after capture started, and say how many earlier ones it let go.
void StartDebugCapture() { sim::clearDebugLines(); }

std::vector<std::string> DebugLines() {
    std::vector<std::string> lines = sim::debugLines();
    if (uint64_t dropped = sim::debugLinesDropped())
        lines.insert(lines.begin(), "(" + std::to_string(dropped) + " earlier debug lines not kept)");
    return lines;
}

#endif

}  // namespace torvik
