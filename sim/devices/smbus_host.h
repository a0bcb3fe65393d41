// The chipset's SMBus host controller (PCI 0:31.4), decoded at the 32-byte
// I/O block its BAR (configuration register 0x20) names.
//
//   +0x00 HST_STS   bit 0 HOST_BUSY (read only), 1 INTR (cycle done),
//                   2 DEV_ERR (no device answered / NAK), 3 BUS_ERR
//                   (collision), 4 FAILED (killed), 5 SMBALERT, 6 INUSE_STS,
//                   7 BYTE_DONE_STS. Bits 1-5 and 7 are cleared by writing
//                   1. INUSE_STS is a semaphore: a read returns it and then
//                   sets it, so exactly one reader sees 0; writing 1 frees it
//   +0x02 HST_CNT   bit 1 KILL, bits 4:2 protocol (000 quick, 001 byte,
//                   010 byte data, 011 word data, 101 block), bit 5
//                   LAST_BYTE, bit 6 START (write only), bit 7 PEC_EN
//   +0x03 HST_CMD   command byte (the byte itself for send byte)
//   +0x04 XMIT_SLVA device address << 1, bit 0 = read
//   +0x05 HST_D0    data 0; block count
//   +0x06 HST_D1    data 1
//   +0x07 HOST_BLOCK_DB  block bytes, one at a time with the BYTE_DONE
//                   handshake: after each byte the controller sets
//                   BYTE_DONE_STS and waits; the driver reads (or loads) the
//                   next byte and clears BYTE_DONE_STS, which moves the next
//                   one. On a read, LAST_BYTE set before that clear ends the
//                   transfer. After the last byte INTR is set
//   +0x08 PEC, +0x0C AUX_STS, +0x0D AUX_CTL (bit 0 AAC, bit 1 E32B): stored;
//                   PEC bytes and the 32-byte buffer mode are not modelled
// Other offsets read 0 and drop writes.
//
// Timing: a cycle is busy for a set number of host status reads (the
// profile's smbus.busyStatusReads) before its result shows, and so is each
// block byte. Faults from the board's fault plan are taken at START.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/bus/ports.h"
#include "sim/faults.h"

namespace sim {

// A device on the bus, by protocol. Each call is one complete cycle; false
// means the device did not acknowledge (the controller reports DEV_ERR).
class SmbusTarget {
public:
    virtual ~SmbusTarget() = default;
    virtual bool sendByte(uint8_t byte) = 0;
    virtual bool receiveByte(uint8_t& out) = 0;
    virtual bool writeByte(uint8_t command, uint8_t value) = 0;
    virtual bool readByte(uint8_t command, uint8_t& out) = 0;
    virtual bool writeWord(uint8_t command, uint16_t value) = 0;
    virtual bool readWord(uint8_t command, uint16_t& out) = 0;
    virtual bool writeBlock(uint8_t command, std::span<const uint8_t> bytes) = 0;
    // The device's answer to a block read; its count byte is out.size().
    virtual bool readBlock(uint8_t command, std::vector<uint8_t>& out) = 0;
};

class SmbusHost : public BytePortDevice {
public:
    static constexpr IoPort kBlockSize = 0x20;

    // Register offsets and bits, as the driver sees them.
    static constexpr uint8_t kHstSts = 0x00, kHstCnt = 0x02, kHstCmd = 0x03, kXmitSlva = 0x04, kHstD0 = 0x05,
                             kHstD1 = 0x06, kBlockDb = 0x07, kPec = 0x08, kAuxSts = 0x0C, kAuxCtl = 0x0D;
    static constexpr uint8_t kHostBusy = 0x01, kIntr = 0x02, kDevErr = 0x04, kBusErr = 0x08, kFailed = 0x10,
                             kSmbAlert = 0x20, kInUse = 0x40, kByteDone = 0x80;
    static constexpr uint8_t kKill = 0x02, kLastByte = 0x20, kStart = 0x40, kProtocolMask = 0x1C;
    static constexpr uint8_t kQuick = 0x00, kByte = 0x04, kByteData = 0x08, kWordData = 0x0C, kBlock = 0x14;

    SmbusHost(IoPort base, FaultPlan& faults, unsigned busyStatusReads);

    IoPort base() const { return base_; }
    // Bus wiring: target answers at the 7-bit address (not owned).
    void attach(uint8_t address, SmbusTarget* target);

    // Environment face.
    // A reset: every register idle, the semaphore free.
    void reset();
    // Another agent (the firmware) read the semaphore and holds it.
    void takeSemaphore() { inUse_ = true; }
    bool semaphoreHeld() const { return inUse_; }
    // Registers as they stand, without a driver read's side effects.
    uint8_t status() const;
    uint8_t control() const { return control_; }
    uint8_t auxControl() const { return regs_[kAuxCtl]; }
    uint8_t reg(uint8_t offset) const { return regs_[offset & 0x1F]; }
    // Cycles started, by 7-bit address.
    uint64_t cyclesTo(uint8_t address) const;

protected:
    uint8_t inByte(IoPort port) override;
    void outByte(IoPort port, uint8_t value) override;

private:
    enum class Phase { Idle, Busy, AwaitByteDone, Hung };
    struct Block {
        bool read = false;
        uint8_t address = 0;
        uint8_t command = 0;
        size_t count = 0;            // write: the count from HST_D0
        std::vector<uint8_t> bytes;  // read: the device's block; write: bytes sent so far
        size_t next = 0;             // read: the next byte to deliver
        std::optional<SmbusFaultHit> fault;
    };

    void start();
    void runByteCycle(uint8_t address, bool read, uint8_t protocol, SmbusTarget* target);
    void startBlock(uint8_t address, bool read, SmbusTarget* target, std::optional<SmbusFaultHit> fault);
    void byteDoneCleared();
    // The cycle's result shows after the busy reads.
    void finishAfterBusy(uint8_t bits);
    void byteDoneAfterBusy();
    void settle();

    IoPort base_;
    FaultPlan& faults_;
    unsigned busyReads_;
    std::map<uint8_t, SmbusTarget*> targets_;
    std::map<uint8_t, uint64_t> cycles_;

    std::array<uint8_t, kBlockSize> regs_{};  // plain storage: command, address, data, PEC, aux
    uint8_t status_ = 0;                      // bits 1-5 and 7
    bool inUse_ = false;
    uint8_t control_ = 0;                     // HST_CNT as last written, START cleared
    uint8_t blockData_ = 0;

    Phase phase_ = Phase::Idle;
    unsigned busyLeft_ = 0;
    uint8_t pendingBits_ = 0;  // what the busy period ends in
    Block block_;
};

}  // namespace sim
