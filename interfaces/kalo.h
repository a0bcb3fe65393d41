// KALO: the board maker's user-mode front end to its kernel driver.
// Both deliverables link KALO.dll at load time. Only the null pointer of
// MapPhysToLin and the zero address of AllocatePhysMemory are ever examined.
#pragma once
#include <stdint.h>

#if defined(_WIN32)
#define KALO_STDCALL __stdcall
#define KALO_CDECL __cdecl
#elif defined(__i386__)
#define KALO_STDCALL __attribute__((stdcall))
#define KALO_CDECL __attribute__((cdecl))
#else
#define KALO_STDCALL
#define KALO_CDECL
#endif

#if defined(KALO_BUILDING_LIBRARY)
#if defined(_WIN32)
#define KALO_IMPORT __declspec(dllexport)
#else
#define KALO_IMPORT __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define KALO_IMPORT __declspec(dllimport)
#else
#define KALO_IMPORT
#endif
#endif

// Physical addresses and handles are pointer-wide: 32 bits in the i686
// builds, 64 bits in the x86_64 build.
typedef uintptr_t KaloPhysAddr;
typedef uintptr_t KaloHandle;

// General registers loaded before the SMI-triggering port write. The
// firmware's SMI handlers read the words by index; word 0 is EAX (the
// handler also sees the written byte), then EBX, ECX, EDX, ESI, EDI, EBP.
struct KaloSmiRegs {
    uint32_t word[7];
};

// The 17-byte progress record of the update library, passed by value in the
// 32-bit build and by the address of a copy in the 64-bit build.
#pragma pack(push, 1)
struct KaloProgressRecord {
    uint8_t bytes[17];
};
#pragma pack(pop)
static_assert(sizeof(KaloProgressRecord) == 17, "progress record is 17 bytes");

// What SEG32_CALLBACK runs: the front end's callback value is a pointer to a
// function of this type, called with the address of the record's copy.
typedef void(KALO_CDECL* KaloProgressCallback)(const KaloProgressRecord* record);

#ifdef __cplusplus
extern "C" {
#endif

KALO_IMPORT int KALO_STDCALL GetPortVal(uint16_t port, uint32_t* value, uint8_t size);
KALO_IMPORT int KALO_STDCALL SetPortVal(uint16_t port, uint32_t value, uint8_t size);
#if defined(__x86_64__) || defined(_WIN64)
KALO_IMPORT int KALO_STDCALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, KaloSmiRegs* regs);
#else
KALO_IMPORT int KALO_STDCALL SetPortValReg(uint16_t port, uint32_t value, uint8_t size, KaloSmiRegs regs);
#endif
KALO_IMPORT uint8_t* KALO_STDCALL MapPhysToLin(KaloPhysAddr physical, uint32_t size, KaloHandle* handle);
KALO_IMPORT int KALO_STDCALL UnmapPhysicalMemory(KaloHandle handle, uint8_t* linear);
KALO_IMPORT KaloPhysAddr KALO_STDCALL AllocatePhysMemory(uint32_t size, KaloHandle* handle);
KALO_IMPORT int KALO_STDCALL FreePhysMemory(KaloHandle handle);
KALO_IMPORT int KALO_STDCALL KALO_ReadMSR(uint32_t index, uint64_t* value);
KALO_IMPORT int KALO_STDCALL KALO_WriteMSR(uint32_t index, uint64_t* value);
#if defined(__x86_64__) || defined(_WIN64)
KALO_IMPORT void KALO_CDECL SEG32_CALLBACK(uintptr_t callback, const KaloProgressRecord* record);
#else
KALO_IMPORT void KALO_CDECL SEG32_CALLBACK(uintptr_t callback, KaloProgressRecord record);
#endif

#ifdef __cplusplus
}
#endif
