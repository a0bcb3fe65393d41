// The board-tool functions of KALO from a program of their own, natively
// and under Wine (the same source), for tests that need other processes:
//
//   board_tools_probe identity          prints the board's identity
//   board_tools_probe begin HOLDER MS   asks for the session, waiting up to MS
//   board_tools_probe hold HOLDER       takes the session, says "granted" and
//                                       keeps it until its input ends, then gives it back
//   board_tools_probe again             the identity, then again after a line of input;
//                                       under Windows KALO.dll is unloaded and loaded
//                                       between the two, as a host reloading its plug-in does
//   board_tools_probe host              a host's lines of input, one call each:
//                                       "identity", "read" (a driver call: "read ok" or
//                                       "read failed"), or "anew" (VboardBoardAnew: "anew N")
//   board_tools_probe tool WORD...      VboardBoardTool: "status N", then the output
//   board_tools_probe flash OFFSET [VALUE]
//                                       maps the 24 MiB flash window, prints "flash OFFSET
//                                       0xXX" (the byte there); with VALUE writes that byte
//                                       through the mapping: "write faulted" and status 3
//                                       when the write faults, "written" when it does not
//
// Prints one line per answer ("granted", "busy: TEXT", "unreachable N",
// "identity HEX"); the exit status is the function's answer. Under Windows
// it loads KALO.dll itself, so that it can unload it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interfaces/kalo.h"
#include "sim/kalo/board_tools.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

namespace {
HMODULE g_kalo = nullptr;
template <typename Fn>
Fn entry(const char* name) {
    if (!g_kalo) g_kalo = LoadLibraryA("KALO.dll");
    return g_kalo ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_kalo, name))) : nullptr;
}
int identity(char* buffer, uint32_t size) {
    auto fn = entry<int(__stdcall*)(char*, uint32_t)>("VboardBoardIdentity");
    return fn ? fn(buffer, size) : 99;
}
int sessionBegin(const char* holder, uint32_t waitMs, char* busy, uint32_t busySize) {
    auto fn = entry<int(__stdcall*)(const char*, uint32_t, char*, uint32_t)>("VboardSessionBegin");
    return fn ? fn(holder, waitMs, busy, busySize) : 99;
}
int sessionEnd() {
    auto fn = entry<int(__stdcall*)()>("VboardSessionEnd");
    return fn ? fn() : 99;
}
int readPort(uint16_t port, uint32_t* value) {
    auto fn = entry<int(__stdcall*)(uint16_t, uint32_t*, uint8_t)>("GetPortVal");
    return fn ? fn(port, value, 1) : 0;
}
int boardAnew() {
    auto fn = entry<int(__stdcall*)()>("VboardBoardAnew");
    return fn ? fn() : 99;
}
int boardTool(const char* const* words, uint32_t count, char* output, uint32_t size) {
    auto fn = entry<int(__stdcall*)(const char* const*, uint32_t, char*, uint32_t)>("VboardBoardTool");
    return fn ? fn(words, count, output, size) : 99;
}
void reload() {
    if (g_kalo) FreeLibrary(g_kalo);
    g_kalo = nullptr;
    if (GetModuleHandleA("KALO.dll")) std::printf("KALO.dll stayed loaded\n");
}
uint8_t* mapPhys(KaloPhysAddr physical, uint32_t size, KaloHandle* handle) {
    auto fn = entry<uint8_t*(__stdcall*)(KaloPhysAddr, uint32_t, KaloHandle*)>("MapPhysToLin");
    return fn ? fn(physical, size, handle) : nullptr;
}
LONG WINAPI onFault(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    std::printf("write faulted\n");
    std::fflush(stdout);
    ExitProcess(3);
}
void catchWriteFaults() { AddVectoredExceptionHandler(1, onFault); }
}  // namespace
#else
namespace {
int identity(char* buffer, uint32_t size) { return VboardBoardIdentity(buffer, size); }
int sessionBegin(const char* holder, uint32_t waitMs, char* busy, uint32_t busySize) {
    return VboardSessionBegin(holder, waitMs, busy, busySize);
}
int sessionEnd() { return VboardSessionEnd(); }
int readPort(uint16_t port, uint32_t* value) { return GetPortVal(port, value, 1); }
int boardAnew() { return VboardBoardAnew(); }
int boardTool(const char* const* words, uint32_t count, char* output, uint32_t size) {
    return VboardBoardTool(words, count, output, size);
}
void reload() {}
uint8_t* mapPhys(KaloPhysAddr physical, uint32_t size, KaloHandle* handle) { return MapPhysToLin(physical, size, handle); }
void onFault(int) {
    static const char said[] = "write faulted\n";
    if (::write(1, said, sizeof said - 1) < 0) _exit(4);
    _exit(3);
}
void catchWriteFaults() {
    struct sigaction a {};
    a.sa_handler = onFault;
    sigaction(SIGSEGV, &a, nullptr);
    sigaction(SIGBUS, &a, nullptr);
}
}  // namespace
#endif

namespace {
int printIdentity() {
    char id[VBOARD_IDENTITY_DIGITS + 1];
    const int rc = identity(id, sizeof id);
    if (rc == 0) std::printf("identity %s\n", id);
    else std::printf("unreachable %d\n", rc);
    std::fflush(stdout);
    return rc;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "identity") == 0) return printIdentity();
    if (argc >= 2 && std::strcmp(argv[1], "again") == 0) {
        if (printIdentity() != 0) return 1;
        reload();
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) return 64;
        return printIdentity();
    }
    if (argc >= 2 && std::strcmp(argv[1], "host") == 0) {
        char line[64];
        int rc = 0;
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::strncmp(line, "anew", 4) == 0) {
                rc = boardAnew();
                std::printf("anew %d\n", rc);
                std::fflush(stdout);
            } else if (std::strncmp(line, "read", 4) == 0) {
                uint32_t value = 0;
                rc = readPort(0x80, &value) ? 0 : 1;  // the POST code port
                std::printf(rc == 0 ? "read ok\n" : "read failed\n");
                std::fflush(stdout);
            } else {
                rc = printIdentity();
            }
        }
        return rc;
    }
    if (argc >= 3 && std::strcmp(argv[1], "tool") == 0) {
        static char output[16384];
        const int rc = boardTool(argv + 2, uint32_t(argc - 2), output, sizeof output);
        std::printf("status %d\n%s", rc, output);
        return rc < 0 ? 1 : rc;
    }
    if (argc >= 4 && std::strcmp(argv[1], "begin") == 0) {
        char busy[128];
        const int rc = sessionBegin(argv[2], uint32_t(std::strtoul(argv[3], nullptr, 10)), busy, sizeof busy);
        if (rc == 0) std::printf("granted\n");
        else if (rc == 1) std::printf("busy: %s\n", busy);
        else std::printf("unreachable %d\n", rc);
        return rc;
    }
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) {
        char busy[128];
        const int rc = sessionBegin(argv[2], 0, busy, sizeof busy);
        std::printf(rc == 0 ? "granted\n" : rc == 1 ? "busy: %s\n" : "unreachable\n", busy);
        std::fflush(stdout);
        if (rc != 0) return rc;
        while (std::getchar() != EOF) {
        }
        return sessionEnd();
    }
    if (argc >= 3 && std::strcmp(argv[1], "flash") == 0) {
        constexpr uint32_t kWindowBase = 0xFE800000, kWindowSize = 0x1800000;
        const uint32_t offset = uint32_t(std::strtoul(argv[2], nullptr, 0)) % kWindowSize;
        KaloHandle handle = 0;
        uint8_t* window = mapPhys(kWindowBase, kWindowSize, &handle);
        if (!window) {
            std::printf("cannot map the flash window\n");
            return 2;
        }
        std::printf("flash 0x%X 0x%02X\n", unsigned(offset), unsigned(window[offset]));
        std::fflush(stdout);
        if (argc < 4) return 0;
        catchWriteFaults();
        *static_cast<volatile uint8_t*>(window + offset) = uint8_t(std::strtoul(argv[3], nullptr, 0));
        std::printf("written\n");
        return 0;
    }
    std::fprintf(stderr, "usage: board_tools_probe identity | again | host | tool WORD... | begin HOLDER MS | hold HOLDER | "
                         "flash OFFSET [VALUE]\n");
    return 64;
}
