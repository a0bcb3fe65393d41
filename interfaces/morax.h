// MORAX, the host application's support library. The plug-in hands it one
// callback triple per public item through Register.
#pragma once
#include "interfaces/kalo.h"
#include "interfaces/item_records.h"

#if defined(MORAX_BUILDING_LIBRARY)
#if defined(_WIN32)
#define MORAX_API __declspec(dllexport)
#else
#define MORAX_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define MORAX_API __declspec(dllimport)
#else
#define MORAX_API
#endif

struct MoraxTriple {
    InfoCallbackFn info;
    GetCallbackFn get;
    SetCallbackFn set;
};

#ifdef __cplusplus
extern "C" {
#endif

// What the plug-in calls, once per public item; the result is ignored.
MORAX_API int KALO_STDCALL Register(InfoCallbackFn info, GetCallbackFn get, SetCallbackFn set);

// Our host's side: the triples in registration order.
MORAX_API uint32_t KALO_CDECL MoraxCount(void);
MORAX_API const MoraxTriple* KALO_CDECL MoraxTriples(void);
MORAX_API void KALO_CDECL MoraxReset(void);

#ifdef __cplusplus
}
#endif
