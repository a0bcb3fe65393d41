// KALO over the virtual board: the ten functions of the maker's driver
// library, with their names and calling conventions, and our board-tool
// functions (sim/kalo/board_tools.h). Results: 1 for success
// and 0 for failure (MapPhysToLin: null; AllocatePhysMemory: address 0).
// A board that cannot be reached fails every call, after one message on
// stderr, as a library whose driver is missing does. No C++ exception leaves
// these functions: whatever the board cannot do (a mapping it has no memory
// for) fails the call. The front end's progress callback runs outside the
// board lock.
#define KALO_BUILDING_LIBRARY
#include "interfaces/kalo.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "sim/kalo/board_tools.h"
#include "sim/kalo/driver.h"
#include "sim/kalo/host_os.h"
#include "sim/kalo/process.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using sim::BoardLock;

// Runs fn on the process's driver under the board lock; fail when there is
// none or fn throws.
template <typename T, typename Fn>
T withDriver(T fail, Fn fn) {
    try {
        BoardLock lock;
        sim::Driver* d = sim::processDriverOrNull();
        return d ? fn(*d) : fail;
    } catch (const std::exception&) {
        return fail;
    } catch (...) {
        return fail;
    }
}

int portWrite(uint16_t port, uint32_t value, uint8_t size, const KaloSmiRegs* regs, KaloSmiRegs* writeBack) {
    return withDriver(0, [&](sim::Driver& d) {
        sim::SmiRegisters cpu{};
        if (regs)
            for (size_t i = 0; i < cpu.size(); ++i) cpu[i] = regs->word[i];
        bool ok = d.portOut(port, value, size, &cpu);
        if (writeBack)
            for (size_t i = 0; i < cpu.size(); ++i) writeBack->word[i] = cpu[i];
        return ok ? 1 : 0;
    });
}

}  // namespace

extern "C" {

KALO_IMPORT int KALO_STDCALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
    if (!value) return 0;
    return withDriver(0, [&](sim::Driver& d) {
        uint32_t v = 0;
        if (!d.portIn(port, size, v)) return 0;
        *value = v;
        return 1;
    });
}

KALO_IMPORT int KALO_STDCALL SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
    return portWrite(port, value, size, nullptr, nullptr);
}

#if defined(__x86_64__) || defined(_WIN64)
KALO_IMPORT int KALO_STDCALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, KaloSmiRegs* regs) {
    // The caller's block takes the registers as the SMI handler left them.
    return portWrite(port, value, size, regs, regs);
}
#else
KALO_IMPORT int KALO_STDCALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, KaloSmiRegs regs) {
    return portWrite(port, value, size, &regs, nullptr);
}
#endif

KALO_IMPORT uint8_t* KALO_STDCALL MapPhysToLin(KaloPhysAddr physical, uint32_t size, KaloHandle* handle) {
    return withDriver<uint8_t*>(nullptr, [&](sim::Driver& d) {
        uint64_t h = 0;
        uint8_t* p = d.map(physical, size, h);
        if (p && handle) *handle = KaloHandle(h);
        return p;
    });
}

KALO_IMPORT int KALO_STDCALL UnmapPhysicalMemory(KaloHandle handle, uint8_t* linear) {
    return withDriver(0, [&](sim::Driver& d) { return d.unmap(handle, linear) ? 1 : 0; });
}

KALO_IMPORT KaloPhysAddr KALO_STDCALL AllocatePhysMemory(uint32_t size, KaloHandle* handle) {
    return withDriver<KaloPhysAddr>(0, [&](sim::Driver& d) {
        uint64_t h = 0;
        uint64_t p = d.allocate(size, h);
        if (p && handle) *handle = KaloHandle(h);
        return KaloPhysAddr(p);
    });
}

KALO_IMPORT int KALO_STDCALL FreePhysMemory(KaloHandle handle) {
    return withDriver(0, [&](sim::Driver& d) { return d.free(handle) ? 1 : 0; });
}

KALO_IMPORT int KALO_STDCALL KALO_ReadMSR(uint32_t index, uint64_t* value) {
    if (!value) return 0;
    return withDriver(0, [&](sim::Driver& d) { return d.readMsr(index, *value) ? 1 : 0; });
}

KALO_IMPORT int KALO_STDCALL KALO_WriteMSR(uint32_t index, uint64_t* value) {
    if (!value) return 0;
    return withDriver(0, [&](sim::Driver& d) { return d.writeMsr(index, *value) ? 1 : 0; });
}

namespace {
void runCallback(uintptr_t callback, const KaloProgressRecord& record) {
    withDriver(0, [&](sim::Driver& d) {
        d.callback(callback);
        return 0;
    });
    if (!callback) return;
    KaloProgressRecord copy = record;
    reinterpret_cast<KaloProgressCallback>(callback)(&copy);
}
}  // namespace

#if defined(__x86_64__) || defined(_WIN64)
KALO_IMPORT void KALO_CDECL SEG32_CALLBACK(uintptr_t callback, const KaloProgressRecord* record) {
    if (record) runCallback(callback, *record);
}
#else
KALO_IMPORT void KALO_CDECL SEG32_CALLBACK(uintptr_t callback, KaloProgressRecord record) {
    runCallback(callback, record);
}
#endif

namespace {
// text into buffer, cut to size with its NUL.
void copyText(const std::string& text, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

// How often a session that another holds is asked for again while waiting.
constexpr uint32_t kSessionRetryMs = 25;
}  // namespace

KALO_IMPORT int KALO_STDCALL VboardBoardIdentity(char* buffer, uint32_t size) {
    if (buffer && size) buffer[0] = 0;
    std::string id;
    if (!withDriver(false, [&](sim::Driver& d) { return d.identity(id); })) return 1;
    if (!buffer || size < VBOARD_IDENTITY_DIGITS + 1) return 2;
    copyText(id, buffer, size);
    return 0;
}

KALO_IMPORT int KALO_STDCALL VboardSessionBegin(const char* holder, uint32_t waitMs, char* busy, uint32_t busySize) {
    if (busy && busySize) busy[0] = 0;
    const std::string who = holder ? holder : "";
    const uint64_t deadline = sim::hostos::monotonicMs() + waitMs;
    for (;;) {
        std::string busyHolder;
        uint64_t since = 0;
        // Each try under the board lock; the waits between them outside it.
        const auto answer = withDriver(sim::Driver::Session::Unreachable,
                                       [&](sim::Driver& d) { return d.sessionBegin(who, busyHolder, since); });
        if (answer == sim::Driver::Session::Granted) return 0;
        if (answer == sim::Driver::Session::Unreachable) return 2;
        const uint64_t now = sim::hostos::monotonicMs();
        if (now >= deadline) {
            copyText(busyHolder + " since " + sim::hostos::localClockTime(since), busy, busySize);
            return 1;
        }
        sim::hostos::sleepMs(uint32_t(deadline - now < kSessionRetryMs ? deadline - now : kSessionRetryMs));
    }
}

KALO_IMPORT int KALO_STDCALL VboardSessionEnd(void) {
    return withDriver(false, [](sim::Driver& d) { return d.sessionEnd(); }) ? 0 : 2;
}

KALO_IMPORT int KALO_STDCALL VboardBoardAnew(void) {
    try {
        std::string error;
        return sim::reachProcessBoardAnew(error) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

KALO_IMPORT int KALO_STDCALL VboardBoardTool(const char* const* words, uint32_t count, char* output,
                                             uint32_t outputSize) {
    if (output && outputSize) output[0] = 0;
    try {
        std::vector<std::string> args;
        for (uint32_t i = 0; i < count; ++i) {
            if (!words || !words[i]) {
                copyText("a board-tool command word is missing", output, outputSize);
                return -1;
            }
            args.emplace_back(words[i]);
        }
        std::string text;
        const int status = sim::runProcessBoardTool(args, text);
        copyText(text, output, outputSize);
        return status;
    } catch (...) {
        copyText("the board-tool command could not be sent", output, outputSize);
        return -1;
    }
}

#if defined(_WIN32)
// Unloading KALO.dll (FreeLibrary of the last module that imports it) ends
// its connection to the board; it runs no thread of its own. At process
// exit there is nothing to tidy.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) sim::closeProcessBoard();
    return TRUE;
}
#endif

}  // extern "C"
