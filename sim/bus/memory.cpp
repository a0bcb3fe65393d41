/*
 * Resolves physical addresses to RAM, device registers or open bus, and serves both the board's
 * own accesses and the driver's mappings and allocations from that one decode. Board accesses walk
 * a range piece by piece, each piece answered by a single decoder. map() returns a host pointer
 * where RAM can be reached directly and otherwise a filled window with a snapshot; unmap()
 * compares the two and stores back what differs. Mappings and allocations draw handles from the
 * same counter, and the driver calls run due clock timers before they look at any state.
 */
#include "sim/bus/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/clock.h"
#include "sim/faults.h"
#include "sim/trace.h"

namespace sim {

namespace {
constexpr uint64_t kAllocationAlignment = 0x1000;  // pages, as the driver hands them out
constexpr size_t kUnchangedBlock = 64;           // bytes an unmap compares at once
}

PhysMemory::PhysMemory(Trace& trace, Clock& clock, FaultPlan& faults)
    : trace_(trace), clock_(clock), faults_(faults) {}

PhysMemory::~PhysMemory() = default;

// Regions are half-open, so one may start exactly where another ends. The overlap test compares
// only regions of the same kind; RAM against MMIO passes, and decode() settles who answers there.
void PhysMemory::addRegion(Region region) {
    if (region.size == 0) throw std::invalid_argument("memory region " + region.name + " is empty");
    for (const auto& r : regions_)
        if (region.base < r.end() && r.base < region.end() && (r.ram != nullptr) == (region.ram != nullptr))
            throw std::invalid_argument("memory region " + region.name + " overlaps " + r.name);
    regions_.push_back(std::move(region));
}

uint8_t* PhysMemory::addRam(PhysAddr base, uint64_t size, std::string name) {
    if (ramProvider_) {
        // The provider is given name before it is moved into the region. Its memory does not enter
        // storage_, so this class never frees it.
        uint8_t* provided = ramProvider_(base, size, name);
        addRegion(Region{base, size, std::move(name), provided, nullptr});
        return provided;
    }
    // calloc: large regions stay untouched (and cost nothing) until used.
    auto* bytes = static_cast<uint8_t*>(std::calloc(size_t(size), 1));
    if (!bytes) throw std::bad_alloc();
    // Ownership is taken before addRegion(), which may throw on an overlap; the bytes are then
    // still freed along with storage_. Each shared_ptr carries its own deleter, so calloc blocks
    // and image copies can sit in the same vector.
    storage_.emplace_back(bytes, std::free);
    addRegion(Region{base, size, std::move(name), bytes, nullptr});
    return bytes;
}

uint8_t* PhysMemory::addRam(PhysAddr base, const RamImage& image, std::string name) {
    if (ramProvider_) {
        uint8_t* provided = ramProvider_(base, image.size(), name);
        // Provided memory does not start with the image's contents, so they are written in before
        // the region becomes visible.
        image.copyTo(provided);
        addRegion(Region{base, image.size(), std::move(name), provided, nullptr});
        return provided;
    }
    uint8_t* bytes = image.copy();
    // The deleter keeps a reference to image and calls it when storage_ is destroyed, so image
    // must still exist at that moment.
    storage_.emplace_back(bytes, [&image](uint8_t* b) { image.release(b); });
    addRegion(Region{base, image.size(), std::move(name), bytes, nullptr});
    return bytes;
}

void PhysMemory::addDeviceRam(PhysAddr base, uint64_t size, uint8_t* bytes, uint8_t* driverView, std::string name) {
    Region r{base, size, std::move(name), bytes, nullptr};
    r.driverView = driverView;
    addRegion(std::move(r));
}

void PhysMemory::addMmio(PhysAddr base, uint64_t size, MmioDevice* device, std::string name) {
    if (!device) throw std::invalid_argument("memory region " + name + " has no device");
    addRegion(Region{base, size, std::move(name), nullptr, device});
}

// ram() accepts the range only when one RAM region decodes all of it, so a pool with a register
// block inside is refused. The end may equal 4 GiB, since it is exclusive.
void PhysMemory::setAllocationPool(PhysAddr base, uint64_t size) {
    if (!ram(base, size) || base + size > kFourGiB)
        throw std::invalid_argument("allocation pool must be RAM below 4 GiB");
    poolBase_ = base;
    poolSize_ = size;
}

// Scans every region, remembering the RAM and the MMIO hit separately, and lowers next to the
// nearest boundary above phys. With RAM at 0x0000-0x3000 and MMIO at 0x1000-0x2000, 0x500 gives
// the RAM with next 0x1000, and 0x1800 gives the device with next 0x2000. Callers rely on the
// answer being constant from phys up to next.
const PhysMemory::Region* PhysMemory::decode(PhysAddr phys, PhysAddr* next) const {
    const Region* ram = nullptr;
    const Region* mmio = nullptr;
    PhysAddr change = ~PhysAddr(0);
    for (const auto& r : regions_) {
        if (phys >= r.base && phys < r.end()) {
            (r.ram ? ram : mmio) = &r;
            change = std::min(change, r.end());
        } else if (r.base > phys) {
            change = std::min(change, r.base);
        }
    }
    if (next) *next = change;
    return mmio ? mmio : ram;
}

template <typename Fn>
void PhysMemory::forEachPiece(PhysAddr phys, uint64_t size, Fn fn) const {
    uint64_t done = 0;
    while (done < size) {
        // Tested before each piece, so pieces already passed to fn stay done when this throws.
        if (requestDeadline_ && clock_.now_ms() > requestDeadline_)
            throw RequestTimeout("the access ran past its time bound inside the board");
        PhysAddr p = phys + done, next = 0;
        const Region* r = decode(p, &next);
        uint64_t len = std::min<uint64_t>(size - done, next - p);
        if (len == 0) len = size - done;  // the last byte of the address space: nothing decodes past it
        fn(r, p, done, len);
        done += len;
    }
}

bool PhysMemory::mmioCovers(PhysAddr phys, uint64_t size) const {
    // The bounds are compared by subtraction, which cannot overflow near the top of the address
    // space. For a region at 0x1000 of size 0x1000, phys 0x1F00 leaves 0x100 bytes, so a size of
    // 0x200 is not covered.
    for (const auto& r : regions_)
        if (!r.ram && phys >= r.base && phys - r.base < r.size && size <= r.size - (phys - r.base)) return true;
    return false;
}

uint8_t* PhysMemory::ramCovering(PhysAddr phys, uint64_t size) const {
    // Unlike driverRam(), this does not consult decode(), so an MMIO region inside the range does
    // not stop it. map() calls it only after mmioCovers() has said no.
    for (const auto& r : regions_)
        if (r.ram && phys >= r.base && phys - r.base < r.size && size <= r.size - (phys - r.base))
            return (r.driverView ? r.driverView : r.ram) + (phys - r.base);
    return nullptr;
}

uint8_t* PhysMemory::driverRam(PhysAddr phys, uint64_t size) const {
    PhysAddr next = 0;
    const Region* r = decode(phys, &next);
    // next is the first address where the decoder may change, so a size beyond next - phys could
    // cross into a device or out of the region.
    if (!r || !r->ram || size > next - phys) return nullptr;
    return (r->driverView ? r->driverView : r->ram) + (phys - r->base);
}

uint8_t* PhysMemory::ram(PhysAddr phys, uint64_t size) {
    PhysAddr next = 0;
    const Region* r = decode(phys, &next);
    // Direct only when one RAM region decodes the whole range.
    if (!r || !r->ram || size > next - phys) return nullptr;
    return r->ram + (phys - r->base);
}

void PhysMemory::read(PhysAddr phys, std::span<uint8_t> out) {
    forEachPiece(phys, out.size(), [&](const Region* r, PhysAddr p, uint64_t at, uint64_t len) {
        auto piece = out.subspan(size_t(at), size_t(len));
        if (!r)
            std::fill(piece.begin(), piece.end(), uint8_t(0xFF));
        else if (r->ram)
            std::memcpy(piece.data(), r->ram + (p - r->base), piece.size());
        else
            r->device->fill(p - r->base, piece);
    });
}

void PhysMemory::store(PhysAddr phys, std::span<const uint8_t> bytes) {
    forEachPiece(phys, bytes.size(), [&](const Region* r, PhysAddr p, uint64_t at, uint64_t len) {
        auto piece = bytes.subspan(size_t(at), size_t(len));
        if (!r) return;
        if (r->ram)
            std::memcpy(r->ram + (p - r->base), piece.data(), piece.size());
        else
            r->device->take(p - r->base, piece);
    });
}

void PhysMemory::write(PhysAddr phys, std::span<const uint8_t> bytes) {
    store(phys, bytes);
    changed(phys, bytes.size());
}

void PhysMemory::changed(PhysAddr phys, uint64_t size) {
    for (auto& [handle, m] : mappings_) {
        // Direct mappings have an empty window and already share the RAM, so there is nothing to
        // refresh.
        if (m.window.empty() || phys >= m.phys + m.size || m.phys >= phys + size) continue;
        // Only the overlap is refreshed. A mapping at 0x1000 of size 0x100 and a change at 0x10F0
        // of size 0x20 give first 0x10F0 and last 0x1100, so 16 bytes at window offset 0xF0.
        PhysAddr first = std::max(phys, m.phys);
        PhysAddr last = std::min(phys + size, m.phys + m.size);
        std::span<uint8_t> piece(m.window.data() + (first - m.phys), size_t(last - first));
        // The bytes are read again rather than passed in, so a device shows what its registers
        // hold after the change. Driver edits still pending in this overlap are replaced, and the
        // matching snapshot keeps unmap() from handing them back.
        read(first, piece);
        std::copy(piece.begin(), piece.end(), m.snapshot.begin() + std::ptrdiff_t(first - m.phys));
    }
}

void PhysMemory::traceMemory(TraceKind kind, PhysAddr phys, uint64_t size, uint64_t handle, bool ok) {
    TraceEvent e;
    e.kind = kind;
    e.time_ms = clock_.now_ms();
    e.address = phys;
    e.size = size;
    e.value = handle;
    e.ok = ok;
    trace_.record(e);
}

uint8_t* PhysMemory::map(PhysAddr phys, uint32_t size, uint64_t* handle) {
    clock_.poll();
    uint8_t* direct = size == 0 ? nullptr : driverRam(phys, size);
    // A register window inside a RAM-backed range (the graphics registers at
    // 0xFEDC5000 inside the 24 MiB flash window) answers the mappings that
    // lie within it; a mapping that reaches beyond it is the range's own,
    // live: the updater reads the flash back through one long-lived mapping
    // of the whole window after every write.
    if (size != 0 && !direct && !mmioCovers(phys, size)) direct = ramCovering(phys, size);
    // A range that runs past the top of the address space is no range a
    // driver can map.
    const bool wraps = size != 0 && phys > ~PhysAddr(0) - (size - 1);
    // The order matters: the fault plan is asked only about requests that have passed the other
    // checks.
    bool fail = size == 0 || wraps || (!direct && size > kMaxMirroredWindow) || faults_.takeMapFault(phys, size);
    if (fail) {
        traceMemory(TraceKind::Map, phys, size, 0, false);
        return nullptr;
    }
    uint64_t h = nextHandle_++;
    Mapping m{phys, size, nullptr, {}, {}};
    if (direct) {
        m.linear = direct;
    } else {
        m.window.resize(size);
        // The mapping is registered only after this fill, so a RequestTimeout thrown here leaves
        // no entry behind.
        read(phys, m.window);
        m.snapshot = m.window;
        m.linear = m.window.data();
    }
    // Saved before m is moved from. Moving a vector keeps its heap buffer, so for a mirrored
    // mapping this pointer stays valid inside the map.
    uint8_t* linear = m.linear;
    mappings_.emplace(h, std::move(m));
    if (handle) *handle = h;
    traceMemory(TraceKind::Map, phys, size, h, true);
    return linear;
}

bool PhysMemory::unmap(uint64_t handle, uint8_t* linear) {
    clock_.poll();
    auto it = mappings_.find(handle);
    // The handle and the pointer must both match; on a mismatch the mapping stays live.
    if (it == mappings_.end() || it->second.linear != linear) {
        traceMemory(TraceKind::Unmap, 0, 0, handle, false);
        return false;
    }
    Mapping& m = it->second;
    if (!m.window.empty()) {
        // Hand back runs of changed bytes, lowest address first.
        size_t i = 0, n = m.window.size();
        const uint8_t* now = m.window.data();
        const uint8_t* was = m.snapshot.data();
        while (i < n) {
            // A window is mostly left as it was mapped: skip equal stretches
            // a block at a time.
            if (n - i >= kUnchangedBlock && std::memcmp(now + i, was + i, kUnchangedBlock) == 0) {
                i += kUnchangedBlock;
                continue;
            }
            if (m.window[i] == m.snapshot[i]) {
                ++i;
                continue;
            }
            // Collects one run of differing bytes. If offsets 1, 2 and 4 changed, the device or
            // RAM gets a store of two bytes at 1 and then one byte at 4. A byte the driver rewrote
            // with its old value is not handed back.
            size_t j = i;
            while (j < n && m.window[j] != m.snapshot[j]) ++j;
            // store() rather than write(), because changed() would read this range back into the
            // very window being scanned.
            store(m.phys + i, std::span<const uint8_t>(m.window.data() + i, j - i));
            i = j;
        }
    }
    // Copied out because erase destroys the entry m refers to.
    PhysAddr phys = m.phys;
    uint64_t size = m.size;
    mappings_.erase(it);
    traceMemory(TraceKind::Unmap, phys, size, handle, true);
    return true;
}

bool PhysMemory::release(uint64_t handle) { return mappings_.erase(handle) != 0; }

void PhysMemory::forgetDriver() {
    mappings_.clear();
    allocations_.clear();
    // Restarting is possible only because both maps were just emptied; otherwise a new handle
    // could equal a live one.
    nextHandle_ = 1;
    allocatedUpTo_ = 0;
}

PhysAddr PhysMemory::allocate(uint32_t size, uint64_t* handle) {
    clock_.poll();
    PhysAddr found = 0;
    if (size != 0 && poolSize_ != 0 && !faults_.takeAllocationFault()) {
        // Rounds up to whole pages: a size of 0x1001 needs 0x2000.
        uint64_t need = (uint64_t(size) + kAllocationAlignment - 1) & ~(kAllocationAlignment - 1);
        // First fit over the gaps between live blocks (kept sorted by address).
        std::vector<Allocation> live;
        for (const auto& [h, a] : allocations_) live.push_back(a);
        std::sort(live.begin(), live.end(), [](const Allocation& a, const Allocation& b) { return a.phys < b.phys; });
        // With blocks at 0x100000 (size 0x1800) and 0x103000, the cursor moves to 0x102000, and a
        // one-page request fits in the 0x1000 gap before the second block. If no gap is large
        // enough, the cursor ends after the last block and the check below tests the rest of the
        // pool.
        PhysAddr cursor = poolBase_;
        for (const auto& a : live) {
            if (a.phys - cursor >= need) break;
            cursor = a.phys + ((a.size + kAllocationAlignment - 1) & ~(kAllocationAlignment - 1));
        }
        if (cursor + need <= poolBase_ + poolSize_) found = cursor;
    }
    uint64_t h = 0;
    if (found) {
        h = nextHandle_++;
        allocations_[h] = Allocation{found, size};
        // free() leaves contents in place, so a reused block must be cleared here.
        std::memset(ram(found, size), 0, size);
        // A high-water mark: free() does not lower it, and it uses the requested size, not the
        // rounded one.
        allocatedUpTo_ = std::max(allocatedUpTo_, found + size);
        if (handle) *handle = h;
    }
    traceMemory(TraceKind::Alloc, found, size, h, found != 0);
    return found;
}

bool PhysMemory::free(uint64_t handle) {
    clock_.poll();
    auto it = allocations_.find(handle);
    if (it == allocations_.end()) {
        traceMemory(TraceKind::Free, 0, 0, handle, false);
        return false;
    }
    Allocation a = it->second;
    allocations_.erase(it);
    traceMemory(TraceKind::Free, a.phys, a.size, handle, true);
    return true;
}

}  // namespace sim
