// Physical memory of the board.
//
// RAM regions are host memory: a mapping that lies inside one RAM region is
// the host pointer itself, so what the driver writes through it is at once in
// the board's RAM (and a locked cmpxchg on it is a real atomic operation).
// RAM a device keeps may give drivers another view of the same memory: the
// flash part over its mapped state file gives a read-only one.
//
// Anything else is mirrored: the mapping is a host buffer that is filled when
// it is made (RAM bytes copied, MMIO devices fill their part, physical space
// that nothing backs reads 0xFF, as an open bus does) and whose changed bytes
// are handed back when it is unmapped (to RAM, or to the MMIO device, in runs
// of consecutive changed bytes; writes to unbacked space are dropped).
//
// A driver can map any physical address; a mapping fails when the fault plan
// says so, for a size of 0, for a range that runs past the top of the
// address space, and for a mirrored window larger than
// kMaxMirroredWindow (the driver cannot find that much address space; the
// largest device window, PCI configuration space, is 256 MiB).
//
// An MMIO region may lie inside a RAM region (a chipset register block inside
// the flash window): there the device decodes, as the chipset's positive
// decode wins; RAM around it stays direct.
//
// Allocations (AllocatePhysMemory) come from a pool RAM region below 4 GiB,
// 4 KiB aligned and physically contiguous, zero-filled.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "sim/bus/ram_image.h"
#include "sim/trace.h"
#include "sim/types.h"

namespace sim {

class Trace;
class Clock;
class FaultPlan;

// The driver-visible face of a memory-mapped device. offset is relative to
// the device's base. fill must not have side effects (it runs when a window
// is mapped); take receives bytes the driver changed, lowest address first.
class MmioDevice {
public:
    virtual ~MmioDevice() = default;
    virtual void fill(uint64_t offset, std::span<uint8_t> out) = 0;
    virtual void take(uint64_t offset, std::span<const uint8_t> bytes) = 0;
};

// A driver request that ran past the bound its board process set for it.
struct RequestTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PhysMemory {
public:
    static constexpr uint64_t kMaxMirroredWindow = 0x10000000;

    // A bound on the driver request being served (board ms; 0: none): a walk
    // over a range that passes it throws RequestTimeout, and the request
    // fails as an access that timed out on the bus would.
    void setRequestDeadline(uint64_t boardMs) { requestDeadline_ = boardMs; }

    // Where RAM regions get their bytes: zero-filled memory the provider
    // keeps for the board's life (the board process puts RAM in files that
    // its clients map). Unset: the heap.
    using RamProvider = std::function<uint8_t*(PhysAddr base, uint64_t size, const std::string& name)>;

    PhysMemory(Trace& trace, Clock& clock, FaultPlan& faults);
    ~PhysMemory();
    PhysMemory(const PhysMemory&) = delete;
    PhysMemory& operator=(const PhysMemory&) = delete;

    void setRamProvider(RamProvider provider) { ramProvider_ = std::move(provider); }

    // Board construction. RAM regions must not overlap each other, nor MMIO
    // regions each other (throws); MMIO over RAM takes precedence.
    uint8_t* addRam(PhysAddr base, uint64_t size, std::string name);
    // RAM of image.size() bytes that starts as a private copy of image
    // (which must outlive this memory).
    uint8_t* addRam(PhysAddr base, const RamImage& image, std::string name);
    // RAM whose bytes a device keeps (the flash part over its mapped state
    // file): the board reads and writes bytes; the driver's mappings get
    // driverView, the same memory through a view of the device's choosing.
    void addDeviceRam(PhysAddr base, uint64_t size, uint8_t* bytes, uint8_t* driverView, std::string name);
    void addMmio(PhysAddr base, uint64_t size, MmioDevice* device, std::string name);
    // Makes [base, base + size) of an existing RAM region the allocation pool.
    void setAllocationPool(PhysAddr base, uint64_t size);

    // Host pointer for [phys, phys + size) when it lies inside one RAM
    // region, else nullptr. For firmware and tests.
    uint8_t* ram(PhysAddr phys, uint64_t size = 1);
    // Board-side reads and writes of any physical range (firmware, SMI
    // handlers, tests): RAM directly, MMIO through fill/take, open bus 0xFF.
    void read(PhysAddr phys, std::span<uint8_t> out);
    void write(PhysAddr phys, std::span<const uint8_t> bytes);
    // Board-side changes made through a host pointer (a device writing its
    // RAM directly) reach live mirrored mappings of the range, as they would
    // through real memory: each such window and its snapshot take the new
    // bytes, so the driver reads them and an unmap hands nothing stale back.
    // write() does this itself.
    void changed(PhysAddr phys, uint64_t size);

    // Driver face (traced).
    uint8_t* map(PhysAddr phys, uint32_t size, uint64_t* handle);
    bool unmap(uint64_t handle, uint8_t* linear);
    PhysAddr allocate(uint32_t size, uint64_t* handle);
    bool free(uint64_t handle);
    // Forgets a mapping without handing its window back (its process is
    // gone: the driver closes the handle, nothing was written). Untraced.
    bool release(uint64_t handle);

    size_t liveMappings() const { return mappings_.size(); }
    size_t liveAllocations() const { return allocations_.size(); }

    // The driver's process is gone: every mapping is forgotten without being
    // handed back, every allocation returns to the pool, and handles start
    // again from 1, as for a board no driver has opened yet.
    void forgetDriver();
    // The end of the highest allocation made since the board was built or
    // the driver forgotten (the pool's base when none).
    PhysAddr allocatedUpTo() const { return allocatedUpTo_ ? allocatedUpTo_ : poolBase_; }
    // Each RAM region: fn(base, size, name, bytes). For tools and fuzz
    // targets that keep a board's memory as it was.
    template <typename Fn>
    void forEachRam(Fn fn) const {
        for (const auto& r : regions_)
            if (r.ram) fn(r.base, r.size, r.name, r.ram);
    }

private:
    struct Region {
        PhysAddr base;
        uint64_t size;
        std::string name;
        uint8_t* ram;          // RAM: host bytes (owned, see storage_)
        MmioDevice* device;    // MMIO
        uint8_t* driverView = nullptr;  // RAM the driver maps elsewhere than ram
        PhysAddr end() const { return base + size; }
    };
    struct Mapping {
        PhysAddr phys;
        uint64_t size;
        uint8_t* linear;
        std::vector<uint8_t> window;    // mirrored mappings only
        std::vector<uint8_t> snapshot;  // the window as filled
    };
    struct Allocation {
        PhysAddr phys;
        uint64_t size;
    };

    void addRegion(Region region);
    // What decodes phys (MMIO before RAM), or null; *next is where the
    // answer may change.
    const Region* decode(PhysAddr phys, PhysAddr* next) const;
    // Calls fn(region or null, phys, offset in range, length) for the
    // consecutive pieces of a range.
    template <typename Fn>
    void forEachPiece(PhysAddr phys, uint64_t size, Fn fn) const;
    void traceMemory(TraceKind kind, PhysAddr phys, uint64_t size, uint64_t handle, bool ok);
    void store(PhysAddr phys, std::span<const uint8_t> bytes);  // write() without changed()
    bool mmioCovers(PhysAddr phys, uint64_t size) const;       // one MMIO region holds the range
    // One RAM region holds it, MMIO aside; the driver's pointer to it.
    uint8_t* ramCovering(PhysAddr phys, uint64_t size) const;
    uint8_t* driverRam(PhysAddr phys, uint64_t size) const;  // ram() as the driver maps it

    Trace& trace_;
    Clock& clock_;
    FaultPlan& faults_;
    std::vector<Region> regions_;
    std::vector<std::shared_ptr<uint8_t>> storage_;
    std::map<uint64_t, Mapping> mappings_;
    std::map<uint64_t, Allocation> allocations_;
    uint64_t nextHandle_ = 1;
    PhysAddr poolBase_ = 0;
    uint64_t poolSize_ = 0;
    PhysAddr allocatedUpTo_ = 0;
    RamProvider ramProvider_;
    uint64_t requestDeadline_ = 0;
};

}  // namespace sim
