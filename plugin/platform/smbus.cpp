#include "plugin/platform/smbus.h"

#include "plugin/platform/primitives.h"

using namespace smbus;

namespace {

// The controller's I/O base, looked up until it is found.
uint16_t gSmbusBase = 0;

// Bus 0 of the configuration window; PCI 0:31.4 register 0x20 (the I/O BAR)
// lies at offset 31 << 15 | 4 << 12 | 0x20 inside it.
constexpr uint32_t kBus0WindowSize = 0x100000;
constexpr uint32_t kSmbusBarOffset = 0xFC020;
constexpr uint16_t kIoBarMask = 0xFFF0;

// Polling budgets. The claim sleeps 1 ms per busy read; the other waits
// spin on port reads, with port 0xED (unused, decodes nowhere) as the delay.
constexpr uint32_t kClaimReads = 1000;
constexpr uint32_t kCompletionPolls = 0x6000;
constexpr uint32_t kByteDonePolls = 0x6000;  // as bounded as the completion wait
constexpr uint32_t kFinishReads = 0x4000 - 1;
constexpr uint16_t kDelayPort = 0xED;
// Written before a block cycle starts.
constexpr uint16_t kBlockCyclePort = 0x406;
constexpr uint8_t kBlockCycleValue = 2;

constexpr uint8_t kStsStop = 0x9E;      // the completion wait ends on any of these
constexpr uint8_t kStsFinished = 0x1E;  // the cycle is over: done or an error

inline uint16_t Reg(uint16_t base, uint16_t offset) { return static_cast<uint16_t>(base + offset); }

uint16_t CachedBase() {
    if (gSmbusBase == 0) gSmbusBase = SmbusFindBase();
    return gSmbusBase;
}

// Waits for BYTE_DONE of a block cycle; an error bit ends the wait with a
// failure, and so does running out of polls.
bool WaitByteDone(uint16_t base) {
    for (uint32_t i = 0; i < kByteDonePolls; ++i) {
        uint8_t status = PortRead8(Reg(base, kHostStatus));
        PortWrite8(kDelayPort, status);
        if (status & kStsErrors) return false;
        if (status & kStsByteDone) return true;
    }
    return false;
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

uint16_t SmbusFindBase() {
    KaloHandle handle = 0;
    uint8_t* bus0 = MapPhys(kEcamBase, kBus0WindowSize, &handle);
    if (bus0 == nullptr) return 0;
    uint16_t bar = *reinterpret_cast<volatile uint16_t*>(bus0 + kSmbusBarOffset);
    UnmapPhys(handle, bus0);
    return static_cast<uint16_t>(bar & kIoBarMask);
}

uint32_t SmbusExecute(uint16_t base, uint8_t addressByte, uint8_t command, uint8_t protocol, uint8_t pec,
                      uint32_t count, uint8_t* data, uint32_t* moved) {
    const bool read = (addressByte & 1) != 0;
    const bool block = protocol == kProtocolBlock;
    *moved = 0;

    // Claim: the semaphore reads 0 for the one reader that gets it. Someone
    // holding it for a second does not stop the cycle.
    for (uint32_t i = 0; i < kClaimReads; ++i) {
        if ((PortRead8(Reg(base, kHostStatus)) & kStsInUse) == 0) break;
        DelayMs(1);
    }
    PortRead8(Reg(base, kHostStatus));
    PortWrite8(Reg(base, kHostStatus), kStsClearAll);

    PortWrite8(Reg(base, kHostCommand), command);
    PortWrite8(Reg(base, kTransmitAddress), addressByte);
    if (!read) {
        if (block) {
            PortWrite8(Reg(base, kHostData0), count);
            PortWrite8(Reg(base, kBlockData), data[0]);
        } else {
            for (uint32_t i = 0; i < count; ++i) PortWrite8(Reg(base, static_cast<uint16_t>(kHostData0 + i)), data[i]);
        }
    }

    uint8_t control = protocol;
    if (pec) {
        PortWrite8(Reg(base, kAuxControl), PortRead8(Reg(base, kAuxControl)) | kAuxPecAppend);
        control |= kCtlPecEnable;
    }
    PortWrite8(Reg(base, kHostControl), control);
    if (block) PortWrite8(kBlockCyclePort, kBlockCycleValue);
    PortWrite8(Reg(base, kHostControl), control | kCtlStart);

    uint8_t status = 0;
    for (uint32_t i = 0; i < kCompletionPolls; ++i) {
        PortRead8(kDelayPort);
        status = PortRead8(Reg(base, kHostStatus));
        if (status & kStsStop) break;
    }
    const uint8_t awaited = block ? kStsByteDone : kStsDone;
    uint32_t result = (status & awaited) && !(status & kStsErrors) ? kSmbusOk : kSmbusFailed;

    if (result == kSmbusOk) {
        if (!block) {
            if (read)
                for (uint32_t i = 0; i < count; ++i)
                    data[i] = PortRead8(Reg(base, static_cast<uint16_t>(kHostData0 + i)));
        } else if (read) {
            // The device announces its count; never take more than the
            // caller asked for (at most the 32-byte block). LAST_BYTE on the
            // last byte taken makes the controller end the read there.
            uint32_t take = Min(PortRead8(Reg(base, kHostData0)), count);
            for (uint32_t i = 0; i < take; ++i) {
                if (!WaitByteDone(base)) {
                    result = kSmbusFailed;
                    break;
                }
                data[i] = PortRead8(Reg(base, kBlockData));
                *moved = i + 1;
                if (i + 1 == take) PortWrite8(Reg(base, kHostControl), kCtlLastByte | kProtocolBlock);
                PortWrite8(Reg(base, kHostStatus), kStsByteDone);
            }
        } else {
            *moved = 1;  // the first byte went out with the start
            for (uint32_t i = 1; i < count; ++i) {
                if (!WaitByteDone(base)) {
                    result = kSmbusFailed;
                    break;
                }
                PortWrite8(Reg(base, kBlockData), data[i]);
                PortWrite8(Reg(base, kHostStatus), kStsByteDone);
                *moved = i + 1;
            }
            if (result == kSmbusOk) {
                if (WaitByteDone(base))
                    PortWrite8(Reg(base, kHostStatus), kStsByteDone);
                else
                    result = kSmbusFailed;
            }
        }
    }

    // Finish and release, whatever happened: status cleared, PEC append
    // off, semaphore freed.
    for (uint32_t i = 0; i < kFinishReads; ++i)
        if (PortRead8(Reg(base, kHostStatus)) & kStsFinished) break;
    PortWrite8(Reg(base, kHostStatus), kStsClearAll);
    PortWrite8(Reg(base, kAuxControl), PortRead8(Reg(base, kAuxControl)) & ~kAuxPecAppend);
    PortWrite8(Reg(base, kHostStatus), kStsInUse);
    return result;
}

uint32_t SmbusTransaction(uint16_t base, uint8_t address, uint8_t command, uint32_t type, uint8_t pec,
                          uint32_t* count, uint8_t* data) {
    const bool read = type == SMBUS_READ_BYTE || type == SMBUS_READ_WORD || type == SMBUS_READ_BLOCK;
    const uint8_t addressByte = static_cast<uint8_t>((address & 0x7F) << 1 | (read ? 1 : 0));
    const uint32_t n = Min(*count & 0xFF, kMaxBlock);
    if (n == 0) return kSmbusBadCount;

    uint32_t moved = 0;
    switch (type) {
        case SMBUS_SEND_BYTE:
            return SmbusExecute(base, addressByte, data[0], kProtocolByte, pec, 1, data, &moved);
        case SMBUS_READ_BYTE:
        case SMBUS_WRITE_BYTE:
            return SmbusExecute(base, addressByte, command, kProtocolByteData, pec, 1, data, &moved);
        case SMBUS_READ_WORD:
        case SMBUS_WRITE_WORD:
            return SmbusExecute(base, addressByte, command, kProtocolWordData, pec, 2, data, &moved);
        case SMBUS_READ_BLOCK:
        case SMBUS_WRITE_BLOCK: {
            uint32_t result = SmbusExecute(base, addressByte, command, kProtocolBlock, pec, n, data, &moved);
            // What actually went through the block register, so a caller
            // never counts bytes that did not move.
            *count = moved;
            return result;
        }
        default:
            return kSmbusBadType;
    }
}

uint32_t SmbusReadByteStatus(uint8_t address, uint8_t command, uint8_t* value) {
    uint16_t base = CachedBase();
    if (base == 0) return kSmbusFailed;
    uint8_t data[1] = {0};
    uint32_t count = 1;
    uint32_t result = SmbusTransaction(base, address, command, SMBUS_READ_BYTE, 0, &count, data);
    *value = result == kSmbusOk ? data[0] : 0;
    return result;
}

uint8_t SmbusReadByte(uint8_t address, uint8_t command) {
    uint8_t value = 0;
    SmbusReadByteStatus(address, command, &value);
    return value;
}

uint32_t SmbusUpdateByte(uint8_t address, uint8_t command, uint8_t keep, uint8_t set) {
    uint8_t value = 0;
    uint32_t result = SmbusReadByteStatus(address, command, &value);
    if (result != kSmbusOk) return result;
    return SmbusWriteByte(address, command, static_cast<uint8_t>((value & keep) | set));
}

uint32_t SmbusWriteByte(uint8_t address, uint8_t command, uint8_t value) {
    uint16_t base = CachedBase();
    if (base == 0) return kSmbusFailed;
    uint8_t data[1] = {value};
    uint32_t count = 1;
    return SmbusTransaction(base, address, command, SMBUS_WRITE_BYTE, 0, &count, data);
}

uint16_t SmbusReadWord(uint8_t address, uint8_t command) {
    uint16_t base = CachedBase();
    if (base == 0) return 0;
    uint8_t data[2] = {0, 0};
    uint32_t count = 2;
    if (SmbusTransaction(base, address, command, SMBUS_READ_WORD, 0, &count, data) != kSmbusOk) return 0;
    return static_cast<uint16_t>(data[0] | data[1] << 8);
}

uint32_t SmbusWriteWord(uint8_t address, uint8_t command, uint16_t value) {
    uint16_t base = CachedBase();
    if (base == 0) return kSmbusFailed;
    uint8_t data[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    uint32_t count = 2;
    return SmbusTransaction(base, address, command, SMBUS_WRITE_WORD, 0, &count, data);
}

namespace {

// Moves `length` bytes in cycles of at most 31: chunk(done, &count) runs the
// cycle for the bytes from `done` on and reports in `count` what moved. A
// failed chunk ends the transfer with its status; a chunk of 0 bytes cannot
// advance it and counts as a failure.
template <class Chunk>
uint32_t InChunks(uint32_t length, Chunk chunk) {
    uint32_t done = 0;
    uint32_t result;
    do {
        uint32_t count = Min(length - done, kMaxChunk);
        result = chunk(done, &count);
        if (result != kSmbusOk) break;
        if (count == 0) {
            result = kSmbusFailed;
            break;
        }
        done += Min(count, length - done);
    } while (done < length);
    return result;
}

}  // namespace

uint32_t SmbusReadBlock(uint8_t address, uint8_t command, uint32_t length, uint8_t* buffer) {
    uint16_t base = CachedBase();
    if (base == 0) return kSmbusFailed;
    return InChunks(length, [&](uint32_t done, uint32_t* count) {
        uint8_t chunk[kMaxBlock];
        uint32_t result = SmbusTransaction(base, address, static_cast<uint8_t>(command + done), SMBUS_READ_BLOCK, 0,
                                           count, chunk);
        if (result == kSmbusOk)
            for (uint32_t i = 0; i < Min(*count, length - done); ++i) buffer[done + i] = chunk[i];
        return result;
    });
}

uint32_t SmbusWriteBlock(uint8_t address, uint8_t command, uint32_t length, const uint8_t* data) {
    uint16_t base = CachedBase();
    if (base == 0) return kSmbusFailed;
    return InChunks(length, [&](uint32_t done, uint32_t* count) {
        uint8_t chunk[kMaxBlock];
        for (uint32_t i = 0; i < *count; ++i) chunk[i] = data[done + i];
        return SmbusTransaction(base, address, static_cast<uint8_t>(command + done), SMBUS_WRITE_BLOCK, 0, count,
                                chunk);
    });
}
