#include "fuzz/support/statics.h"

namespace fuzz {
namespace {

// The sections hold AddressSanitizer's poisoned red zones between the
// globals: copy byte by byte without instrumentation, and without letting
// the compiler turn the loops into (intercepted) memcpy/memset calls.
__attribute__((no_sanitize("address"), no_builtin("memcpy", "memset"))) void copyWords(uint8_t* to,
                                                                                      const uint8_t* from,
                                                                                      size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

__attribute__((no_sanitize("address"), no_builtin("memcpy", "memset"))) void zero(uint8_t* to, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = 0;
}

}  // namespace

ModuleStatics::ModuleStatics(uint8_t* dataBegin, uint8_t* dataEnd, uint8_t* bssBegin, uint8_t* bssEnd)
    : data_(dataBegin), dataEnd_(dataEnd), bss_(bssBegin), bssEnd_(bssEnd) {
    if (!data_) data_ = dataEnd_ = nullptr;
    if (!bss_) bss_ = bssEnd_ = nullptr;
    pristine_.resize(size_t(dataEnd_ - data_));
    copyWords(pristine_.data(), data_, pristine_.size());
}

void ModuleStatics::restore() {
    copyWords(data_, pristine_.data(), pristine_.size());
    zero(bss_, size_t(bssEnd_ - bss_));
}

}  // namespace fuzz
