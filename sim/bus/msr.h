// Model-specific registers and the CPUID table of the board's processor.
// An MSR is either a plain value (read back as written) or served by a
// handler (a device such as the overclocking mailbox). Accessing an index
// that the processor does not implement fails, as the #GP the driver would
// catch: the read leaves the caller's value untouched.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace sim {

class Trace;
class Clock;

struct MsrHandler {
    std::function<std::optional<uint64_t>()> read;  // nullopt: #GP
    std::function<bool(uint64_t)> write;            // false: #GP
};

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool operator==(const CpuidRegs&) const = default;
};

class MsrSpace {
public:
    MsrSpace(Trace& trace, Clock& clock) : trace_(trace), clock_(clock) {}

    void set(uint32_t index, uint64_t value);  // plain register
    void handle(uint32_t index, MsrHandler handler);
    void remove(uint32_t index);
    std::optional<uint64_t> peek(uint32_t index) const;  // untraced, no side effects for plain values

    // Driver face (traced).
    bool read(uint32_t index, uint64_t& value);
    bool write(uint32_t index, uint64_t value);

    // CPUID leaves by (leaf, subleaf); anything not in the table returns zeros.
    void setCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegs regs);
    CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) const;

private:
    Trace& trace_;
    Clock& clock_;
    std::map<uint32_t, uint64_t> plain_;
    std::map<uint32_t, MsrHandler> handlers_;
    std::map<std::pair<uint32_t, uint32_t>, CpuidRegs> cpuid_;
};

}  // namespace sim
