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

    void clear();

    // Consulted by the bus: true when this mapping must fail (and counts it).
    bool takeMapFault(PhysAddr base, uint64_t size);
    bool takeAllocationFault();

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
    LockHoldListener lockListener_;
};

}  // namespace sim
