// The firmware's shared resources: the ACPI global lock in the FACS, and the
// SMI mailbox (the DSDT integer RAMB) through which the firmware reads and
// writes fields of UEFI variables.
#pragma once
#include <stdint.h>

// A UEFI vendor GUID in its binary layout.
struct EfiGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(EfiGuid) == 16, "EFI_GUID is 16 bytes");

constexpr uint32_t kMailboxGetVariable = 0x80000006;  // MAILBOX_GET_VARIABLE
constexpr uint32_t kMailboxSetVariable = 0x80000007;  // MAILBOX_SET_VARIABLE
constexpr uint8_t kMailboxSmi = 0x90;
constexpr uint32_t kNoMailbox = 0xFFFFFFFF;
constexpr uint32_t kGlobalLockTries = 3000;  // every item that takes the lock

// The record the firmware's SMI handler reads at the RAMB address.
#pragma pack(push, 1)
struct FirmwareMailbox {
    uint32_t offset;   // byte offset of the field inside the variable's data
    uint32_t size;     // field size in bytes
    uint32_t data;     // get: the firmware's answer; set: the value
    uint32_t command;  // kMailboxGetVariable or kMailboxSetVariable
    EfiGuid guid;
    char16_t name[120];  // UCS-2, zero-terminated, rest zero
};
#pragma pack(pop)
static_assert(sizeof(FirmwareMailbox) == 272, "FirmwareMailbox is 272 bytes");
static_assert(__builtin_offsetof(FirmwareMailbox, guid) == 16 && __builtin_offsetof(FirmwareMailbox, name) == 32,
              "FirmwareMailbox layout");

uint16_t GetPm1EventPort();
bool WaitGlobalLockEnable(uint32_t tries);
bool AcquireGlobalLock(uint32_t tries);
void ReleaseGlobalLock();

uint32_t FindMailbox();
uint32_t CopyToMailbox(const FirmwareMailbox& record, uint32_t offset, uint32_t n);
uint32_t CopyFromMailbox(FirmwareMailbox& record, uint32_t offset, uint32_t n);
void TriggerSmi();

uint32_t GetFirmwareVariable(const char16_t* name, EfiGuid guid, uint32_t offset, uint32_t size);
void SetFirmwareVariable(const char16_t* name, EfiGuid guid, uint32_t offset, uint32_t size, uint32_t value);
