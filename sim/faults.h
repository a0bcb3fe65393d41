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
    // Overclocking mailbox (MSR 0x150). The next count commands stay busy
    // for `polls` reads after they are written.
    void slowOcMailbox(uint64_t polls, int count = -1);
    // Another agent holds the mailbox busy for the next `polls` reads
    // (UINT64_MAX: for ever); writes meanwhile are dropped.
    void holdOcMailbox(uint64_t polls);
    // The replies of the next count commands read back unstably: halves
    // bit 0 the data dword, bit 1 the upper dword.
    void unstableOcMailbox(uint32_t halves, int count = -1);

    // The power goes at a port write: the one after the next afterWrites
    // writes to port (to any port when nullopt; 0: the next one). That
    // write reaches no device, and the board is off from then on: no port
    // answers, and a board process powers off before it answers the request.
    void cutPowerAtPortWrite(uint64_t afterWrites, std::optional<uint16_t> port = std::nullopt);

    void clear();

    // Consulted by the bus: true when this mapping must fail (and counts it).
    bool takeMapFault(PhysAddr base, uint64_t size);
    bool takeAllocationFault();
    // Consulted by the SMBus host controller at each START.
    std::optional<SmbusFaultHit> takeSmbusFault(uint8_t address);
    // Consulted by the overclocking mailbox: the busy reads of a command
    // being started, whether this read sees it held busy (and counts it),
    // whether it is held now, and the unstable halves of a finished reply.
    uint64_t takeOcMailboxLatency();
    bool takeOcMailboxHeldRead();
    bool ocMailboxHeld() const { return ocHeldReads_ != 0; }
    uint32_t takeOcMailboxUnstable();
    // Consulted by the port bus at each write: true when the power goes now.
    bool takePortWriteCut(uint16_t port);
    // The power went at a port write.
    bool poweredOff() const { return poweredOff_; }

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
    struct CountedFault {
        uint64_t value = 0;
        int count = 0;
    };
    CountedFault ocLatency_;
    CountedFault ocUnstable_;
    uint64_t ocHeldReads_ = 0;
    LockHoldListener lockListener_;
    struct PortWriteCut {
        uint64_t after;
        std::optional<uint16_t> port;
    };
    std::optional<PortWriteCut> portWriteCut_;
    bool poweredOff_ = false;
};

}  // namespace sim
