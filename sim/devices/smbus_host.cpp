/*
 * Emulates an SMBus host controller as a state machine that the driver moves along by register
 * access. A START runs a byte or word cycle against the target at once, but the outcome is held as
 * pending bits; reads of the status register use up the busy time and then publish them. Block
 * transfers loop: byte-done appears, the driver clears it, and that write moves the next byte or
 * ends the cycle. Planned faults can replace the outcome at START or partway through a block.
 */
#include "sim/devices/smbus_host.h"

namespace sim {

namespace {
uint8_t faultBits(SmbusFault kind) {
    switch (kind) {
        case SmbusFault::Nak: return SmbusHost::kDevErr;
        case SmbusFault::BusError: return SmbusHost::kBusErr;
        case SmbusFault::Failed: return SmbusHost::kFailed;
        // Callers enter Phase::Hung for this kind before they would ask for its bits.
        case SmbusFault::NoCompletion: return 0;
    }
    return 0;
}
}  // namespace

SmbusHost::SmbusHost(IoPort base, FaultPlan& faults, unsigned busyStatusReads)
    : base_(base), faults_(faults), busyReads_(busyStatusReads) {}

void SmbusHost::attach(uint8_t address, SmbusTarget* target) { targets_[address & 0x7F] = target; }

// Attached targets and cycle counts are kept across a reset.
void SmbusHost::reset() {
    regs_ = {};
    status_ = 0;
    inUse_ = false;
    control_ = 0;
    blockData_ = 0;
    phase_ = Phase::Idle;
    busyLeft_ = 0;
    pendingBits_ = 0;
    block_ = Block{};
}

uint64_t SmbusHost::cyclesTo(uint8_t address) const {
    auto it = cycles_.find(address & 0x7F);
    return it == cycles_.end() ? 0 : it->second;
}

uint8_t SmbusHost::status() const {
    uint8_t v = status_;
    if (phase_ == Phase::Busy || phase_ == Phase::Hung) v |= kHostBusy;
    if (inUse_) v |= kInUse;
    return v;
}

void SmbusHost::settle() {
    if (phase_ != Phase::Busy) return;
    // With busyStatusReads of 2, two status reads show busy and the third shows the result. A hung
    // cycle has already returned above, so it stays busy until KILL, reset or a new START.
    if (busyLeft_ > 0) {
        --busyLeft_;
        return;
    }
    status_ |= pendingBits_;
    phase_ = (pendingBits_ & kByteDone) ? Phase::AwaitByteDone : Phase::Idle;
    pendingBits_ = 0;
}

uint8_t SmbusHost::inByte(IoPort port) {
    const uint8_t offset = uint8_t(port - base_);
    switch (offset) {
        case kHstSts: {
            settle();
            // Taken before inUse_ is set, so the first reader sees the bit clear and later ones
            // see it set until a 1 is written to it.
            uint8_t v = status();
            inUse_ = true;  // the semaphore: whoever read 0 now owns it
            return v;
        }
        case kHstCnt: return control_ & ~kStart;
        case kBlockDb: return blockData_;
        case kHstCmd:
        case kXmitSlva:
        case kHstD0:
        case kHstD1:
        case kPec:
        case kAuxSts:
        case kAuxCtl: return regs_[offset];
        default: return 0;
    }
}

void SmbusHost::outByte(IoPort port, uint8_t value) {
    const uint8_t offset = uint8_t(port - base_);
    switch (offset) {
        case kHstSts: {
            if (value & kInUse) inUse_ = false;
            // Looks at the old status, so it has to come before the clear below.
            const bool clearsByteDone = (value & kByteDone) && (status_ & kByteDone);
            status_ &= uint8_t(~(value & 0xBE));
            if (clearsByteDone && phase_ == Phase::AwaitByteDone) byteDoneCleared();
            return;
        }
        case kHstCnt:
            // kLastByte stays in control_ for byteDoneCleared to test, so a driver ending a block
            // read early must set it before clearing byte-done.
            control_ = value & ~kStart;
            // KILL wins over a START in the same write. On an idle bus it leaves the status alone.
            if (value & kKill) {
                // Abort whatever is on the bus.
                if (phase_ != Phase::Idle) {
                    phase_ = Phase::Idle;
                    status_ = uint8_t((status_ & ~kByteDone) | kFailed);
                }
                return;
            }
            if (value & kStart) start();
            return;
        case kBlockDb: blockData_ = value; return;
        case kHstCmd:
        case kXmitSlva:
        case kHstD0:
        case kHstD1:
        case kPec:
        case kAuxCtl: regs_[offset] = value; return;
        case kAuxSts: regs_[offset] &= uint8_t(~value); return;  // write 1 to clear
        default: return;
    }
}

void SmbusHost::finishAfterBusy(uint8_t bits) {
    phase_ = Phase::Busy;
    busyLeft_ = busyReads_;
    pendingBits_ = bits;
}

void SmbusHost::byteDoneAfterBusy() { finishAfterBusy(kByteDone); }

void SmbusHost::start() {
    // A START while a cycle is pending restarts the state machine.
    block_ = Block{};
    const uint8_t address = regs_[kXmitSlva] >> 1;
    const bool read = regs_[kXmitSlva] & 1;
    const uint8_t protocol = control_ & kProtocolMask;
    ++cycles_[address];

    std::optional<SmbusFaultHit> fault = faults_.takeSmbusFault(address);
    auto it = targets_.find(address);
    SmbusTarget* target = it == targets_.end() ? nullptr : it->second;

    // The fault hits before the target is called. One with a larger afterBytes is passed on to
    // block cycles only.
    if (fault && fault->afterBytes == 0) {
        if (fault->kind == SmbusFault::NoCompletion) {
            phase_ = Phase::Hung;  // the device holds the bus; nothing completes
            return;
        }
        finishAfterBusy(faultBits(fault->kind));
        return;
    }
    if (protocol == kBlock) {
        startBlock(address, read, target, fault);
        return;
    }
    runByteCycle(address, read, protocol, target);
}

void SmbusHost::runByteCycle(uint8_t address, bool read, uint8_t protocol, SmbusTarget* target) {
    (void)address;
    // The target acts now, though the result reaches the status only after the busy reads. A quick
    // command needs no call: the target's presence is the acknowledge.
    bool ack = target != nullptr;
    switch (protocol) {
        case kQuick: break;
        case kByte:
            if (ack) ack = read ? target->receiveByte(regs_[kHstD0]) : target->sendByte(regs_[kHstCmd]);
            break;
        case kByteData:
            if (ack) ack = read ? target->readByte(regs_[kHstCmd], regs_[kHstD0])
                                : target->writeByte(regs_[kHstCmd], regs_[kHstD0]);
            break;
        case kWordData:
            if (ack) {
                if (read) {
                    uint16_t w = 0;
                    // Reading into w leaves both data registers unchanged if the target refuses;
                    // 0x1234 puts 0x34 in kHstD0 and 0x12 in kHstD1.
                    ack = target->readWord(regs_[kHstCmd], w);
                    if (ack) {
                        regs_[kHstD0] = uint8_t(w);
                        regs_[kHstD1] = uint8_t(w >> 8);
                    }
                } else {
                    ack = target->writeWord(regs_[kHstCmd], uint16_t(regs_[kHstD0] | regs_[kHstD1] << 8));
                }
            }
            break;
        default:
            // Process call, block process call and I2C read are not
            // modelled: the controller reports the cycle failed.
            finishAfterBusy(kFailed);
            return;
    }
    finishAfterBusy(ack ? kIntr : kDevErr);
}

void SmbusHost::startBlock(uint8_t address, bool read, SmbusTarget* target, std::optional<SmbusFaultHit> fault) {
    block_.read = read;
    block_.address = address;
    block_.command = regs_[kHstCmd];
    block_.fault = fault;
    if (target == nullptr) {
        finishAfterBusy(kDevErr);
        return;
    }
    if (read) {
        // The target supplies the whole block here; the driver then receives it a byte at a time.
        if (!target->readBlock(block_.command, block_.bytes)) {
            finishAfterBusy(kDevErr);
            return;
        }
        // The count must fit the one-byte register, so a 300-byte block is cut to 255.
        if (block_.bytes.size() > 0xFF) block_.bytes.resize(0xFF);
        regs_[kHstD0] = uint8_t(block_.bytes.size());
        if (block_.bytes.empty()) {
            finishAfterBusy(kIntr);  // a count of 0: no data bytes follow
            return;
        }
        blockData_ = block_.bytes[0];
        // next is both the index of the byte to serve next and the number already handed over.
        block_.next = 1;
        byteDoneAfterBusy();
        return;
    }
    block_.count = regs_[kHstD0];
    if (block_.count == 0) {
        finishAfterBusy(target->writeBlock(block_.command, {}) ? kIntr : kDevErr);
        return;
    }
    // The driver must load the first byte before START. For a count of 3, two byte-done clears add
    // the second and third bytes, and the third clear hands the block to the target.
    block_.bytes.push_back(blockData_);
    byteDoneAfterBusy();
}

void SmbusHost::byteDoneCleared() {
    // Bytes moved so far: a fault planned after that many hits now.
    const size_t moved = block_.read ? block_.next : block_.bytes.size();
    // Tested before the normal step, so a fault due at the last byte wins over completion. With
    // afterBytes 2 on a longer read, the first clear serves the second byte and the next clear
    // raises the fault.
    if (block_.fault && moved >= block_.fault->afterBytes) {
        SmbusFaultHit f = *block_.fault;
        block_.fault.reset();
        if (f.kind == SmbusFault::NoCompletion) {
            phase_ = Phase::Hung;
            return;
        }
        finishAfterBusy(faultBits(f.kind));
        return;
    }
    if (block_.read) {
        if ((control_ & kLastByte) || block_.next >= block_.bytes.size()) {
            finishAfterBusy(kIntr);  // the controller NAKs the next byte and stops
            return;
        }
        blockData_ = block_.bytes[block_.next++];
        byteDoneAfterBusy();
        return;
    }
    if (block_.bytes.size() < block_.count) {
        block_.bytes.push_back(blockData_);
        byteDoneAfterBusy();
        return;
    }
    // The target sees none of the data until here, so a fault or KILL partway leaves it unwritten.
    // The lookup is repeated, so a target attached since START is the one used.
    auto it = targets_.find(block_.address);
    bool ack = it != targets_.end() && it->second->writeBlock(block_.command, block_.bytes);
    finishAfterBusy(ack ? kIntr : kDevErr);
}

}  // namespace sim
