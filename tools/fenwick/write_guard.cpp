#include "tools/fenwick/write_guard.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace fenwick_tool {
namespace {

std::atomic<bool> g_interrupted{false};

#if defined(_WIN32)
HANDLE g_done = nullptr;  // signalled when the write is over

BOOL WINAPI onConsoleEvent(DWORD event) {
    g_interrupted = true;
    // Closing the console, logging off or shutting down ends the process
    // when the handler returns: wait for the write to finish first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        if (g_done) WaitForSingleObject(g_done, INFINITE);
    return TRUE;
}
#else
constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction g_previous[sizeof kHeld / sizeof kHeld[0]];

void onSignal(int) { g_interrupted = true; }
#endif

}  // namespace

WriteGuard::WriteGuard() {
    g_interrupted = false;
#if defined(_WIN32)
    g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction held {};
    held.sa_handler = onSignal;
    sigemptyset(&held.sa_mask);
    held.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kHeld / sizeof kHeld[0]; ++i) sigaction(kHeld[i], &held, &g_previous[i]);
#endif
}

WriteGuard::~WriteGuard() {
#if defined(_WIN32)
    if (g_done) SetEvent(g_done);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
#else
    for (size_t i = 0; i < sizeof kHeld / sizeof kHeld[0]; ++i) sigaction(kHeld[i], &g_previous[i], nullptr);
#endif
}

bool WriteGuard::interrupted() { return g_interrupted; }

}  // namespace fenwick_tool
