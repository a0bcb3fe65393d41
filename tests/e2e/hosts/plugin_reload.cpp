// plugin_reload: a host that loads the settings plug-in, uses it, unloads it
// (FreeLibrary, which unloads KALO.dll with it, as a host closing or
// reloading its plug-ins does) and loads it again, ROUNDS times in one
// process. Each round reads the item, then sets it to VALUE + round; the
// next round must read what the last one set, from the board as it was left.
//
//   plugin_reload ITEM-ID VALUE ROUNDS      (ITEM-ID in hex)
//
// Prints one line per round; exits 0 when every round read back the last
// set and KALO.dll was unloaded each time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "interfaces/morax.h"

namespace {

std::string besideThisProgram(const char* name) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self, n);
    size_t slash = dir.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + name;
}

const MoraxTriple* findItem(uint32_t id) {
    const MoraxTriple* t = MoraxTriples();
    for (uint32_t i = 0; i < MoraxCount(); ++i) {
        ItemInfo info{};
        t[i].info(&info);
        if (info.id == id) return &t[i];
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: plugin_reload ITEM-ID VALUE ROUNDS\n");
        return 2;
    }
    const uint32_t id = uint32_t(std::strtoul(argv[1], nullptr, 16));
    const uint32_t base = uint32_t(std::strtoul(argv[2], nullptr, 0));
    const int rounds = std::atoi(argv[3]);
    const std::string plugin = besideThisProgram("TORVIK32.dll");
    bool ok = true;
    uint32_t expected = 0;
    for (int r = 0; r < rounds; ++r) {
        MoraxReset();
        HMODULE m = LoadLibraryA(plugin.c_str());
        if (!m) {
            std::printf("round %d: cannot load %s (error %lu)\n", r, plugin.c_str(), GetLastError());
            return 1;
        }
        const MoraxTriple* item = findItem(id);
        if (!item) {
            std::printf("round %d: item %08X is not registered\n", r, id);
            return 1;
        }
        ItemStatus s{};
        item->get(&s);
        const bool same = r == 0 || s.value == expected;
        ok = ok && same && s.status >= 0;
        std::printf("round %d: read 0x%X (status %d)%s\n", r, s.value, s.status, same ? "" : " NOT what the last round set");
        ItemStatus w{};
        w.value = base + uint32_t(r);
        item->set(&w);
        expected = w.value;
        std::printf("round %d: set 0x%X (status %d)\n", r, w.value, w.status);
        ok = ok && w.status >= 0;
        FreeLibrary(m);
        const bool unloaded = GetModuleHandleA("KALO.dll") == nullptr;
        std::printf("round %d: plug-in unloaded, KALO.dll %s\n", r, unloaded ? "unloaded" : "still loaded");
        ok = ok && unloaded;
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
