// vboard trace: pretty-print a trace file written through VBOARD_TRACE.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "sim/trace.h"
#include "tools/vboard/commands.h"

namespace vboard {

namespace {

struct TraceArgs {
    std::string file;
    std::vector<std::string> kinds;
    std::string port, from, to;
    bool json = false;
};

// One event as text, without its time, which printTrace puts in front. The fields of TraceEvent
// change meaning with the kind: value is the data of a port access but the handle of a mapping,
// and size is an access width or a length in bytes.
std::string describe(const sim::TraceEvent& e) {
    char buf[256];
    switch (e.kind) {
    case sim::TraceKind::PortIn:
    case sim::TraceKind::PortOut:
        // The value gets two digits per byte: a 2-byte write of 0x1F to port 0x2E prints as "OUT
        // port 002E w 001F". Sizes other than 1 and 2 are marked d.
        std::snprintf(buf, sizeof buf, "%s port %04llX %s %0*llX", e.kind == sim::TraceKind::PortIn ? "IN " : "OUT",
                      (unsigned long long)e.address, e.size == 1 ? "b" : e.size == 2 ? "w" : "d", int(e.size * 2),
                      (unsigned long long)e.value);
        break;
    case sim::TraceKind::Smi:
        // For an SMI the port is in e.port, not in e.address as for port accesses; the --port
        // filter relies on the same difference.
        std::snprintf(buf, sizeof buf, "SMI %02llX on port %04X%s  eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X",
                      (unsigned long long)e.value, e.port, e.ok ? "" : " (no handler)", e.regs[0], e.regs[1], e.regs[2],
                      e.regs[3], e.regs[4], e.regs[5]);
        break;
    case sim::TraceKind::MsrRead:
    case sim::TraceKind::MsrWrite:
        std::snprintf(buf, sizeof buf, "%s MSR %08llX %016llX%s", e.kind == sim::TraceKind::MsrRead ? "RDMSR" : "WRMSR",
                      (unsigned long long)e.address, (unsigned long long)e.value, e.ok ? "" : " (#GP)");
        break;
    case sim::TraceKind::Map:
    case sim::TraceKind::Unmap:
    case sim::TraceKind::Alloc:
    case sim::TraceKind::Free: {
        // The names are padded to five characters so that the addresses line up.
        const char* what = e.kind == sim::TraceKind::Map ? "MAP  " : e.kind == sim::TraceKind::Unmap ? "UNMAP" :
                           e.kind == sim::TraceKind::Alloc ? "ALLOC" : "FREE ";
        // The end address is inclusive: 0x1000 with size 0x1000 prints as 00001000-00001FFF. Size
        // 0 shows the start twice, as subtracting 1 would put the end before the start.
        std::snprintf(buf, sizeof buf, "%s %08llX-%08llX (%llu bytes) handle %llu%s", what, (unsigned long long)e.address,
                      (unsigned long long)(e.address + (e.size ? e.size - 1 : 0)), (unsigned long long)e.size,
                      (unsigned long long)e.value, e.ok ? "" : " FAILED");
        break;
    }
    case sim::TraceKind::Sci:
        std::snprintf(buf, sizeof buf, "SCI (%s)", e.note.c_str());
        break;
    case sim::TraceKind::Callback:
        std::snprintf(buf, sizeof buf, "progress callback %llX", (unsigned long long)e.value);
        break;
    case sim::TraceKind::Reset:
        std::snprintf(buf, sizeof buf, "RESET (%s)", e.note.c_str());
        break;
    case sim::TraceKind::Flash:
        std::snprintf(buf, sizeof buf, "FLASH %s %07llX (%llu bytes)", e.note.c_str(), (unsigned long long)e.address,
                      (unsigned long long)e.size);
        break;
    }
    return buf;
}

void printTrace(const TraceArgs& a) {
    std::error_code ec;
    if (std::filesystem::is_directory(a.file, ec)) throw ToolError(a.file + ": cannot read the file: it is a directory");
    std::ifstream in(a.file);
    if (!in) throw ToolError(a.file + ": cannot read the file: " + std::generic_category().message(errno));
    std::set<sim::TraceKind> kinds;
    for (const auto& k : a.kinds) {
        auto kind = sim::traceKindFromName(k);
        if (!kind) throw ToolError("unknown event kind '" + k + "' (in, out, smi, rdmsr, wrmsr, map, unmap, alloc, free, sci, callback, reset, flash)");
        kinds.insert(*kind);
    }
    std::optional<uint64_t> port, from, to;
    if (!a.port.empty()) port = parseNumber(a.port, "port", 0xFFFF);
    if (!a.from.empty()) from = parseNumber(a.from, "start time");
    if (!a.to.empty()) to = parseNumber(a.to, "end time");
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        auto e = sim::Trace::parse(line);
        if (!e) throw ToolError(a.file + ":" + std::to_string(number) + ": not a trace line");
        if (!kinds.empty() && !kinds.count(e->kind)) continue;
        bool isPort = e->kind == sim::TraceKind::PortIn || e->kind == sim::TraceKind::PortOut;
        if (port && !((isPort && e->address == *port) || (e->kind == sim::TraceKind::Smi && e->port == *port))) continue;
        if ((from && e->time_ms < *from) || (to && e->time_ms > *to)) continue;
        if (a.json) {
            nlohmann::json j{{"timeMs", e->time_ms}, {"kind", sim::traceKindName(e->kind)}, {"address", e->address},
                             {"size", e->size}, {"value", e->value}, {"ok", e->ok}, {"text", describe(*e)}};
            if (e->kind == sim::TraceKind::Smi) j["port"] = e->port, j["registers"] = e->regs;
            if (!e->note.empty()) j["note"] = e->note;
            std::printf("%s\n", j.dump().c_str());
            continue;
        }
        std::printf("%10llu ms  %s\n", (unsigned long long)e->time_ms, describe(*e).c_str());
    }
}

}  // namespace

void addTraceCommand(CLI::App& app) {
    auto args = std::make_shared<TraceArgs>();
    auto* cmd = app.add_subcommand("trace", "pretty-print a trace written with VBOARD_TRACE=FILE");
    cmd->add_option("FILE", args->file, "trace file")->required();
    cmd->add_option("--kind", args->kinds, "only events of this kind (repeatable)");
    cmd->add_option("--port", args->port, "only accesses to this I/O port (and SMIs raised on it)");
    cmd->add_option("--from", args->from, "only events at or after this board time (ms)");
    cmd->add_option("--to", args->to, "only events at or before this board time (ms)");
    cmd->add_flag("--json", args->json, "one JSON object a line per event");
    cmd->callback([args] { printTrace(*args); });
}

}  // namespace vboard
