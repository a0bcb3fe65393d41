// Loading FENWICK32/FENWICK64 and reaching its exports: LoadLibraryA and
// GetProcAddress on Windows, dlopen and dlsym in the native builds.
#pragma once
#include <cstdint>
#include <string>

#include "updater/fenwick.h"

namespace fenwick_tool {

class UpdateLibrary {
public:
    // path empty: FENWICK32/64 (by this program's width) beside the program.
    // The library stays loaded for the process's life (it keeps its
    // secure-flash buffers so), unless unload: tests that play several
    // processes one after another load it afresh each time.
    explicit UpdateLibrary(const std::string& path, bool unload = false);
    ~UpdateLibrary();
    UpdateLibrary(const UpdateLibrary&) = delete;
    UpdateLibrary& operator=(const UpdateLibrary&) = delete;
    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    void* symbol(const char* name) const;
    template <class T>
    T* data(const char* name) const { return static_cast<T*>(symbol(name)); }

    uint32_t& callerId() const { return *data<uint32_t>("QELM_caller_id"); }
    std::string message() const { return data<char>("QELM_message"); }

    fenwick::CheckSwVersionFn checkSwVersion = nullptr;
    fenwick::GetBiosImageFn getBiosImage = nullptr;
    fenwick::CheckBiosImageFn checkBiosImage = nullptr;
    fenwick::UpdateBiosFirmwareFn updateBiosFirmware = nullptr;

private:
    void* handle_ = nullptr;
    bool unload_ = false;
    std::string path_, error_;
};

}  // namespace fenwick_tool
