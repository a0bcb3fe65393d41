// The plug-in's entry point and exports. On process attach, and only then,
// the twelve group chains run in a fixed order; later constructors rely on
// items and globals that earlier ones produced. Nothing is torn down.
#include "interfaces/kalo.h"
#include "plugin/framework/chain.h"

namespace {

constexpr uint32_t kProcessAttach = 1;

}  // namespace

#if defined(_WIN32)
#define PLUGIN_VISIBLE
#else
#define PLUGIN_VISIBLE __attribute__((visibility("default")))  // tests call it
#endif

extern "C" PLUGIN_VISIBLE int KALO_STDCALL DllMain(void* module, uint32_t reason, void* reserved) {
    (void)module;
    (void)reserved;
    if (reason == kProcessAttach) RunPluginChains();
    return 1;
}

// main does nothing; mainA and mainW hand their arguments to it.
#if defined(_WIN32)
#define PLUGIN_EXPORT(name)
#else
#define PLUGIN_EXPORT(name) __asm__(name) __attribute__((visibility("default")))
#endif

extern "C" void KALO_STDCALL PluginMain(uint32_t, uint32_t, uint32_t, uint32_t) PLUGIN_EXPORT("main");
extern "C" void KALO_STDCALL PluginMainA(uint32_t, uint32_t, uint32_t, uint32_t) PLUGIN_EXPORT("mainA");
extern "C" void KALO_STDCALL PluginMainW(uint32_t, uint32_t, uint32_t, uint32_t) PLUGIN_EXPORT("mainW");

extern "C" void KALO_STDCALL PluginMain(uint32_t, uint32_t, uint32_t, uint32_t) {}
extern "C" void KALO_STDCALL PluginMainA(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { PluginMain(a, b, c, d); }
extern "C" void KALO_STDCALL PluginMainW(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { PluginMain(a, b, c, d); }

#if !defined(_WIN32)
// Linux builds: the loader's process-attach notification.
__attribute__((constructor)) static void LoaderProcessAttach() { DllMain(nullptr, kProcessAttach, nullptr); }
#endif
