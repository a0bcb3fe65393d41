#include "fuzz/support/statics.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace fuzz {
namespace {

// The sections hold AddressSanitizer's poisoned red zones between the
// globals, which its memcpy and memset would report: use the C library's
// own functions, found behind the sanitizer's interceptors.
using Copy = void* (*)(void*, const void*, size_t);
using Fill = void* (*)(void*, int, size_t);

template <class Fn>
Fn real(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    if (!fn) std::abort();
    return reinterpret_cast<Fn>(fn);
}

}  // namespace

ModuleStatics::ModuleStatics(uint8_t* dataBegin, uint8_t* dataEnd, uint8_t* bssBegin, uint8_t* bssEnd)
    : data_(dataBegin), dataEnd_(dataEnd), bss_(bssBegin), bssEnd_(bssEnd) {
    if (!data_) data_ = dataEnd_ = nullptr;
    if (!bss_) bss_ = bssEnd_ = nullptr;
    pristine_.resize(size_t(dataEnd_ - data_));
    if (!pristine_.empty()) real<Copy>("memcpy")(pristine_.data(), data_, pristine_.size());
}

void ModuleStatics::restore() {
    static const Copy copy = real<Copy>("memcpy");
    static const Fill fill = real<Fill>("memset");
    if (!pristine_.empty()) copy(data_, pristine_.data(), pristine_.size());
    if (bss_ != bssEnd_) fill(bss_, 0, size_t(bssEnd_ - bss_));
}

}  // namespace fuzz
