// Small helpers for the board tests: a mapping that unmaps itself,
// little-endian reads, a scratch directory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "interfaces/kalo.h"

namespace simtest {

struct Mapping {
    Mapping(uint64_t phys, uint32_t size) : p(MapPhysToLin(KaloPhysAddr(phys), size, &handle)) {}
    ~Mapping() {
        if (p) UnmapPhysicalMemory(handle, p);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    KaloHandle handle = 0;  // before p: MapPhysToLin fills it
    uint8_t* p;
};

inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

inline uint8_t checksum(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
    return s;
}

inline uint32_t portIn(uint16_t port, uint8_t size) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(GetPortVal(port, &v, size), 1);
    return v;
}

// A program run through the shell: exit status and stdout+stderr.
struct ToolRun {
    int status;
    std::string output;
};
inline ToolRun runTool(const std::string& command) {
    ToolRun r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A fresh directory under the system's temp dir, removed at the end; named
// after the process too, as shards of the suite run side by side.
struct ScratchDir {
    explicit ScratchDir(const std::string& tag) {
        path = std::filesystem::temp_directory_path() /
               ("vboard-" + tag + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    // A board process that is powering off may still be writing its files:
    // a removal that races with it is tried again, and never throws.
    ~ScratchDir() {
        std::error_code ec;
        for (int attempt = 0; attempt < 50; ++attempt) {
            ec.clear();
            std::filesystem::remove_all(path, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string str() const { return path.string(); }
    std::filesystem::path path;
};

}  // namespace simtest
