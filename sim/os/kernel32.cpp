// The kernel32 functions the deliverables call, for the Linux builds, over
// the process's board: the clock is the board's (virtual in this process,
// real in a board process), debug output is kept (the latest lines) for tests
// and `torvik --debug`.
#define K32_BUILDING_LIBRARY
#include "interfaces/kernel32.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/kalo/driver.h"
#include "sim/kalo/host_os.h"
#include "sim/kalo/process.h"

namespace sim {

namespace {
struct DebugRecord {
    std::deque<std::string> lines;
    uint64_t dropped = 0;

    void add(const char* text) {
        if (lines.size() >= kDebugLineLimit) {
            lines.pop_front();
            ++dropped;
        }
        lines.emplace_back(text, strnlen(text, kDebugLineBytes));
    }
};

DebugRecord& debugRecord() {
    static DebugRecord record;
    return record;
}

// The one module this stand-in offers.
int kernel32Module;

bool equalsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

uint32_t KALO_STDCALL getSystemFirmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) {
    BoardLock lock;
    Driver* d = processDriverOrNull();
    return d ? d->firmwareTable(provider, id, buffer, size) : 0;
}
}  // namespace

std::vector<std::string> debugLines() {
    BoardLock lock;
    return {debugRecord().lines.begin(), debugRecord().lines.end()};
}

uint64_t debugLinesDropped() {
    BoardLock lock;
    return debugRecord().dropped;
}

void clearDebugLines() {
    BoardLock lock;
    debugRecord().lines.clear();
    debugRecord().dropped = 0;
}

}  // namespace sim

extern "C" {

K32_IMPORT void KALO_STDCALL OutputDebugStringA(const char* text) {
    sim::BoardLock lock;
    sim::debugRecord().add(text ? text : "");
}

// The board's clock: in this process, virtual (the tick count moves it on by
// 1 ms, so a loop that waits for it to pass a mark always ends); a board
// process's runs in real time unless it was started on a virtual clock,
// which its clients move as this process's does. Without a board, the
// process's own time.
K32_IMPORT uint32_t KALO_STDCALL GetTickCount(void) {
    sim::BoardLock lock;
    sim::Driver* d = sim::processDriverOrNull();
    return d ? d->tickCount() : uint32_t(sim::hostos::monotonicMs());
}

K32_IMPORT void KALO_STDCALL Sleep(uint32_t milliseconds) {
    {
        sim::BoardLock lock;
        sim::Driver* d = sim::processDriverOrNull();
        if (d && d->virtualClock()) return d->sleep(milliseconds);
    }
    // Real time passes without the board lock held.
    sim::hostos::sleepMs(milliseconds);
}

K32_IMPORT K32Module KALO_STDCALL LoadLibraryA(const char* name) {
    if (!name) return nullptr;
    if (sim::equalsIgnoringCase(name, "kernel32.dll") || sim::equalsIgnoringCase(name, "kernel32")) return &sim::kernel32Module;
    return nullptr;
}

K32_IMPORT K32Proc KALO_STDCALL GetProcAddress(K32Module module, const char* name) {
    if (module != &sim::kernel32Module || !name) return nullptr;
    sim::BoardLock lock;
    sim::Driver* d = sim::processDriverOrNull();
    if (d && std::strcmp(name, "GetSystemFirmwareTable") == 0 && d->hasFirmwareTableService())
        // The caller casts it back to GetSystemFirmwareTableFn, as with the real
        // GetProcAddress; the detour through void* keeps the cast explicit.
        return reinterpret_cast<K32Proc>(reinterpret_cast<void*>(&sim::getSystemFirmwareTable));
    return nullptr;
}

}  // extern "C"

// CPUID as the board's processor answers it: the plug-in's Cpuid primitive
// calls this in the Linux builds instead of executing the instruction.
extern "C" K32_IMPORT void KALO_CDECL VboardCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    sim::BoardLock lock;
    sim::Driver* d = sim::processDriverOrNull();
    if (d) {
        d->cpuid(leaf, subleaf, regs);
    } else {
        for (int i = 0; i < 4; ++i) regs[i] = 0;
    }
}
