// Module state of the update library and the helpers its parts share.
// Everything here is constant-initialised data: the library has no entry
// point and no runtime start-up.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "interfaces/kalo.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"

#if defined(_WIN32)
#define FENWICK_EXPORT  // exported through FENWICK.def
#else
#define FENWICK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
extern FENWICK_EXPORT uint32_t QELM_caller_id;
extern FENWICK_EXPORT uint32_t QELM_block_count;
extern FENWICK_EXPORT char QELM_message[128];
}

namespace fenwick {

// Flag word and callback of the last check or update call.
struct ModuleState {
    uint32_t flags;
    uintptr_t callback;
};
extern constinit ModuleState g_module;

inline constexpr uint16_t kSmiPort = 0xB2;
inline constexpr uint16_t kPostPort = 0x80;
inline constexpr uint16_t kFlashOpPort = 0xE0;
inline constexpr uint16_t kCmosIndexPort = 0x70;
inline constexpr uint16_t kCmosDataPort = 0x71;

void SetMessage(const char* text);

inline bool IsCheckPass() { return (g_module.flags & UPDATE_FLAG_CHECK_ONLY) != 0; }
inline uint16_t CallerId() { return uint16_t(QELM_caller_id & 0xFFFF); }
inline bool CallerClass01() { return ((QELM_caller_id >> 8) & 0xFF) == 0x01; }

void PostCode(uint8_t code);
void WriteCmos(uint8_t index, uint8_t value);

// Triggers a software SMI on port 0xB2 with the general registers loaded.
void TriggerSmi(uint8_t function, KaloSmiRegs& regs);

// A physical mapping (or allocation) kept for later release.
struct PhysBuffer {
    uint32_t physical;
    uint8_t* linear;
    KaloHandle mapHandle;
    KaloHandle allocHandle;  // non-zero when AllocatePhysMemory gave it
    bool allocated;
};
bool AllocateBuffer(PhysBuffer& b, uint32_t size);
bool MapBuffer(PhysBuffer& b, uint32_t size);
void ReleaseBuffer(PhysBuffer& b);

bool BytesEqual(const uint8_t* a, const uint8_t* b, uint32_t n);
void CopyBytes(uint8_t* dst, const uint8_t* src, uint32_t n);
void FillBytes(uint8_t* dst, uint8_t value, uint32_t n);

// --- capsule validation and the secure-flash service ---
struct FindNameResult {
    bool found;
    uint32_t value;
};
struct DsdtMapping {
    uint8_t* linear;
    KaloHandle handle;
};
// Finds the AML Name object and maps `mapSize` bytes at its value.
FindNameResult FindDsdtName(uint32_t name, uint32_t mapSize, DsdtMapping& descriptor);

bool PrepareSecureFlashBuffers();
bool QuerySecureFlash();
uint32_t ValidateCapsule(uint8_t*& image);
// Data buffer and parameter block named by ASFH, when it was found.
bool SecureFlashDescriptor(uint32_t& dataBuffer, uint32_t& paramBlock);

// --- identity of the running firmware and of the new image ---
// The tag inside FV_BB of a 24 MiB image (the flash window or the capsule's
// image); 0 or 0x80000010.
uint32_t FindTag(const uint8_t* flash, uint8_t (&tag)[kTagSize]);
uint32_t ReadFirmwareTag(uint8_t (&tag)[kTagSize]);  // the running flash
uint32_t CheckBoardIdentity(const uint8_t (&running)[kTagSize]);
uint32_t CheckNewImageIdentity(const uint8_t* image);  // the 24 MiB image of the capsule
bool CheckFlashLayout();

// --- flash access (valid between OpenFlashAccess and CloseFlashAccess) ---
uint32_t OpenFlashAccess();
void CloseFlashAccess();
const uint8_t* FlashWindow();

// --- the update sequence ---
uint32_t RunUpdate(uint8_t* image);

}  // namespace fenwick
