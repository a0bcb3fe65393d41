// Our stand-in for the host's support library: Register keeps every triple
// in the order it arrives, for the host front end to walk.
#define MORAX_BUILDING_LIBRARY
#include "interfaces/morax.h"

namespace {
constexpr uint32_t kMaxTriples = 1024;
MoraxTriple g_triples[kMaxTriples];
uint32_t g_count = 0;
}  // namespace

extern "C" int KALO_STDCALL Register(InfoCallbackFn info, GetCallbackFn get, SetCallbackFn set) {
    if (g_count >= kMaxTriples) return 0;
    g_triples[g_count++] = MoraxTriple{info, get, set};
    return 1;
}

extern "C" uint32_t KALO_CDECL MoraxCount(void) { return g_count; }
extern "C" const MoraxTriple* KALO_CDECL MoraxTriples(void) { return g_triples; }
extern "C" void KALO_CDECL MoraxReset(void) { g_count = 0; }
