/*
 * Turns board events into lines of text and back, and keeps the latest ones in memory. Each event
 * enters through record(), which writes its line to the sink file, passes it to the listener and
 * then, while recording is on, counts it and queues it, dropping the oldest when the queue is
 * full. format() and parse() are the two halves of one line form, "TIME KIND key=value ...", so a
 * field changed in one must change in the other. Both take their kind names from one table, which
 * driverCalls() also walks.
 */
#include "sim/trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>

namespace sim {

namespace {
struct KindName {
    TraceKind kind;
    const char* name;
};
// A kind left out of this table prints as "?", which parse() rejects, and driverCalls() does not
// count it.
constexpr KindName kKindNames[] = {
    {TraceKind::PortIn, "in"},     {TraceKind::PortOut, "out"},   {TraceKind::Smi, "smi"},
    {TraceKind::MsrRead, "rdmsr"}, {TraceKind::MsrWrite, "wrmsr"}, {TraceKind::Map, "map"},
    {TraceKind::Unmap, "unmap"},   {TraceKind::Alloc, "alloc"},   {TraceKind::Free, "free"},
    {TraceKind::Sci, "sci"},       {TraceKind::Callback, "callback"}, {TraceKind::Reset, "reset"},
    {TraceKind::Flash, "flash"},
};

// width is the least number of digits after "0x"; longer values are not cut. With width 4, 0x80
// gives "0x0080" and 0x12345 gives "0x12345".
std::string hex(uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, width, v);
    return buf;
}

bool parseNumber(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. Base 0 takes decimal, "0x" hex and, after a leading 0, octal: "010" is 8.
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}
}  // namespace

const char* traceKindName(TraceKind kind) {
    for (const auto& k : kKindNames)
        if (k.kind == kind) return k.name;
    return "?";
}

std::optional<TraceKind> traceKindFromName(const std::string& name) {
    for (const auto& k : kKindNames)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

Trace::~Trace() {
    if (sink_) std::fclose(sink_);
}

bool Trace::openSink(const std::string& path, std::string* error) {
    // The old sink is closed before the new one is tried, so a failed open leaves no file sink at
    // all. Append mode keeps the lines already in the file.
    if (sink_) std::fclose(sink_);
    sink_ = std::fopen(path.c_str(), "a");
    if (!sink_ && error) *error = std::generic_category().message(errno);
    sinkPath_ = path;
    return sink_ != nullptr;
}

void Trace::setCapacity(size_t events) {
    // At least 1, because record() pops the front of a full queue before it pushes; with a
    // capacity of 0 it would pop from an empty one. Shrinking to 2 with five events queued drops
    // the three oldest and adds 3 to dropped_.
    capacity_ = events ? events : 1;
    while (events_.size() > capacity_) {
        events_.pop_front();
        ++dropped_;
    }
}

void Trace::record(TraceEvent event) {
    if (sink_) {
        std::string line = format(event);
        line += '\n';
        // Flushed per line: a run that dies still leaves its trace.
        if (std::fwrite(line.data(), 1, line.size(), sink_) != line.size() || std::fflush(sink_) != 0) {
            int error = errno;
            std::fprintf(stderr, "KALO: cannot write the trace to %s: %s; tracing to the file stops\n",
                         sinkPath_.c_str(), std::generic_category().message(error).c_str());
            // With the sink gone the message appears once, not for each later event; this event
            // still goes on to the listener and the queue.
            std::fclose(sink_);
            sink_ = nullptr;
        }
    }
    if (listener_) listener_(event);
    // Turning recording off stops only the counts and the queue; the sink and the listener have
    // already had the event.
    if (!recording_) return;
    // Dropping an event from the queue does not lower its count, so counts can exceed what events_
    // still holds.
    ++counts_[size_t(event.kind)];
    if (events_.size() >= capacity_) {
        events_.pop_front();
        ++dropped_;
    }
    events_.push_back(std::move(event));
}

uint64_t driverCalls(const Trace& trace) {
    uint64_t calls = 0;
    for (const auto& k : kKindNames)
        if (k.kind != TraceKind::Smi && k.kind != TraceKind::Sci && k.kind != TraceKind::Reset)
            calls += trace.count(k.kind);
    return calls;
}

std::string Trace::format(const TraceEvent& e) {
    std::ostringstream s;
    s << e.time_ms << ' ' << traceKindName(e.kind);
    switch (e.kind) {
    case TraceKind::PortIn:
    case TraceKind::PortOut:
        // Two hex digits per byte of the access: size 2 with value 0x1f prints "0x001f".
        s << " port=" << hex(e.address, 4) << " size=" << e.size << " value=" << hex(e.value, int(e.size * 2));
        // A note must hold no blanks, since parse() splits the line at them: "event=a b" would
        // leave the token "b" without '=' and the whole line would be rejected.
        if (!e.note.empty()) s << " event=" << e.note;  // the write a power cut struck
        break;
    case TraceKind::Smi: {
        s << " code=" << hex(e.value, 2) << " port=" << hex(e.port, 4) << " handled=" << (e.ok ? 1 : 0) << " regs=";
        for (size_t i = 0; i < e.regs.size(); ++i) s << (i ? "," : "") << hex(e.regs[i], 8);
        break;
    }
    case TraceKind::MsrRead:
    case TraceKind::MsrWrite:
        s << " index=" << hex(e.address, 8) << " value=" << hex(e.value, 16) << " ok=" << (e.ok ? 1 : 0);
        break;
    case TraceKind::Map:
    case TraceKind::Unmap:
    case TraceKind::Alloc:
    case TraceKind::Free:
        // For these four kinds value holds the handle, printed in decimal; parse() puts it back
        // there.
        s << " phys=" << hex(e.address, 8) << " size=" << hex(e.size, 1) << " handle=" << e.value
          << " ok=" << (e.ok ? 1 : 0);
        break;
    case TraceKind::Sci:
        s << " source=" << e.note;
        break;
    case TraceKind::Callback:
        s << " value=" << hex(e.value, 1);
        break;
    case TraceKind::Reset:
        s << " cause=" << e.note;
        break;
    case TraceKind::Flash:
        s << " event=" << e.note << " offset=" << hex(e.address, 7) << " size=" << hex(e.size, 1);
        break;
    }
    return s.str();
}

// For example "12 out port=0x70 size=1 value=0x0f" gives time_ms 12, address 0x70, size 1 and
// value 15.
std::optional<TraceEvent> Trace::parse(const std::string& line) {
    std::istringstream in(line);
    std::string timeText, kindText;
    if (!(in >> timeText >> kindText)) return std::nullopt;
    TraceEvent e;
    auto kind = traceKindFromName(kindText);
    if (!kind || !parseNumber(timeText, e.time_ms)) return std::nullopt;
    e.kind = *kind;
    std::map<std::string, std::string> fields;
    std::string token;
    while (in >> token) {
        auto eq = token.find('=');
        if (eq == std::string::npos) return std::nullopt;
        // Splits at the first '=', so a value may contain more of them. Fields may come in any
        // order, a repeated key keeps its last value, and unknown keys are ignored.
        fields[token.substr(0, eq)] = token.substr(eq + 1);
    }
    auto num = [&](const char* key, uint64_t& out) {
        auto it = fields.find(key);
        return it != fields.end() && parseNumber(it->second, out);
    };
    // flag starts at 1, so kinds whose lines carry no "ok" or "handled" field come back with ok
    // true.
    uint64_t flag = 1, port = 0;
    switch (e.kind) {
    case TraceKind::PortIn:
    case TraceKind::PortOut:
        if (!num("port", e.address) || !num("size", e.size) || !num("value", e.value)) return std::nullopt;
        if (fields.count("event")) e.note = fields["event"];
        break;
    case TraceKind::Smi: {
        if (!num("code", e.value) || !num("port", port) || !num("handled", flag)) return std::nullopt;
        e.port = static_cast<uint16_t>(port);
        auto it = fields.find("regs");
        if (it == fields.end()) return std::nullopt;
        std::istringstream regs(it->second);
        std::string r;
        for (size_t i = 0; i < e.regs.size(); ++i) {
            uint64_t v;
            // Too few registers reject the line; entries beyond the size of e.regs are not read.
            if (!std::getline(regs, r, ',') || !parseNumber(r, v)) return std::nullopt;
            e.regs[i] = static_cast<uint32_t>(v);
        }
        break;
    }
    case TraceKind::MsrRead:
    case TraceKind::MsrWrite:
        if (!num("index", e.address) || !num("value", e.value) || !num("ok", flag)) return std::nullopt;
        break;
    case TraceKind::Map:
    case TraceKind::Unmap:
    case TraceKind::Alloc:
    case TraceKind::Free:
        if (!num("phys", e.address) || !num("size", e.size) || !num("handle", e.value) || !num("ok", flag))
            return std::nullopt;
        break;
    case TraceKind::Sci:
        if (!fields.count("source")) return std::nullopt;
        e.note = fields["source"];
        break;
    case TraceKind::Callback:
        if (!num("value", e.value)) return std::nullopt;
        break;
    case TraceKind::Reset:
        if (!fields.count("cause")) return std::nullopt;
        e.note = fields["cause"];
        break;
    case TraceKind::Flash:
        if (!fields.count("event") || !num("offset", e.address) || !num("size", e.size)) return std::nullopt;
        e.note = fields["event"];
        break;
    }
    e.ok = flag != 0;
    return e;
}

}  // namespace sim
