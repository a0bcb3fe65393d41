#include "sim/faults.h"

#include <algorithm>

namespace sim {

void FaultPlan::failMapsIn(PhysAddr first, PhysAddr last, int count) {
    if (count != 0) mapRanges_.push_back({first, last, count});
}

void FaultPlan::failNthMap(uint64_t n) {
    // Stored as an absolute ordinal: after 5 mappings, n = 2 becomes 7.
    if (n) nthMaps_.push_back(mapOrdinal_ + n);
}

void FaultPlan::failAllocations(int count) { allocationFaults_ = count; }

void FaultPlan::holdGlobalLock(std::optional<uint64_t> ms) {
    if (lockListener_) lockListener_(ms);
}

void FaultPlan::failSmbusCycles(SmbusFault kind, int count, std::optional<uint8_t> address, unsigned afterBytes) {
    if (count != 0) smbus_.push_back({{kind, afterBytes}, count, address});
}

void FaultPlan::slowOcMailbox(uint64_t polls, int count) { ocLatency_ = {polls, count}; }

void FaultPlan::holdOcMailbox(uint64_t polls) { ocHeldReads_ = polls; }

void FaultPlan::unstableOcMailbox(uint32_t halves, int count) { ocUnstable_ = {halves & 3, count}; }

void FaultPlan::clear() {
    mapRanges_.clear();
    nthMaps_.clear();
    allocationFaults_ = 0;
    smbus_.clear();
    ocLatency_ = {};
    ocUnstable_ = {};
    ocHeldReads_ = 0;
    portWriteCut_.reset();  // a power that went stays off
}

void FaultPlan::cutPowerAtPortWrite(uint64_t afterWrites, std::optional<uint16_t> port) {
    portWriteCut_ = PortWriteCut{afterWrites, port};
}

bool FaultPlan::takePortWriteCut(uint16_t port) {
    if (!portWriteCut_ || (portWriteCut_->port && *portWriteCut_->port != port)) return false;
    if (portWriteCut_->after > 0) {
        --portWriteCut_->after;
        return false;
    }
    portWriteCut_.reset();
    poweredOff_ = true;
    return true;
}

bool FaultPlan::takeMapFault(PhysAddr base, uint64_t size) {
    ++mapOrdinal_;
    bool fail = false;
    auto nth = std::find(nthMaps_.begin(), nthMaps_.end(), mapOrdinal_);
    if (nth != nthMaps_.end()) {
        nthMaps_.erase(nth);
        fail = true;
    }
    // The last byte is inclusive, so base 0x1000 with size 0x1000 ends at 0x1FFF and misses a
    // range starting at 0x2000; size 0 counts as one byte.
    PhysAddr last = base + (size ? size - 1 : 0);
    for (auto it = mapRanges_.begin(); it != mapRanges_.end();) {
        if (base <= it->last && last >= it->first) {
            fail = true;
            if (it->count > 0 && --it->count == 0) {
                it = mapRanges_.erase(it);
                continue;
            }
        }
        ++it;
    }
    return fail;
}

bool FaultPlan::takeAllocationFault() {
    if (allocationFaults_ == 0) return false;
    if (allocationFaults_ > 0) --allocationFaults_;
    return true;
}

// The oldest matching rule wins and is the only one charged; later ones wait.
std::optional<SmbusFaultHit> FaultPlan::takeSmbusFault(uint8_t address) {
    for (auto it = smbus_.begin(); it != smbus_.end(); ++it) {
        if (it->address && *it->address != address) continue;
        SmbusFaultHit hit = it->hit;
        if (it->count > 0 && --it->count == 0) smbus_.erase(it);
        return hit;
    }
    return std::nullopt;
}

namespace {
uint64_t takeCounted(uint64_t& value, int& count) {
    if (count == 0) return 0;
    uint64_t v = value;
    // v was taken first, so the last counted command still gets its value.
    if (count > 0 && --count == 0) value = 0;
    return v;
}
}  // namespace

uint64_t FaultPlan::takeOcMailboxLatency() { return takeCounted(ocLatency_.value, ocLatency_.count); }

uint32_t FaultPlan::takeOcMailboxUnstable() { return uint32_t(takeCounted(ocUnstable_.value, ocUnstable_.count)); }

bool FaultPlan::takeOcMailboxHeldRead() {
    if (ocHeldReads_ == 0) return false;
    if (ocHeldReads_ != UINT64_MAX) --ocHeldReads_;
    return true;
}

}  // namespace sim
