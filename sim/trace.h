// The ordered record of every access the driver side makes to the board, and
// of the firmware's visible actions (SMIs, SCIs). In memory it keeps the
// latest events only (a bounded record, so a long run stays flat); tests
// that assert a sequence clear it first and check that nothing was dropped.
// VBOARD_TRACE=FILE streams every event as a text line:
//
//   <ms> <kind> key=value ...
//
//   12 in      port=0x1800 size=4 value=0x00200000
//   12 out     port=0x00b2 size=1 value=0x90
//   12 smi     code=0x90 port=0x00b2 handled=1 regs=0x00000090,0,0,0,0,0,0
//   12 rdmsr   index=0x00000150 value=0x0000000000000000 ok=1
//   12 wrmsr   index=0x00000150 value=0x8000001100000000 ok=1
//   12 map     phys=0x7ff80000 size=0x10000 handle=3 ok=1
//   12 unmap   phys=0x7ff80000 size=0x10000 handle=3 ok=1
//   12 alloc   phys=0x20000000 size=0x20000 handle=4 ok=1
//   12 free    phys=0x20000000 size=0x20000 handle=4 ok=1
//   12 sci     source=bios_rls
//   12 callback value=0x...
//   12 reset   cause=watchdog
//   12 flash   event=refused offset=0x0ad0000 size=0x1000
//
// A flash event is a part or firmware action the driver side cannot see in
// its accesses: an operation the firmware refused, or the power cut.
//
// Numbers are hexadecimal with 0x, except <ms>, size of port accesses and the
// handled/ok flags, which are decimal.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class TraceKind : uint8_t { PortIn, PortOut, Smi, MsrRead, MsrWrite, Map, Unmap, Alloc, Free, Sci, Callback, Reset, Flash };

struct TraceEvent {
    TraceKind kind{};
    uint64_t time_ms = 0;
    uint64_t address = 0;  // port, MSR index or physical address
    uint64_t size = 0;     // access width in bytes, mapping or block size
    uint64_t value = 0;    // data; SMI code; mapping handle
    bool ok = true;        // mapping/MSR/allocation result; SMI handled
    uint16_t port = 0;     // SMI: the command port written
    std::array<uint32_t, 7> regs{};  // SMI: EAX, EBX, ECX, EDX, ESI, EDI, EBP
    std::string note;      // SCI source; reset cause; flash event

    bool operator==(const TraceEvent&) const = default;
};

const char* traceKindName(TraceKind kind);
std::optional<TraceKind> traceKindFromName(const std::string& name);

using TraceEvents = std::deque<TraceEvent>;

class Trace {
public:
    // About 2 MiB of events: a plug-in load or a whole firmware update fits.
    static constexpr size_t kDefaultCapacity = 16384;

    Trace() = default;
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void record(TraceEvent event);
    // The latest events, oldest first.
    const TraceEvents& events() const { return events_; }
    void clear() {
        events_.clear();
        dropped_ = 0;
        counts_ = {};
    }
    // Events let go since the last clear because the record was full.
    uint64_t dropped() const { return dropped_; }
    // Events of a kind recorded since the last clear, dropped ones included
    // (benchmarks count driver calls over millions of accesses).
    uint64_t count(TraceKind kind) const { return counts_[size_t(kind)]; }
    // Older events are dropped beyond capacity (at least 1).
    void setCapacity(size_t events);
    size_t capacity() const { return capacity_; }
    // Recording into memory can be switched off (benchmarks); the file sink
    // keeps writing.
    void setRecording(bool on) { recording_ = on; }
    // Appends every later event as a text line to path; false (with the
    // system's reason in *error) if it cannot be opened. A write that fails
    // later closes the sink with one line on stderr.
    bool openSink(const std::string& path, std::string* error = nullptr);
    // Called with every event as it is recorded (the board process hands
    // each client's accesses to that client's trace file).
    void setListener(std::function<void(const TraceEvent&)> listener) { listener_ = std::move(listener); }

    static std::string format(const TraceEvent& event);
    // Parses a line written by format; nullopt for anything else.
    static std::optional<TraceEvent> parse(const std::string& line);

private:
    TraceEvents events_;
    std::array<uint64_t, 256> counts_{};  // one per value a TraceKind (uint8_t) can take
    size_t capacity_ = kDefaultCapacity;
    uint64_t dropped_ = 0;
    bool recording_ = true;
    std::FILE* sink_ = nullptr;
    std::string sinkPath_;
    std::function<void(const TraceEvent&)> listener_;
};

// The driver-library calls among the events counted since the last clear
// (SMIs, SCIs and resets are the board's doings, not calls).
uint64_t driverCalls(const Trace& trace);

}  // namespace sim
