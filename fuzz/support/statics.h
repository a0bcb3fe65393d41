// The writable statics of a deliverable linked into a fuzz target, put back
// between inputs as a freshly loaded library has them. The deliverables
// have no start-up code of their own beyond the plug-in's entry (their
// statics are constant-initialised), so the section contents captured
// before anything ran are exactly what a new process finds.
//
// FUZZ_MODULE_STATICS(plugin) or (fenwick) names the sections that
// statics_<module>.h gives the module's globals.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class ModuleStatics {
public:
    ModuleStatics(uint8_t* dataBegin, uint8_t* dataEnd, uint8_t* bssBegin, uint8_t* bssEnd);
    void restore();
    size_t bytes() const { return size_t(dataEnd_ - data_) + size_t(bssEnd_ - bss_); }

private:
    uint8_t* data_;
    uint8_t* dataEnd_;
    uint8_t* bss_;
    uint8_t* bssEnd_;
    std::vector<uint8_t> pristine_;
};

}  // namespace fuzz

// The linker defines __start_/__stop_ for sections named like C identifiers;
// weak, because a module without zero-initialised globals has no bss section.
#define FUZZ_MODULE_SECTIONS(module)                                                       \
    extern "C" uint8_t __start_fuzz_##module##_data[] __attribute__((weak));              \
    extern "C" uint8_t __stop_fuzz_##module##_data[] __attribute__((weak));               \
    extern "C" uint8_t __start_fuzz_##module##_bss[] __attribute__((weak));               \
    extern "C" uint8_t __stop_fuzz_##module##_bss[] __attribute__((weak))
#define FUZZ_MODULE_STATICS(module)                                                        \
    fuzz::ModuleStatics(__start_fuzz_##module##_data, __stop_fuzz_##module##_data,        \
                        __start_fuzz_##module##_bss, __stop_fuzz_##module##_bss)
