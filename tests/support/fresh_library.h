// A shared object loaded anew for one test, so its statics (caches,
// records, arena) start as a new process would see them.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

class FreshLibrary {
public:
    explicit FreshLibrary(const char* path) {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
    }
    ~FreshLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    FreshLibrary(const FreshLibrary&) = delete;
    FreshLibrary& operator=(const FreshLibrary&) = delete;

    template <class Fn>
    Fn* fn(const char* name) const {
        void* p = handle_ ? dlsym(handle_, name) : nullptr;
        if (p == nullptr) ADD_FAILURE() << "no symbol " << name;
        return reinterpret_cast<Fn*>(p);
    }

private:
    void* handle_ = nullptr;
};
