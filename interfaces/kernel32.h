// The few kernel32 functions the deliverables call. On Windows they are the
// system's; in the Linux builds a stand-in over the virtual board supplies
// them (its clock is the board's virtual clock).
#pragma once
#include <stdint.h>
#include "kalo.h"

#if defined(_WIN32)
#define K32_IMPORT __declspec(dllimport)
#elif defined(K32_BUILDING_LIBRARY)
#define K32_IMPORT __attribute__((visibility("default")))
#else
#define K32_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* K32Module;
typedef int(KALO_STDCALL* K32Proc)();
// GetSystemFirmwareTable(provider, table id, buffer, size) -> bytes
typedef uint32_t(KALO_STDCALL* GetSystemFirmwareTableFn)(uint32_t provider, uint32_t id, void* buffer, uint32_t size);

K32_IMPORT void KALO_STDCALL OutputDebugStringA(const char* text);
K32_IMPORT uint32_t KALO_STDCALL GetTickCount(void);
K32_IMPORT void KALO_STDCALL Sleep(uint32_t milliseconds);
K32_IMPORT K32Module KALO_STDCALL LoadLibraryA(const char* name);
K32_IMPORT K32Proc KALO_STDCALL GetProcAddress(K32Module module, const char* name);

#ifdef __cplusplus
}
#endif

#if !defined(_WIN32)
#ifdef __cplusplus
extern "C" {
#endif
// Linux builds only: the virtual board's processor answers CPUID (EAX, EBX,
// ECX, EDX into regs); the Windows builds execute the instruction.
K32_IMPORT void KALO_CDECL VboardCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
#ifdef __cplusplus
}
#endif
#endif
