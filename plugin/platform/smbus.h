// The chipset's SMBus host controller (PCI 0:31.4), an I/O-mapped register
// block driven with plain port reads and writes: claim the in-use semaphore,
// load address, command and data, start the cycle, poll for completion,
// collect the data, release the controller.
#pragma once
#include <stdint.h>

// Results of the SMBus operations.
constexpr uint32_t kSmbusOk = 0;
constexpr uint32_t kSmbusFailed = 0x80000007;    // device/bus error, failure, no completion, no controller
constexpr uint32_t kSmbusBadCount = 0x80000002;  // a byte count of 0
constexpr uint32_t kSmbusBadType = 1;            // a transaction type outside 3-9

// Transaction types of SmbusTransaction.
enum SmbusType : uint32_t {
    SMBUS_SEND_BYTE = 3,   // the data byte goes out as the command
    SMBUS_READ_BYTE = 4,   // read byte data
    SMBUS_WRITE_BYTE = 5,  // write byte data
    SMBUS_READ_WORD = 6,   // read word data
    SMBUS_WRITE_WORD = 7,  // write word data
    SMBUS_READ_BLOCK = 8,
    SMBUS_WRITE_BLOCK = 9,
};

// Host controller registers (offsets from the I/O base).
namespace smbus {
constexpr uint16_t kHostStatus = 0x00;
constexpr uint16_t kHostControl = 0x02;
constexpr uint16_t kHostCommand = 0x03;
constexpr uint16_t kTransmitAddress = 0x04;
constexpr uint16_t kHostData0 = 0x05;
constexpr uint16_t kHostData1 = 0x06;
constexpr uint16_t kBlockData = 0x07;
constexpr uint16_t kAuxControl = 0x0D;

// Host status bits. All but HOST_BUSY are cleared by writing 1.
constexpr uint8_t kStsHostBusy = 0x01;
constexpr uint8_t kStsDone = 0x02;       // INTR: the cycle completed
constexpr uint8_t kStsErrors = 0x1C;     // DEV_ERR, BUS_ERR, FAILED
constexpr uint8_t kStsInUse = 0x40;      // semaphore: reads 0 once, then 1 until cleared
constexpr uint8_t kStsByteDone = 0x80;   // a block byte moved
constexpr uint8_t kStsClearAll = 0xBF;   // every status bit but the semaphore

// Host control: protocol in bits 4:2, plus these.
constexpr uint8_t kCtlLastByte = 0x20;
constexpr uint8_t kCtlStart = 0x40;
constexpr uint8_t kCtlPecEnable = 0x80;
constexpr uint8_t kProtocolByte = 0x04;
constexpr uint8_t kProtocolByteData = 0x08;
constexpr uint8_t kProtocolWordData = 0x0C;
constexpr uint8_t kProtocolBlock = 0x14;

constexpr uint8_t kAuxPecAppend = 0x01;  // AAC: the controller appends the PEC byte

constexpr uint32_t kMaxBlock = 32;       // the controller's block, in bytes
constexpr uint32_t kMaxChunk = 31;       // what SmbusReadBlock/SmbusWriteBlock ask per cycle
}  // namespace smbus

// Public operations; `address` is the 7-bit device address.
uint8_t SmbusReadByte(uint8_t address, uint8_t command);  // 0 when the cycle fails
uint32_t SmbusWriteByte(uint8_t address, uint8_t command, uint8_t value);
uint16_t SmbusReadWord(uint8_t address, uint8_t command);  // data 0 low, data 1 high; 0 on failure
uint32_t SmbusWriteWord(uint8_t address, uint8_t command, uint16_t value);
// Transfers `length` bytes in cycles of at most 31, the k-th at command
// `command` + the bytes already moved.
uint32_t SmbusReadBlock(uint8_t address, uint8_t command, uint32_t length, uint8_t* buffer);
uint32_t SmbusWriteBlock(uint8_t address, uint8_t command, uint32_t length, const uint8_t* data);
// A byte read that reports its status (SmbusReadByte folds a failure into 0).
uint32_t SmbusReadByteStatus(uint8_t address, uint8_t command, uint8_t* value);
// Read-modify-write of one register: (value AND keep) OR set. Nothing is
// written when the read fails, so a failed read never turns into a write of
// a register built from 0.
uint32_t SmbusUpdateByte(uint8_t address, uint8_t command, uint8_t keep, uint8_t set);

// The controller's I/O base from PCI 0:31.4 register 0x20 (0 when the
// configuration window cannot be mapped).
uint16_t SmbusFindBase();
// One transaction: checks the count (in/out) and the type and runs the
// cycle. For the block types the count comes back as the bytes moved.
uint32_t SmbusTransaction(uint16_t base, uint8_t address, uint8_t command, uint32_t type, uint8_t pec,
                          uint32_t* count, uint8_t* data);
// One cycle: `addressByte` already carries the read bit; `count` bytes of
// `data` are written or read (block: at most 32). `moved` receives the
// bytes that went through the block data register.
uint32_t SmbusExecute(uint16_t base, uint8_t addressByte, uint8_t command, uint8_t protocol, uint8_t pec,
                      uint32_t count, uint8_t* data, uint32_t* moved);
