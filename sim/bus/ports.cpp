/*
 * Routes port accesses to the devices that claimed the ports and wraps the driver's side in size
 * checks, power faults and tracing. in() and out() validate and mask, then the route functions
 * pass the access whole to one claim or split it into single bytes. A read is recorded after
 * routing, when its value is known, while a write is recorded before the device sees it.
 */
#include "sim/bus/ports.h"

#include <stdexcept>

#include "sim/clock.h"
#include "sim/faults.h"
#include "sim/trace.h"

namespace sim {

// Byte i lands in bits 8*i and up, so bytes 0x34 and 0x12 from two consecutive ports read as
// 0x1234. inByte() runs in ascending port order, which matters for registers whose reads have
// effects.
uint32_t BytePortDevice::in(IoPort port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(inByte(IoPort(port + i))) << (8 * i);
    return v;
}

void BytePortDevice::out(IoPort port, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; ++i) outByte(IoPort(port + i), uint8_t(value >> (8 * i)));
}

void PortSpace::attach(IoPort first, IoPort last, PortDevice* device, std::string name) {
    if (last < first || !device) throw std::invalid_argument("port claim " + name + " is empty");
    // Both ends are inclusive, so claims that share even one port collide. claimAt() can therefore
    // stop at its first match.
    for (const auto& c : claims_)
        if (first <= c.last && last >= c.first)
            throw std::invalid_argument("port claim " + name + " overlaps " + c.name);
    claims_.push_back({first, last, device, std::move(name)});
}

const PortSpace::Claim* PortSpace::claimAt(IoPort port) const {
    for (const auto& c : claims_)
        if (port >= c.first && port <= c.last) return &c;
    return nullptr;
}

PortDevice* PortSpace::deviceAt(IoPort port) const {
    const Claim* c = claimAt(port);
    return c ? c->device : nullptr;
}

uint32_t PortSpace::route_in(IoPort port, unsigned size) {
    const Claim* c = claimAt(port);
    // The last port is computed in 32 bits so that the sum is not cut to the port type before the
    // comparison.
    if (c && uint32_t(port) + size - 1 <= c->last) return c->device->in(port, size);
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        IoPort p = IoPort(port + i);
        const Claim* b = claimAt(p);
        // Unclaimed bytes are filled with ones: a two-byte read where only the first port is
        // claimed and returns 0x12 gives 0xFF12.
        v |= (b ? b->device->in(p, 1) & 0xFF : 0xFFu) << (8 * i);
    }
    return v;
}

void PortSpace::route_out(IoPort port, unsigned size, uint32_t value) {
    const Claim* c = claimAt(port);
    if (c && uint32_t(port) + size - 1 <= c->last) {
        c->device->out(port, size, value);
        return;
    }
    // Bytes go out lowest port first, and those without a claim are dropped.
    for (unsigned i = 0; i < size; ++i) {
        IoPort p = IoPort(port + i);
        if (const Claim* b = claimAt(p)) b->device->out(p, 1, (value >> (8 * i)) & 0xFF);
    }
}

bool PortSpace::in(IoPort port, unsigned size, uint32_t& value) {
    if (size != 1 && size != 2 && size != 4) return false;
    // A failed read leaves the caller's value untouched and records nothing.
    if (faults_.poweredOff()) return false;  // nothing on the bus answers
    clock_.poll();
    uint32_t v = route_in(port, size);
    // Four-byte accesses skip the mask, since shifting a 32-bit one by 32 is undefined.
    if (size < 4) v &= (1u << (8 * size)) - 1;
    value = v;
    TraceEvent e;
    e.kind = TraceKind::PortIn;
    e.time_ms = clock_.now_ms();
    e.address = port;
    e.size = size;
    e.value = v;
    trace_.record(e);
    return true;
}

bool PortSpace::out(IoPort port, unsigned size, uint32_t value) {
    if (size != 1 && size != 2 && size != 4) return false;
    clock_.poll();
    // Masked before recording, so the trace and the device see the same value.
    if (size < 4) value &= (1u << (8 * size)) - 1;
    // The write is recorded before the device acts on it, so an SMI raised by
    // this write appears after it, as on the bus.
    TraceEvent e;
    e.kind = TraceKind::PortOut;
    e.time_ms = clock_.now_ms();
    e.address = port;
    e.size = size;
    e.value = value;
    // Checked after poll(), so the answer reflects whatever the due timers did. With the power
    // already off, the write fails unrecorded, unlike the write that meets the cut below.
    if (faults_.poweredOff()) return false;
    if (faults_.takePortWriteCut(port)) {
        // The power goes as the CPU issues this write: no device sees it.
        e.note = "power-cut";
        trace_.record(e);
        return false;
    }
    trace_.record(e);
    route_out(port, size, value);
    return true;
}

}  // namespace sim
