// The I/O port space. Devices claim port ranges; an access of 1, 2 or 4 bytes
// goes whole to the device that decodes all of its bytes, otherwise it is
// split into byte accesses (as the bus does when an access spans decoders).
// Ports nobody decodes read all ones and drop writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/types.h"

namespace sim {

class Trace;
class Clock;
class FaultPlan;

// The driver-visible face of a device on the port bus. port is absolute;
// size is 1, 2 or 4 and the access lies inside the device's claimed range.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint32_t in(IoPort port, unsigned size) = 0;
    virtual void out(IoPort port, unsigned size, uint32_t value) = 0;
};

// A device whose registers are bytes with their own access rules; wider
// accesses are composed little-endian from byte accesses in ascending order.
class BytePortDevice : public PortDevice {
public:
    uint32_t in(IoPort port, unsigned size) override;
    void out(IoPort port, unsigned size, uint32_t value) override;

protected:
    virtual uint8_t inByte(IoPort port) = 0;
    virtual void outByte(IoPort port, uint8_t value) = 0;
};

class PortSpace {
public:
    PortSpace(Trace& trace, Clock& clock, FaultPlan& faults) : trace_(trace), clock_(clock), faults_(faults) {}

    // Claims [first, last] for device (not owned). Overlapping claims are a
    // board construction error and throw.
    void attach(IoPort first, IoPort last, PortDevice* device, std::string name = {});

    // Driver accesses, traced. size must be 1, 2 or 4 (false otherwise).
    bool in(IoPort port, unsigned size, uint32_t& value);
    bool out(IoPort port, unsigned size, uint32_t value);

    // Which device claims port (nullptr: none).
    PortDevice* deviceAt(IoPort port) const;

private:
    struct Claim {
        IoPort first, last;
        PortDevice* device;
        std::string name;
    };
    const Claim* claimAt(IoPort port) const;
    uint32_t route_in(IoPort port, unsigned size);
    void route_out(IoPort port, unsigned size, uint32_t value);

    Trace& trace_;
    Clock& clock_;
    FaultPlan& faults_;
    std::vector<Claim> claims_;
};

}  // namespace sim
