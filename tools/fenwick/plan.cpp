#include "tools/fenwick/plan.h"

#if !defined(_WIN32)
#include "sim/board.h"
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "updater/flash_layout.h"
#include "updater/write_phase.h"

namespace fenwick_tool {
namespace {

using fenwick::kRegionTable;

int regionOf(uint32_t offset) {
    for (size_t i = 0; i < fenwick::kRegionCount; ++i)
        if (offset >= kRegionTable[i].offset && offset < kRegionTable[i].offset + kRegionTable[i].size) return int(i);
    // tally files offsets outside the table under this index, with the name "?".
    return -1;
}

// The write phase's driver for a plan: a NOR-like copy of the flash (erase
// to 0xFF, program by AND) so the writer's compare and verify see what the
// part would hold, and a tally per region.
class PlanDriver {
public:
    explicit PlanDriver(const uint8_t* running) : flash_(running, running + fenwick::kImageSize) {}

    const uint8_t* flash() const { return flash_.data(); }
    bool equal(const uint8_t* a, const uint8_t* b, uint32_t n) const { return fenwick::detail::equal(a, b, n); }
    bool checkPass() const { return false; }
    uint32_t& blockCount() { return blocks_; }
    void begin() {}
    void clearNv() { clearNv_ = true; }
    void end() {}
    void notify() {}
    void post(uint8_t) {}
    void cmos(uint8_t, uint8_t) {}

    void erase(uint32_t offset, uint32_t length) {
        uint32_t end = std::min<uint32_t>(fenwick::kImageSize, (offset + length + 0xFFF) & ~0xFFFu);
        std::memset(flash_.data() + offset, 0xFF, end - offset);
        tally(offset).erasedBlocks += (end - offset) / fenwick::kBlockSize;
    }
    void write(uint32_t offset, uint32_t length, const uint8_t* data, bool) {
        for (uint32_t i = 0; i < length; ++i) flash_[offset + i] &= data[i];
        RegionPlan& r = tally(offset);
        r.programmedBytes += length;
        r.programmedPages += (offset + length - 1) / 256 - offset / 256 + 1;
        ++r.writes;
    }

    bool clearNvRequested() const { return clearNv_; }
    const std::map<int, RegionPlan>& regions() const { return regions_; }

private:
    RegionPlan& tally(uint32_t offset) {
        // The start offset alone picks the region, so an operation that crosses a border counts
        // wholly for the first one.
        int idx = regionOf(offset);
        RegionPlan& r = regions_[idx];
        if (r.name.empty()) r.name = idx >= 0 ? kRegionTable[idx].name : "?";
        return r;
    }

    std::vector<uint8_t> flash_;
    uint32_t blocks_ = 0;
    bool clearNv_ = false;
    std::map<int, RegionPlan> regions_;
};

}  // namespace

PartTimings boardPartTimings() {
    PartTimings t;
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
        // Parsing without exceptions turns an absent or malformed file into a discarded value, and
        // the typical timings stay.
        auto p = nlohmann::json::parse(pf, nullptr, false);
        if (!p.is_discarded() && p.is_object() && p.contains("flash") && p["flash"].is_object()) {
            auto num = [](const nlohmann::json& v) -> double {
                if (v.is_number()) return v.get<double>();
                // Base 0 also takes hexadecimal text such as "0x2BC", which is 700.
                if (v.is_string()) return double(std::strtoull(v.get<std::string>().c_str(), nullptr, 0));
                return 0;
            };
            const auto& f = p["flash"];
            if (f.contains("sectorEraseUs")) t.sectorEraseMs = num(f["sectorEraseUs"]) / 1000.0;
            if (f.contains("pageProgramUs")) t.pageProgramUs = num(f["pageProgramUs"]);
            t.source = "board profile";
        }
    }
    return t;
}

Plan makePlan(const uint8_t* runningFlash, uint8_t* image, uint32_t flags, const PartTimings& timings) {
    PlanDriver driver(runningFlash);
    // The check-only bit is masked out so that the phase runs as an update and there are writes to
    // record. The phase works on image itself, so pass a copy if the original is still needed.
    fenwick::WritePhase<PlanDriver> phase(driver, image, flags & ~fenwick::UPDATE_FLAG_CHECK_ONLY);
    phase.Run();
    Plan plan;
    plan.clearNv = driver.clearNvRequested();
    for (const auto& [idx, r] : driver.regions()) {
        plan.regions.push_back(r);
        plan.erasedBlocks += r.erasedBlocks;
        plan.programmedBytes += r.programmedBytes;
        plan.programmedPages += r.programmedPages;
    }
    // With 45 ms and 700 us, 16 blocks and 256 pages give 0.72 s + 0.18 s, about 0.9 s.
    plan.estimateSeconds =
        plan.erasedBlocks * timings.sectorEraseMs / 1000.0 + plan.programmedPages * timings.pageProgramUs / 1e6;
    return plan;
}

}  // namespace fenwick_tool
