#include "tools/common/board_link.h"

#include <string.h>

#include "interfaces/kalo.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace board_link {

namespace {

using IdentityFn = int(KALO_STDCALL*)(char* buffer, uint32_t size);
using BeginFn = int(KALO_STDCALL*)(const char* holder, uint32_t waitMs, char* busy, uint32_t busySize);
using EndFn = int(KALO_STDCALL*)(void);
using AnewFn = int(KALO_STDCALL*)(void);
using ToolFn = int(KALO_STDCALL*)(const char* const* words, uint32_t count, char* output, uint32_t outputSize);

void* Export(const char* name) {
#if defined(_WIN32)
    HMODULE kalo = GetModuleHandleA("KALO.dll");
    if (kalo == nullptr) kalo = LoadLibraryA("KALO.dll");
    return kalo ? reinterpret_cast<void*>(GetProcAddress(kalo, name)) : nullptr;
#else
    return dlsym(RTLD_DEFAULT, name);
#endif
}

template <class Fn>
Fn Find(const char* name) {
    return reinterpret_cast<Fn>(Export(name));
}

unsigned ProcessId() {
#if defined(_WIN32)
    return unsigned(GetCurrentProcessId());
#else
    return unsigned(getpid());
#endif
}

// Sessions this process took and has not given back: only the outermost
// gives the board's session back.
int g_depth = 0;

constexpr uint32_t kWaitSliceMs = 1000;

}  // namespace

std::optional<std::string> Identity(std::string& error) {
    IdentityFn identity = Find<IdentityFn>("VboardBoardIdentity");
    if (identity == nullptr) {
        error = "the driver library cannot tell the board's identity (no VboardBoardIdentity)";
        return std::nullopt;
    }
    char text[64] = "";
    if (identity(text, sizeof text) != 0 || text[0] == 0) {
        error = "the board does not answer: its identity cannot be read";
        return std::nullopt;
    }
    std::string id(text, strnlen(text, sizeof text));
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            error = "the board gave a malformed identity \"" + id + "\"";
            return std::nullopt;
        }
    return id;
}

SessionAnswer BeginSession(const std::string& holder, uint32_t waitMs, std::string& busy) {
    BeginFn begin = Find<BeginFn>("VboardSessionBegin");
    if (begin == nullptr) return SessionAnswer::Unsupported;
    char who[256] = "";
    switch (begin(holder.c_str(), waitMs, who, sizeof who)) {
        case 0: return SessionAnswer::Granted;
        case 1: busy.assign(who, strnlen(who, sizeof who)); return SessionAnswer::Busy;
        default: return SessionAnswer::Unreachable;
    }
}

void EndSession() {
    if (EndFn end = Find<EndFn>("VboardSessionEnd")) end();
}

bool ReachBoardAnew(std::string& error) {
    AnewFn anew = Find<AnewFn>("VboardBoardAnew");
    if (anew == nullptr) {
        error = "the driver library cannot reach a board anew (no VboardBoardAnew)";
        return false;
    }
    if (anew() == 0) return true;
    error = "the board does not answer";
    return false;
}

std::optional<int> RunBoardTool(const std::vector<std::string>& words, std::string& output, std::string& error) {
    ToolFn tool = Find<ToolFn>("VboardBoardTool");
    if (tool == nullptr) {
        error = "the driver library runs no board-tool command (no VboardBoardTool)";
        return std::nullopt;
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    // A board tool's report is a few lines; a longer one is cut.
    std::vector<char> text(64 * 1024);
    const int status = tool(argv.data(), uint32_t(argv.size()), text.data(), uint32_t(text.size()));
    const std::string said(text.data(), strnlen(text.data(), text.size()));
    if (status < 0) {
        error = said.empty() ? "the board process did not run the command" : said;
        return std::nullopt;
    }
    output = said;
    return status;
}

std::string Holder(const std::string& what) { return what + " (pid " + std::to_string(ProcessId()) + ")"; }

Session::Session(const std::string& what, uint32_t waitMs) {
    if (g_depth > 0) {
        ++g_depth;
        held_ = true;
        return;
    }
    const std::string holder = Holder(what);
    for (;;) {
        const uint32_t slice = waitMs == kForever ? kWaitSliceMs : waitMs;
        switch (BeginSession(holder, slice, holder_)) {
            case SessionAnswer::Granted:
                held_ = true;
                ++g_depth;
                return;
            case SessionAnswer::Busy:
                if (waitMs == kForever) continue;
                busy_ = true;
                refusal_ = "the board is busy: " + (holder_.empty() ? std::string("another program") : holder_);
                return;
            case SessionAnswer::Unreachable: refusal_ = "the board does not answer (its session cannot be had)"; return;
            case SessionAnswer::Unsupported:
                unsupported_ = true;
                refusal_ = "the driver library gives no board session (no VboardSessionBegin)";
                return;
        }
    }
}

Session::~Session() {
    if (!held_) return;
    if (--g_depth == 0) EndSession();
}

}  // namespace board_link
