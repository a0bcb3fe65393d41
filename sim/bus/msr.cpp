/*
 * Keeps the processor's registers in two maps, plain values and handlers, and serves driver
 * accesses from whichever holds the index. Set, handle and remove keep an index out of both maps
 * at once, so lookup order never matters. Driver reads and writes run due timers first and leave
 * one trace event, even when they fail.
 */
#include "sim/bus/msr.h"

#include "sim/clock.h"
#include "sim/trace.h"

namespace sim {

void MsrSpace::set(uint32_t index, uint64_t value) {
    handlers_.erase(index);
    plain_[index] = value;
}

void MsrSpace::handle(uint32_t index, MsrHandler handler) {
    plain_.erase(index);
    handlers_[index] = std::move(handler);
}

void MsrSpace::remove(uint32_t index) {
    plain_.erase(index);
    handlers_.erase(index);
}

std::optional<uint64_t> MsrSpace::peek(uint32_t index) const {
    auto it = plain_.find(index);
    if (it != plain_.end()) return it->second;
    auto h = handlers_.find(index);
    // A handler without a read function counts as an unimplemented index, just like one that
    // returns nullopt.
    if (h != handlers_.end() && h->second.read) return h->second.read();
    return std::nullopt;
}

bool MsrSpace::read(uint32_t index, uint64_t& value) {
    clock_.poll();
    std::optional<uint64_t> v;
    if (auto it = plain_.find(index); it != plain_.end())
        v = it->second;
    else if (auto h = handlers_.find(index); h != handlers_.end() && h->second.read)
        v = h->second.read();
    // On failure the caller's value stays as it was, while the trace event carries 0 with ok
    // false.
    if (v) value = *v;
    TraceEvent e;
    e.kind = TraceKind::MsrRead;
    e.time_ms = clock_.now_ms();
    e.address = index;
    e.value = v.value_or(0);
    e.ok = v.has_value();
    trace_.record(e);
    return v.has_value();
}

bool MsrSpace::write(uint32_t index, uint64_t value) {
    clock_.poll();
    bool ok = false;
    // Writing never creates a register: an index in neither map fails.
    if (auto it = plain_.find(index); it != plain_.end()) {
        it->second = value;
        ok = true;
    } else if (auto h = handlers_.find(index); h != handlers_.end() && h->second.write) {
        ok = h->second.write(value);
    }
    TraceEvent e;
    e.kind = TraceKind::MsrWrite;
    e.time_ms = clock_.now_ms();
    e.address = index;
    e.value = value;
    e.ok = ok;
    trace_.record(e);
    return ok;
}

void MsrSpace::setCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegs regs) { cpuid_[{leaf, subleaf}] = regs; }

CpuidRegs MsrSpace::cpuid(uint32_t leaf, uint32_t subleaf) const {
    auto it = cpuid_.find({leaf, subleaf});
    return it != cpuid_.end() ? it->second : CpuidRegs{};
}

}  // namespace sim
