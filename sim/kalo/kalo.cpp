// KALO over the virtual board: the ten functions of the maker's driver
// library, with their names and calling conventions. Results: 1 for success
// and 0 for failure (MapPhysToLin: null; AllocatePhysMemory: address 0).
// A board whose profile or state cannot be loaded fails every call, after
// one message on stderr. The front end's progress callback runs outside the
// board lock.
#define KALO_BUILDING_LIBRARY
#include "interfaces/kalo.h"

#include "sim/board.h"
#include "sim/kalo/process.h"

namespace {

using sim::BoardLock;
sim::Board* theBoard() { return sim::processBoardOrNull(); }

bool validSize(uint8_t size) { return size == 1 || size == 2 || size == 4; }

int portWrite(uint16_t port, uint32_t value, uint8_t size, const KaloSmiRegs* regs, KaloSmiRegs* writeBack) {
    BoardLock lock;
    sim::Board* b = theBoard();
    if (!b || !validSize(size)) return 0;
    auto& cpu = b->cpuRegisters();
    cpu = {};
    if (regs)
        for (size_t i = 0; i < cpu.size(); ++i) cpu[i] = regs->word[i];
    // The written byte is in AL, as the OUT instruction takes it.
    cpu[0] = (cpu[0] & ~0xFFu) | (value & 0xFF);
    bool ok = b->ports().out(port, size, value);
    if (writeBack)
        for (size_t i = 0; i < cpu.size(); ++i) writeBack->word[i] = cpu[i];
    return ok ? 1 : 0;
}

}  // namespace

extern "C" {

KALO_IMPORT int KALO_STDCALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
    BoardLock lock;
    sim::Board* b = theBoard();
    if (!b || !value || !validSize(size)) return 0;
    uint32_t v = 0;
    if (!b->ports().in(port, size, v)) return 0;
    *value = v;
    return 1;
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
    BoardLock lock;
    sim::Board* b = theBoard();
    if (!b) return nullptr;
    uint64_t h = 0;
    uint8_t* p = b->memory().map(physical, size, &h);
    if (p && handle) *handle = KaloHandle(h);
    return p;
}

KALO_IMPORT int KALO_STDCALL UnmapPhysicalMemory(KaloHandle handle, uint8_t* linear) {
    BoardLock lock;
    sim::Board* b = theBoard();
    return b && b->memory().unmap(handle, linear) ? 1 : 0;
}

KALO_IMPORT KaloPhysAddr KALO_STDCALL AllocatePhysMemory(uint32_t size, KaloHandle* handle) {
    BoardLock lock;
    sim::Board* b = theBoard();
    if (!b) return 0;
    uint64_t h = 0;
    sim::PhysAddr p = b->memory().allocate(size, &h);
    if (p && handle) *handle = KaloHandle(h);
    return KaloPhysAddr(p);
}

KALO_IMPORT int KALO_STDCALL FreePhysMemory(KaloHandle handle) {
    BoardLock lock;
    sim::Board* b = theBoard();
    return b && b->memory().free(handle) ? 1 : 0;
}

KALO_IMPORT int KALO_STDCALL KALO_ReadMSR(uint32_t index, uint64_t* value) {
    BoardLock lock;
    sim::Board* b = theBoard();
    if (!b || !value) return 0;
    return b->msrs().read(index, *value) ? 1 : 0;
}

KALO_IMPORT int KALO_STDCALL KALO_WriteMSR(uint32_t index, uint64_t* value) {
    BoardLock lock;
    sim::Board* b = theBoard();
    if (!b || !value) return 0;
    return b->msrs().write(index, *value) ? 1 : 0;
}

namespace {
void runCallback(uintptr_t callback, const KaloProgressRecord& record) {
    if (BoardLock lock; sim::Board* b = theBoard()) {
        sim::TraceEvent e;
        e.kind = sim::TraceKind::Callback;
        e.time_ms = b->clock().now_ms();
        e.value = callback;
        b->trace().record(e);
    }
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

}  // extern "C"
