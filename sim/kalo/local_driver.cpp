#include <cstdio>

#include "sim/board.h"
#include "sim/kalo/driver.h"

namespace sim {

namespace {
bool validSize(uint8_t size) { return size == 1 || size == 2 || size == 4; }
}  // namespace

bool LocalDriver::portIn(uint16_t port, uint8_t size, uint32_t& value) {
    return validSize(size) && board_.ports().in(port, size, value);
}

bool LocalDriver::portOut(uint16_t port, uint32_t value, uint8_t size, SmiRegisters* regs) {
    // An invalid width fails before the registers are touched.
    if (!validSize(size)) return false;
    auto& cpu = board_.cpuRegisters();
    // Without a caller's block the registers start from zero, so nothing remains from an earlier
    // write.
    cpu = regs ? *regs : SmiRegisters{};
    // The written byte is in AL, as the OUT instruction takes it.
    cpu[0] = (cpu[0] & ~0xFFu) | (value & 0xFF);
    bool ok = board_.ports().out(port, size, value);
    // Copied back even when the write failed, so the caller sees the registers as the port access
    // left them.
    if (regs) *regs = cpu;
    return ok;
}

uint8_t* LocalDriver::map(uint64_t phys, uint32_t size, uint64_t& handle) {
    return board_.memory().map(phys, size, &handle);
}

bool LocalDriver::unmap(uint64_t handle, uint8_t* linear) { return board_.memory().unmap(handle, linear); }

uint64_t LocalDriver::allocate(uint32_t size, uint64_t& handle) { return board_.memory().allocate(size, &handle); }

bool LocalDriver::free(uint64_t handle) { return board_.memory().free(handle); }

bool LocalDriver::readMsr(uint32_t index, uint64_t& value) { return board_.msrs().read(index, value); }

bool LocalDriver::writeMsr(uint32_t index, uint64_t value) { return board_.msrs().write(index, value); }

// Only records the address in the trace, with the board's time; calling the function is left to
// the caller.
void LocalDriver::callback(uint64_t value) {
    TraceEvent e;
    e.kind = TraceKind::Callback;
    e.time_ms = board_.clock().now_ms();
    e.value = value;
    board_.trace().record(e);
}

bool LocalDriver::hasFirmwareTableService() { return board_.hasFirmwareTableService(); }

uint32_t LocalDriver::firmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) {
    return board_.getSystemFirmwareTable(provider, id, buffer, size);
}

void LocalDriver::cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    CpuidRegs r = board_.msrs().cpuid(leaf, subleaf);
    regs[0] = r.eax;
    regs[1] = r.ebx;
    regs[2] = r.ecx;
    regs[3] = r.edx;
}

uint32_t LocalDriver::tickCount() {
    // Moves the clock on by 1 ms, so a loop that waits for the tick count to
    // pass a mark always ends.
    uint32_t now = uint32_t(board_.clock().now_ms());
    // The value returned is the time before this step: with a virtual clock at 100, the call
    // returns 100 and leaves 101.
    board_.clock().advance(1);
    return now;
}

// A zero sleep still counts as 1 ms, so a loop of zero sleeps moves a virtual clock forward.
void LocalDriver::sleep(uint32_t ms) { board_.clock().advance(ms ? ms : 1); }

bool LocalDriver::virtualClock() const { return board_.clock().isVirtual(); }

bool LocalDriver::identity(std::string& id) {
    try {
        id = board_.state().identity();
        return true;
    } catch (const StateError& e) {
        std::fprintf(stderr, "KALO: virtual board: %s\n", e.what());
        return false;
    }
}

}  // namespace sim
