// fenwick: the updater front end. Loads FENWICK32/FENWICK64 and drives it in
// the calling order the library expects (caller id, optional read-back,
// check pass, update pass), with a progress bar fed by the progress record
// and QELM_block_count.
//
//   fenwick info | backup FILE | check FILE.CAP | update FILE.CAP | plan FILE.CAP
//   options: --caller-id ID  --flag NAME (repeatable)  --json  --library PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interfaces/kalo.h"
#include "tools/fenwick/library.h"
#include "tools/fenwick/plan.h"
#include "updater/fenwick.h"
#include "updater/flash_layout.h"

#if !defined(_WIN32)
#include <unistd.h>

#include "sim/board.h"
#else
#include <io.h>
#endif

using fenwick_tool::UpdateLibrary;
using nlohmann::json;

namespace {

constexpr uint32_t kDefaultCallerId = 0x0102;  // class 0x01: verifies and writes

struct Options {
    std::string command, file, library;
    uint32_t callerId = kDefaultCallerId;
    uint32_t flags = 0;
    bool json = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: fenwick [options] info | backup FILE | check FILE.CAP | update FILE.CAP | plan FILE.CAP\n"
                 "  --caller-id ID   QELM_caller_id (default 0x%04X)\n"
                 "  --flag NAME      a flag bit by name (UPDATE_FLAG_... or its short form, e.g. backup-volume)\n"
                 "  --json           machine-readable result on stdout\n"
                 "  --library PATH   the update library (default: beside this program)\n",
                 kDefaultCallerId);
}

// "UPDATE_FLAG_CLEAR_NV", "clear-nv" and "CLEAR_NV" all name bit 0x800.
bool flagByName(const std::string& name, uint32_t& bit) {
    for (const auto& f : fenwick::kFlagNames) {
        std::string full = f.name, shortName = full.substr(std::strlen("UPDATE_FLAG_")), dashed;
        for (char c : shortName) dashed += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
        if (name == full || name == shortName || name == dashed) {
            bit = f.bit;
            return true;
        }
    }
    return false;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--json") {
            o.json = true;
        } else if (a == "--caller-id") {
            const char* v = value();
            if (!v) return false;
            o.callerId = uint32_t(std::strtoul(v, nullptr, 0));
        } else if (a == "--flag") {
            const char* v = value();
            uint32_t bit = 0;
            if (!v || !flagByName(v, bit)) {
                std::fprintf(stderr, "fenwick: unknown flag %s\n", v ? v : "");
                return false;
            }
            o.flags |= bit;
        } else if (a == "--library") {
            const char* v = value();
            if (!v) return false;
            o.library = v;
        } else if (o.command.empty()) {
            o.command = a;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return false;
        }
    }
    if (o.command == "info") return o.file.empty();
    return (o.command == "backup" || o.command == "check" || o.command == "update" || o.command == "plan") &&
           !o.file.empty();
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    out.resize(size_t(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return bool(f);
}

bool writeFile(const std::string& path, const uint8_t* data, size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(n));
    return bool(f);
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// --- progress ---------------------------------------------------------------

struct Progress {
    const UpdateLibrary* lib = nullptr;
    uint32_t total = 0;  // QELM_block_count left by the check pass
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
    uint64_t bytes = 0;  // erased + written so far
    uint64_t calls = 0;
    bool tty = false;
    int lastTenth = -1;
};
Progress g_progress;

const char* operationName(uint8_t code) {
    switch (code) {
        case 0x20: return "begin";
        case 0x22: return "erase";
        case 0x23: return "write";
        case 0x24: return "end";
        default: return "skip";
    }
}

void drawProgress(const fenwick::ProgressRecord& r, bool final) {
    Progress& p = g_progress;
    uint32_t left = *p.lib->data<uint32_t>("QELM_block_count");
    uint32_t done = p.total >= left ? p.total - left : p.total;
    if (final) done = p.total;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
    double rate = elapsed > 0 ? done / elapsed : 0;  // blocks per second
    double eta = rate > 0 && p.total > done ? (p.total - done) / rate : 0;
    int width = 30, filled = p.total ? int(uint64_t(done) * width / p.total) : width;
    if (p.tty) {
        std::fprintf(stderr, "\r[%.*s%.*s] %5u/%u blocks  %-5s 0x%07X  %7.1f KiB/s  left %4.0fs ", filled,
                     "##############################", width - filled, "..............................", done,
                     p.total, operationName(r.function), r.flashOffset, rate * 4.0, eta);
    } else {
        int tenth = p.total ? int(uint64_t(done) * 10 / p.total) : 10;
        if (tenth == p.lastTenth && !final) return;
        p.lastTenth = tenth;
        std::fprintf(stderr, "update: %u/%u blocks, %s at 0x%07X, %.1f KiB/s, %.0fs left\n", done, p.total,
                     operationName(r.function), r.flashOffset, rate * 4.0, eta);
    }
    if (final && p.tty) std::fprintf(stderr, "\n");
}

extern "C" void KALO_CDECL onProgress(const KaloProgressRecord* record) {
    fenwick::ProgressRecord r;
    std::memcpy(&r, record->bytes, sizeof r);
    Progress& p = g_progress;
    ++p.calls;
    auto now = std::chrono::steady_clock::now();
    if (r.function == 0x24 || now - p.lastDraw > std::chrono::milliseconds(100)) {
        p.lastDraw = now;
        drawProgress(r, r.function == 0x24);
    }
}

// --- commands -----------------------------------------------------------------

struct Result {
    uint32_t status = 0;
    json extra = json::object();
};

void report(const Options& o, const UpdateLibrary& lib, const Result& r) {
    std::string message = lib.data<char>("QELM_message");
    if (o.json) {
        json j = {{"command", o.command},
                  {"status", hex32(r.status)},
                  {"statusName", fenwick::statusName(r.status)},
                  {"message", message},
                  {"blockCount", *lib.data<uint32_t>("QELM_block_count")}};
        j.update(r.extra);
        std::printf("%s\n", j.dump(2).c_str());
    } else {
        std::printf("%s\n%s (%s)\n", message.c_str(), fenwick::statusName(r.status), hex32(r.status).c_str());
    }
}

Result info(const UpdateLibrary& lib) {
    Result r;
    r.extra = {{"model", lib.data<char>("QELM_mb")},
               {"modelString", lib.data<char>("QELM_Model_String")},
               {"customer", lib.data<char>("QELM_customer")},
               {"version", std::string(lib.data<char>("QELM_major_version")) + "." + lib.data<char>("QELM_minor_version")},
               {"date", lib.data<char>("QELM_date")},
               {"flashSize", *lib.data<uint32_t>("QELM_flash_size")},
               {"swVersion", lib.checkSwVersion()},
               {"library", lib.path()}};
    return r;
}

Result backup(const Options& o, const UpdateLibrary& lib) {
    std::vector<uint8_t> buffer(fenwick::kFlashSize);
    uint32_t length = uint32_t(buffer.size());
    Result r;
    r.status = lib.getBiosImage(buffer.data(), &length);
    if (r.status == 0) {
        if (!writeFile(o.file, buffer.data(), length)) {
            std::fprintf(stderr, "fenwick: cannot write %s\n", o.file.c_str());
            r.status = 1;
        }
        r.extra["bytes"] = length;
    }
    return r;
}

Result checkAndUpdate(const Options& o, const UpdateLibrary& lib, std::vector<uint8_t>& capsule, bool write) {
    Result r;
    if (!g_progress.tty && !o.json) std::fprintf(stderr, "check: uploading and verifying the capsule\n");
    else if (g_progress.tty) std::fprintf(stderr, "checking capsule ... ");
    r.status = lib.checkBiosImage(capsule.data(), reinterpret_cast<uintptr_t>(&onProgress), o.flags);
    if (g_progress.tty) std::fprintf(stderr, "%s\n", r.status == 0 ? "ok" : "failed");
    r.extra["blocks"] = *lib.data<uint32_t>("QELM_block_count");
    if (r.status != 0 || !write) return r;
    g_progress.total = *lib.data<uint32_t>("QELM_block_count");
    g_progress.start = g_progress.lastDraw = std::chrono::steady_clock::now();
    r.status = lib.updateBiosFirmware(capsule.data(), reinterpret_cast<uintptr_t>(&onProgress), o.flags);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_progress.start).count();
    r.extra["updateSeconds"] = seconds;
    r.extra["progressCalls"] = g_progress.calls;
    return r;
}

fenwick_tool::PartTimings partTimings() {
    fenwick_tool::PartTimings t;
#if !defined(_WIN32)
    if (sim::Board* b = sim::boardInThisProcess()) {
        auto& f = b->flash();
        t.sectorEraseMs = f.sectorEraseMs();
        t.pageProgramUs = f.pageProgramUs();
        t.source = "board profile";
        return t;
    }
#endif
    // The board profile in the state directory, where it overrides the part.
    if (const char* dir = std::getenv("VBOARD_STATE")) {
        std::ifstream pf(std::string(dir) + "/profile.json");
        json p = json::parse(pf, nullptr, false);
        if (!p.is_discarded() && p.contains("flash")) {
            auto num = [](const json& v) { return v.is_string() ? double(std::stoull(v.get<std::string>(), nullptr, 0)) : v.get<double>(); };
            if (p["flash"].contains("sectorEraseUs")) t.sectorEraseMs = num(p["flash"]["sectorEraseUs"]) / 1000.0;
            if (p["flash"].contains("pageProgramUs")) t.pageProgramUs = num(p["flash"]["pageProgramUs"]);
            t.source = "board profile";
        }
    }
    return t;
}

Result plan(const Options& o, std::vector<uint8_t>& capsule) {
    Result r;
    using namespace fenwick;
    bool header = capsule.size() == kCapsuleFileSize && std::memcmp(capsule.data(), kCapsuleGuid, 16) == 0 &&
                  loadLe32(capsule.data() + kCapsuleHeaderSizeOffset) == kCapsuleHeaderSize &&
                  loadLe32(capsule.data() + kCapsuleImageSizeOffset) == kCapsuleFileSize &&
                  loadLe16(capsule.data() + kCapsuleImageOffsetOffset) <= kCapsuleFileSize - kImageSize;
    if (!header) {
        std::fprintf(stderr, "fenwick: %s is not a capsule of this board's size\n", o.file.c_str());
        r.status = uint32_t(Status::NotCapsule);
        return r;
    }
    KaloHandle handle = 0;
    uint8_t* window = MapPhysToLin(kFlashWindowBase, kImageSize, &handle);
    if (!window) {
        r.status = uint32_t(Status::FlashAccess);
        return r;
    }
    std::vector<uint8_t> running(window, window + kImageSize);
    UnmapPhysicalMemory(handle, window);
    uint8_t* image = capsule.data() + loadLe16(capsule.data() + kCapsuleImageOffsetOffset);
    auto timings = partTimings();
    auto p = fenwick_tool::makePlan(running.data(), image, o.flags, timings);
    json regions = json::array();
    for (const auto& reg : p.regions)
        regions.push_back({{"region", reg.name},
                           {"eraseBlocks", reg.erasedBlocks},
                           {"programBytes", reg.programmedBytes},
                           {"programPages", reg.programmedPages}});
    r.extra = {{"regions", regions},
               {"clearNv", p.clearNv},
               {"eraseBlocks", p.erasedBlocks},
               {"programBytes", p.programmedBytes},
               {"estimateSeconds", p.estimateSeconds},
               {"timings", {{"sectorEraseMs", timings.sectorEraseMs}, {"pageProgramUs", timings.pageProgramUs}, {"source", timings.source}}}};
    if (!o.json) {
        std::printf("%-28s %12s %14s\n", "region", "erase 4 KiB", "program bytes");
        for (const auto& reg : p.regions)
            std::printf("%-28s %12u %14llu\n", reg.name.c_str(), reg.erasedBlocks, (unsigned long long)reg.programmedBytes);
        std::printf("%-28s %12u %14llu\n", "total", p.erasedBlocks, (unsigned long long)p.programmedBytes);
        std::printf("estimated time on the part: %.1f s (%.0f ms per sector erase, %.0f us per page program; %s)%s\n",
                    p.estimateSeconds, timings.sectorEraseMs, timings.pageProgramUs, timings.source.c_str(),
                    p.clearNv ? "\nClearNV request would be sent" : "");
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
#if defined(_WIN32)
    g_progress.tty = _isatty(2);
#else
    g_progress.tty = isatty(2);
#endif
    std::vector<uint8_t> capsule;
    if ((o.command == "check" || o.command == "update" || o.command == "plan") && !readFile(o.file, capsule)) {
        std::fprintf(stderr, "fenwick: cannot read %s\n", o.file.c_str());
        return 1;
    }
    if (o.command == "plan") {
        Result r = plan(o, capsule);
        if (o.json) {
            json j = {{"command", "plan"}, {"status", hex32(r.status)}, {"statusName", fenwick::statusName(r.status)}};
            j.update(r.extra);
            std::printf("%s\n", j.dump(2).c_str());
        }
        return r.status == 0 ? 0 : 1;
    }
    UpdateLibrary lib(o.library);
    if (!lib.loaded()) {
        std::fprintf(stderr, "fenwick: %s\n", lib.error().c_str());
        return 1;
    }
    g_progress.lib = &lib;
    *lib.data<uint32_t>("QELM_caller_id") = o.callerId;
    Result r;
    if (o.command == "info") r = info(lib);
    else if (o.command == "backup") r = backup(o, lib);
    else r = checkAndUpdate(o, lib, capsule, o.command == "update");
    if (o.command == "info" && !o.json) {
        for (auto& [k, v] : r.extra.items()) std::printf("%-12s %s\n", k.c_str(), v.dump().c_str());
        return 0;
    }
    report(o, lib, r);
    return r.status == 0 ? 0 : 1;
}
