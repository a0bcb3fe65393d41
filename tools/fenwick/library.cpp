/*
 * Loads the update library and binds its exports, so that the rest of the program calls it through
 * typed function pointers. The constructor settles the path, opens the library and looks up each
 * required function and data export by name. A single missing export makes the whole load count as
 * failed, which callers see through loaded() and error().
 */
#include "tools/fenwick/library.h"

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fenwick_tool {
namespace {

std::string programDir() {
#if defined(_WIN32)
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::string(buf, n)).parent_path().string();
#else
    char buf[4096];
    // readlink writes no terminator, so the string is built from the returned length. If it fails,
    // the current directory stands in.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::filesystem::path(std::string(buf, size_t(n))).parent_path().string() : ".";
#endif
}

constexpr const char* kName = sizeof(void*) == 8 ? "FENWICK64" : "FENWICK32";

}  // namespace

UpdateLibrary::UpdateLibrary(const std::string& path, bool unload) : unload_(unload) {
#if defined(_WIN32)
    path_ = path.empty() ? (std::filesystem::path(programDir()) / (std::string(kName) + ".dll")).string() : path;
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path_.c_str()));
    if (!handle_) error_ = "cannot load " + path_ + " (error " + std::to_string(GetLastError()) + ")";
#else
    path_ = path.empty() ? (std::filesystem::path(programDir()) / (std::string(kName) + ".so")).string() : path;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the library's names out of the lookups of libraries loaded afterwards.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = dlerror();
#endif
    if (!handle_) return;
    checkSwVersion = reinterpret_cast<fenwick::CheckSwVersionFn>(symbol("QELM_check_bios_sw_version"));
    getBiosImage = reinterpret_cast<fenwick::GetBiosImageFn>(symbol("QELM_get_bios_image"));
    checkBiosImage = reinterpret_cast<fenwick::CheckBiosImageFn>(symbol("QELM_check_bios_image"));
    updateBiosFirmware = reinterpret_cast<fenwick::UpdateBiosFirmwareFn>(symbol("QELM_update_bios_firmware"));
    for (const char* name : fenwick::kDataExports)
        if (!symbol(name)) error_ = std::string("missing export ") + name;
    if (!checkSwVersion || !getBiosImage || !checkBiosImage || !updateBiosFirmware) error_ = "missing function exports";
    if (!error_.empty()) {
        // Clearing both makes loaded() false and the destructor idle; the library itself stays
        // mapped. Function pointers already found keep their values, so test loaded() and not a
        // pointer.
        unload_ = false;
        handle_ = nullptr;
    }
}

UpdateLibrary::~UpdateLibrary() {
    if (!unload_ || !handle_) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void* UpdateLibrary::symbol(const char* name) const {
    // This check matters natively: on Linux a null handle means RTLD_DEFAULT, and dlsym would
    // search the whole program.
    if (!handle_) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

}  // namespace fenwick_tool
