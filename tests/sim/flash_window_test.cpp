// The flash window through the board process: the array is the part's
// flash.bin (or, for a part whose file is yet to be made, its bytes in
// board.ram), which every client maps read-only; it changes only through
// the firmware's flash SMIs, and every client, the file and the next power-on
// read the same bytes, across a reset and a power cut. Register pages inside
// the window stay mirrored with their own rules.
#include <cstring>
#include <span>

#include "sim/firmware/flash_service.h"
#include "sim/firmware/layout.h"
#include "tests/sim/board_process_util.h"

namespace boardtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kWindow = 0xFE800000;
constexpr uint32_t kWindowSize = 0x1800000;
constexpr uint32_t kSector = 0x01000000;    // inside FV_MAIN
constexpr uint32_t kProbed = kSector + 0x40;  // a byte the factory image programs
constexpr uint64_t kGraphicsPage = 0xFEDC5000;  // the graphics ratio registers, inside the window

// The board's first flash SMIs from a client: begin, erase, write of data
// from the firmware's SMI data buffer, through the FlashParamBlock.
struct FlashSmis {
    BoardClient& c;
    // Whether the SMI's port write must be answered: a board whose power is
    // cut at the SMI may go before its answer does.
    bool answered = true;
    uint8_t status(uint8_t code, uint32_t offset = 0, std::span<const uint8_t> data = {}) {
        uint64_t hb = 0, hd = 0;
        uint8_t* block = c.map(sim::layout::kSmiParameterBlock, 17, hb);
        uint8_t* buffer = c.map(sim::layout::kSmiDataBuffer, 0x1000, hd);
        EXPECT_TRUE(block && buffer);
        if (!block || !buffer) return 0xEE;
        const uint32_t length = code == sim::FlashService::kSmiErase ? 0x1000 : uint32_t(data.size());
        const uint32_t words[4] = {uint32_t(sim::layout::kSmiDataBuffer), 0, offset, length};
        std::memcpy(block, words, sizeof words);
        block[16] = 0;
        if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
        sim::SmiRegisters regs{};
        regs[1] = uint32_t(sim::layout::kSmiParameterBlock);
        const bool out = c.portOut(0xB2, code, 1, &regs);
        EXPECT_TRUE(out || !answered);
        const uint8_t answer = block[16];
        c.unmap(hd, buffer);
        c.unmap(hb, block);
        return answer;
    }
};

std::string flashFile(const fs::path& dir) { return readText(dir / sim::SpiFlash::kStateFile); }

bool sameAsFile(const uint8_t* view, const fs::path& dir) {
    const std::string file = flashFile(dir);
    return file.size() == kWindowSize && std::memcmp(view, file.data(), kWindowSize) == 0;
}

// Whether the part's file exists when the board powers on (made by `vboard
// init`), or is yet to be made by the part's first change.
class FlashWindow : public BoardProcess, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // Unsigned updates: the flash service erases and writes without a capsule.
        writeText(dir_.path / "profile.json",
                  R"({"flash": {"signedUpdate": false}, "cpu": {"integratedGraphics": true}})");
        const auto& image = sim::defaultFlashImage();
        factory_.assign(image.begin(), image.end());
        factory_.resize(kWindowSize, 0xFF);
        if (GetParam()) writeText(dir_.path / sim::SpiFlash::kStateFile, std::string(factory_.begin(), factory_.end()));
    }
    bool fileMade() const { return GetParam(); }
    std::vector<uint8_t> factory_;
};

INSTANTIATE_TEST_SUITE_P(Part, FlashWindow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FileMade" : "FileYetToBeMade"; });

// A program that writes through its view of the array faults (natively
// SIGSEGV, under Wine an access violation: tests/e2e/flash_window.test.sh),
// and the flash is as it was for every client and in the file.
TEST_P(FlashWindow, AWriteThroughAClientsViewFaultsAndChangesNothing) {
    auto a = client();
    ASSERT_TRUE(a);
    uint64_t h = 0;
    const uint8_t* view = a->map(kWindow, kWindowSize, h);
    ASSERT_TRUE(view);
    const uint8_t before = view[kProbed];
    ASSERT_EQ(before, factory_[kProbed]);
    ASSERT_NE(before, 0xFF) << "the probed byte must be one the factory image programs";

    char offset[16], value[8];
    std::snprintf(offset, sizeof offset, "0x%X", kProbed);
    std::snprintf(value, sizeof value, "0x%02X", unsigned(before ^ 0xFF));
    auto p = probe(dir_.str(), {"flash", offset, value});
    ASSERT_TRUE(p);
    const std::string said = p->rest();
    EXPECT_EQ(p->wait(), 3) << said;
    char read[32];
    std::snprintf(read, sizeof read, "flash 0x%X 0x%02X\n", kProbed, unsigned(before));
    EXPECT_EQ(said, std::string(read) + "write faulted\n");

    EXPECT_EQ(view[kProbed], before);
    auto b = client();
    ASSERT_TRUE(b);
    uint64_t hb = 0;
    const uint8_t* other = b->map(kWindow, kWindowSize, hb);
    ASSERT_TRUE(other);
    EXPECT_EQ(other[kProbed], before);
    if (fileMade()) {
        EXPECT_TRUE(sameAsFile(view, dir_.path));
    } else {
        EXPECT_FALSE(fs::exists(dir_.path / sim::SpiFlash::kStateFile)) << "nothing changed: no file is made";
    }
    EXPECT_TRUE(b->unmap(hb, const_cast<uint8_t*>(other)));
    EXPECT_TRUE(a->unmap(h, const_cast<uint8_t*>(view)));
}

// An erase and a write through the flash service are at once in every
// client's view (mapped before them) and in flash.bin, byte for byte; a
// reset keeps the flash and disables writes until the next begin; a power
// cut stops the part before its operation, and the next power-on reads
// what the file and the views of the board before it hold.
TEST_P(FlashWindow, EveryClientAndTheFileHoldTheSameFlashAcrossAResetAndAPowerCut) {
    auto a = client();
    ASSERT_TRUE(a);
    uint64_t h = 0;
    const uint8_t* view = a->map(kWindow, kWindowSize, h);
    ASSERT_TRUE(view);

    FlashSmis smi{*a};
    std::vector<uint8_t> page(0x100);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(0x30 + i);
    EXPECT_EQ(smi.status(sim::FlashService::kSmiBegin), 0);
    EXPECT_EQ(smi.status(sim::FlashService::kSmiErase, kSector), 0);
    EXPECT_EQ(smi.status(sim::FlashService::kSmiWrite, kSector, page), 0);
    std::vector<uint8_t> want = factory_;
    std::fill(want.begin() + kSector, want.begin() + kSector + 0x1000, uint8_t(0xFF));
    std::copy(page.begin(), page.end(), want.begin() + kSector);
    EXPECT_EQ(std::memcmp(view, want.data(), kWindowSize), 0);
    EXPECT_TRUE(sameAsFile(view, dir_.path)) << "flash.bin is the flash";
    auto p = probe(dir_.str(), {"flash", std::to_string(kSector + 5)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rest(), "flash 0x" + [] {
        char b[16];
        std::snprintf(b, sizeof b, "%X 0x35\n", kSector + 5);
        return std::string(b);
    }());
    EXPECT_EQ(p->wait(), 0);

    // A reset: the flash stays; an erase before the next begin is refused.
    auto r = a->tool(dir_.str(), {"reboot", dir_.str()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitStatus, 0) << r->err;
    EXPECT_NE(smi.status(sim::FlashService::kSmiErase, kSector), 0) << "writes are disabled until a begin";
    EXPECT_EQ(std::memcmp(view, want.data(), kWindowSize), 0);
    EXPECT_TRUE(sameAsFile(view, dir_.path));

    // A power cut at the next operation: the erase does not happen.
    writeText(dir_.path / "faults.json", R"({"powerCut": {"afterFlashOps": 0}})");
    smi.answered = false;
    smi.status(sim::FlashService::kSmiBegin);
    smi.status(sim::FlashService::kSmiErase, kSector);
    EXPECT_TRUE(boardGone(dir_.path)) << "the cut powers the board off";
    EXPECT_EQ(std::memcmp(view, want.data(), kWindowSize), 0) << "the view of the board that was cut";
    EXPECT_TRUE(sameAsFile(view, dir_.path));

    auto next = client();
    ASSERT_TRUE(next);
    uint64_t hn = 0;
    const uint8_t* again = next->map(kWindow, kWindowSize, hn);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(again, want.data(), kWindowSize), 0) << "the next power-on";
    EXPECT_TRUE(next->unmap(hn, const_cast<uint8_t*>(again)));
}

// The graphics ratio registers inside the window: a mapping within their
// page is theirs, mirrored (the request byte read/write, the default
// read-only, the rest reserved), while the window over them reads the flash.
TEST_P(FlashWindow, RegistersInsideTheWindowKeepTheirRules) {
    auto a = client();
    ASSERT_TRUE(a);
    uint64_t hw = 0, hg = 0;
    const uint8_t* view = a->map(kWindow, kWindowSize, hw);
    uint8_t* page = a->map(kGraphicsPage, 0x1000, hg);
    ASSERT_TRUE(view && page);
    const uint32_t at = uint32_t(kGraphicsPage - kWindow);
    EXPECT_EQ(std::memcmp(view + at, factory_.data() + at, 0x1000), 0) << "the window reads the flash there";
    const uint8_t request = page[0x994], defaultRatio = page[0x998];
    EXPECT_EQ(page[0x10], 0) << "reserved";
    page[0x994] = uint8_t(request + 2);
    page[0x998] = uint8_t(defaultRatio + 1);
    page[0x10] = 0x55;
    EXPECT_TRUE(a->unmap(hg, page));
    page = a->map(kGraphicsPage, 0x1000, hg);
    ASSERT_TRUE(page);
    EXPECT_EQ(page[0x994], uint8_t(request + 2)) << "the request takes the write";
    EXPECT_EQ(page[0x998], defaultRatio) << "the default is read-only";
    EXPECT_EQ(page[0x10], 0) << "reserved bytes ignore writes";
    EXPECT_TRUE(a->unmap(hg, page));
    EXPECT_EQ(std::memcmp(view + at, factory_.data() + at, 0x1000), 0) << "the registers' writes leave the flash";
    if (fileMade()) {
        EXPECT_TRUE(sameAsFile(view, dir_.path));
    }
    EXPECT_TRUE(a->unmap(hw, const_cast<uint8_t*>(view)));
}

}  // namespace
}  // namespace boardtest
