// The kernel32 functions the deliverables call, for the Linux builds, over
// the process's board: the clock is the board's virtual clock, debug output
// is kept (the latest lines) for tests and `torvik --debug`.
#define K32_BUILDING_LIBRARY
#include "interfaces/kernel32.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sim/board.h"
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
    Board* b = processBoardOrNull();
    return b ? b->getSystemFirmwareTable(provider, id, buffer, size) : 0;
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

// The tick count reads the virtual clock and moves it on by 1 ms, so a loop
// that waits for the tick count to pass a mark always ends.
K32_IMPORT uint32_t KALO_STDCALL GetTickCount(void) {
    sim::BoardLock lock;
    sim::Board* b = sim::processBoardOrNull();
    if (!b) {
        // A board that could not be loaded has no clock, but time still
        // passes for the caller: a wait on the tick count must end.
        static uint32_t ticks = 0;
        return ticks++;
    }
    uint32_t now = uint32_t(b->clock().now_ms());
    b->clock().advance(1);
    return now;
}

K32_IMPORT void KALO_STDCALL Sleep(uint32_t milliseconds) {
    sim::BoardLock lock;
    if (sim::Board* b = sim::processBoardOrNull()) b->clock().advance(milliseconds ? milliseconds : 1);
}

K32_IMPORT K32Module KALO_STDCALL LoadLibraryA(const char* name) {
    if (!name) return nullptr;
    if (sim::equalsIgnoringCase(name, "kernel32.dll") || sim::equalsIgnoringCase(name, "kernel32")) return &sim::kernel32Module;
    return nullptr;
}

K32_IMPORT K32Proc KALO_STDCALL GetProcAddress(K32Module module, const char* name) {
    if (module != &sim::kernel32Module || !name) return nullptr;
    sim::BoardLock lock;
    sim::Board* b = sim::processBoardOrNull();
    if (b && std::strcmp(name, "GetSystemFirmwareTable") == 0 && b->hasFirmwareTableService())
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
    sim::Board* b = sim::processBoardOrNull();
    sim::CpuidRegs r = b ? b->msrs().cpuid(leaf, subleaf) : sim::CpuidRegs{};
    regs[0] = r.eax;
    regs[1] = r.ebx;
    regs[2] = r.ecx;
    regs[3] = r.edx;
}
