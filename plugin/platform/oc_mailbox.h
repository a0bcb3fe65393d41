// The processor's overclocking mailbox in MSR 0x150: the raw transaction,
// the typed operations over it and the two voltage codecs.
//
// Register layout, written and read as one 64-bit value:
//   write  31:0 request data, 39:32 command, 47:40 DomainId, 55:48 Param2,
//          63 run/busy (set by the sender)
//   read   31:0 reply data, 39:32 completion code (0 = done), 63 busy
// Callers hand the upper dword (command | DomainId << 8 | Param2 << 16); the
// transaction sets its bit 31 (register bit 63).
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kOcMailboxMsr = 0x150;
constexpr uint32_t kOcMailboxType = 2;  // the overclocking mailbox; no other is served

// Transaction status (completion codes travel separately).
constexpr uint32_t kOcMailboxOk = 0;
constexpr uint32_t kOcMailboxWrongType = 1;           // nothing sent
constexpr uint32_t kOcMailboxUnstable = 0x80000002;   // read-backs differ in both halves
constexpr uint32_t kOcMailboxBusy = 0x80000012;       // busy through every poll; nothing sent
constexpr uint32_t kOcMailboxPolls = 1000;            // 1 ms each
constexpr uint32_t kOcMailboxReadbackDelayMs = 10;

// DomainId.
constexpr uint8_t kOcDomainCores = 0;
constexpr uint8_t kOcDomainGraphics = 1;
constexpr uint8_t kOcDomainRing = 2;
constexpr uint8_t kOcDomainSystemAgent = 4;
constexpr uint8_t kOcDomainL2 = 5;

// Commands.
constexpr uint8_t kOcCmdGetCapabilities = 0x01;
constexpr uint8_t kOcCmdGetVfSettings = 0x10;
constexpr uint8_t kOcCmdSetVfSettings = 0x11;
constexpr uint8_t kOcCmdGetFivrConfig = 0x14;
constexpr uint8_t kOcCmdSetFivrConfig = 0x15;
constexpr uint8_t kOcCmdAvxRatioOffset = 0x1A;  // issued directly by the AVX offset item

// Codec directions.
constexpr uint8_t kOcToUnits = 0;     // millivolts to 1/1024 V
constexpr uint8_t kOcToMillivolts = 1;

#pragma pack(push, 1)
struct OcCapabilities {
    uint8_t MaxRatioLimit;     // reply bits 7:0
    uint8_t RatioOcSupported;  // reply bit 8
    uint8_t CapabilityBit9;    // reply bit 9
    uint8_t CapabilityBit10;   // reply bit 10
    uint8_t DomainId;          // input
};

struct OcVfSettings {
    uint8_t MaxOcRatio;
    uint8_t VoltageTargetMode;  // 0 or 1
    uint16_t VoltageTarget;     // millivolts, 0 = none
    int16_t VoltageOffset;      // millivolts
};

struct VfItem {
    OcVfSettings VfSettings;
    uint8_t Param2;    // input; the items always pass 0
    uint8_t DomainId;  // input
};

struct FivrConfig {
    uint8_t ConfigBit2;  // data bit 2
    uint8_t ConfigBit3;  // data bit 3
};

// The 8-byte command a typed operation sends.
struct OcMailboxCommand {
    uint32_t data;
    uint8_t command;
    uint8_t param1;  // DomainId
    uint8_t param2;
    uint8_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(OcCapabilities) == 5 && offsetof(OcCapabilities, DomainId) == 4, "OcCapabilities layout");
static_assert(sizeof(VfItem) == 8 && offsetof(VfItem, VfSettings.VoltageTarget) == 2 &&
                  offsetof(VfItem, VfSettings.VoltageOffset) == 4 && offsetof(VfItem, Param2) == 6 &&
                  offsetof(VfItem, DomainId) == 7,
              "VfItem layout");
static_assert(sizeof(FivrConfig) == 2, "FivrConfig layout");
static_assert(sizeof(OcMailboxCommand) == 8 && offsetof(OcMailboxCommand, command) == 4, "command layout");

// Raw transaction. Status 0 means the command ran; the completion code then
// says whether the processor accepted it.
uint32_t OcMailboxWait(uint32_t mailboxType);
uint32_t OcMailboxRead(uint32_t mailboxType, uint32_t upper, uint32_t* data, uint32_t* completionCode);
uint32_t OcMailboxWrite(uint32_t mailboxType, uint32_t upper, uint32_t data, uint32_t* completionCode);

// Builds the command of a typed operation from its record; for a command the
// record does not carry, the buffer stays all zero.
void OcMailboxBuildCommand(const OcCapabilities& record, OcMailboxCommand* out, uint8_t command);
void OcMailboxBuildCommand(const VfItem& record, OcMailboxCommand* out, uint8_t command);
void OcMailboxBuildCommand(const FivrConfig& record, OcMailboxCommand* out, uint8_t command);

// Typed operations. Gets fill their record only when the status and the
// completion code are both 0.
uint32_t GetOcCapabilities(OcCapabilities* caps, uint32_t* completionCode);
uint32_t GetVfSettings(VfItem* item, uint32_t* completionCode);
uint32_t SetVfSettings(VfItem item, uint32_t* completionCode);
uint32_t GetFivrConfig(FivrConfig* config, uint32_t* completionCode);
uint32_t SetFivrConfig(FivrConfig config, uint32_t* completionCode);

// True when an operation went through and the processor accepted it.
inline bool OcSucceeded(uint32_t status, uint32_t completionCode) { return status == 0 && completionCode == 0; }
// What a failure message reports: the completion code, or the transaction
// status when the transaction itself failed (no completion code came back).
inline uint32_t OcErrorCode(uint32_t status, uint32_t completionCode) { return status != 0 ? status : completionCode; }

// Debug lines of a record's settings: "<prefix>VfItem.VfSettings.<field>  =
// 0x%X", target in millivolts, offset sign-extended.
void LogVfSettings(const char* prefix, const VfItem& item);

// Codecs between millivolts and 1/1024 V. Other directions leave the
// voltage result unchanged and give an offset result of 0.
void ConvertOcVoltage(uint16_t value, uint16_t* result, uint8_t direction);
void ConvertOcOffset(int16_t value, int16_t* result, uint8_t direction);
