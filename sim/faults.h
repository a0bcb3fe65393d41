// What goes wrong and when. Tests (and later the board tool) arm faults; the
// bus and the firmware consult the plan at the moment an access happens.
// Every fault is counted down: count < 0 means for ever.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/types.h"

namespace sim {

// How an SMBus cycle goes wrong: the device NAKs (DEV_ERR), a collision
// (BUS_ERR), the controller reports the cycle failed (FAILED), or the device
// holds the bus and the cycle never completes.
enum class SmbusFault : uint8_t { Nak, BusError, Failed, NoCompletion };
struct SmbusFaultHit {
    SmbusFault kind;
    unsigned afterBytes;  // block cycles: the fault strikes once this many data bytes moved
};

class FaultPlan {
public:
    // Mappings that touch [first, last] fail (MapPhysToLin returns null).
    void failMapsIn(PhysAddr first, PhysAddr last, int count = -1);
    // The n-th mapping from now (1 = the next one) fails, wherever it is.
    void failNthMap(uint64_t n);
    // The next count allocations fail (AllocatePhysMemory returns 0).
    void failAllocations(int count = -1);
    // The firmware takes the ACPI global lock now (or as soon as the current
    // owner releases it) and holds it for ms of board time; nullopt = for ever.
    void holdGlobalLock(std::optional<uint64_t> ms);
    // The next count SMBus cycles to the 7-bit address (any address when
    // nullopt) go wrong as kind.
    void failSmbusCycles(SmbusFault kind, int count = 1, std::optional<uint8_t> address = std::nullopt,
                         unsigned afterBytes = 0);

    void clear();

    // Consulted by the bus: true when this mapping must fail (and counts it).
    bool takeMapFault(PhysAddr base, uint64_t size);
    bool takeAllocationFault();
    // Consulted by the SMBus host controller at each START.
    std::optional<SmbusFaultHit> takeSmbusFault(uint8_t address);

    // The firmware's lock owner listens for holdGlobalLock requests.
    using LockHoldListener = std::function<void(std::optional<uint64_t>)>;
    void onHoldGlobalLock(LockHoldListener listener) { lockListener_ = std::move(listener); }

private:
    struct RangeFault {
        PhysAddr first, last;
        int count;
    };
    std::vector<RangeFault> mapRanges_;
    std::vector<uint64_t> nthMaps_;  // absolute map ordinals that fail
    uint64_t mapOrdinal_ = 0;
    int allocationFaults_ = 0;
    struct SmbusRule {
        SmbusFaultHit hit;
        int count;
        std::optional<uint8_t> address;
    };
    std::vector<SmbusRule> smbus_;
    LockHoldListener lockListener_;
};

}  // namespace sim
