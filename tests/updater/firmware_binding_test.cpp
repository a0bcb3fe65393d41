// The board's flash service under signed update writes only what it
// verified: once a capsule passed, erases and writes are checked against its
// image, the board's own regions are never touched, and only the places the
// update sequence changes may differ. Driven here from the driver side with
// the flash SMIs, and through the library with a buffer changed after its
// check pass.
#include "interfaces/kalo.h"
#include "sim/firmware/layout.h"
#include "tests/updater/updater_fixture.h"

namespace updater_test {
namespace {

const FlashRegion& region(const char* name) { return kRegionTable[FindRegion(name)]; }

// One flash SMI as the driver issues it: data into the SMI data buffer, the
// FlashParamBlock filled, the status byte preset to non-zero. Returns the
// status byte the handler left.
uint8_t flashSmi(uint8_t code, uint32_t offset, const std::vector<uint8_t>& data, uint32_t sicfWord = 0) {
    auto& memory = sim::board().memory();
    if (!data.empty()) memory.write(sim::layout::kSmiDataBuffer, data);
    uint8_t p[17];
    storeLe32(p, uint32_t(sim::layout::kSmiDataBuffer));
    storeLe32(p + 4, sicfWord);
    storeLe32(p + 8, offset);
    storeLe32(p + 12, code == 0x22 ? kBlockSize : uint32_t(data.size()));
    p[16] = 0xFF;
    memory.write(sim::layout::kSmiParameterBlock, p);
    KaloSmiRegs regs{{0, uint32_t(sim::layout::kSmiParameterBlock), 0, 0, 0, 0, 0}};
#if defined(__x86_64__)
    SetPortValReg(0xB2, code, 1, &regs);
#else
    SetPortValReg(0xB2, code, 1, regs);
#endif
    uint8_t status = 0;
    memory.read(sim::layout::kSmiParameterBlock + 16, std::span<uint8_t>(&status, 1));
    return status;
}

std::vector<std::string> flashEvents() {
    std::vector<std::string> out;
    for (const auto& e : sim::board().trace().events())
        if (e.kind == sim::TraceKind::Flash) out.push_back(sim::Trace::format(e).substr(std::to_string(e.time_ms).size() + 1));
    return out;
}

class FirmwareBinding : public UpdaterTest {
protected:
    // A board that verified the newer capsule (check pass), flash writes enabled.
    std::vector<uint8_t> verified() {
        fenwick().callerId() = 0x0102;
        auto capsule = capsuleOf(newerSpec());
        EXPECT_EQ(fenwick().check(capsule), 0u);
        EXPECT_TRUE(sim::board().flash().secureFlash().updateAuthorised());
        flashSmi(0x20, 0, {});
        sim::board().trace().clear();
        return std::vector<uint8_t>(capsule.begin() + kCapsuleHeaderSize, capsule.end());
    }
};

TEST_F(FirmwareBinding, WritesOnlyWhatItVerified) {
    const uint32_t mainChunk = region("FV_MAIN").offset + 0x30000;
    const uint32_t bsa = region("FV_US_MAIN").offset + 0x1000;  // the chunk of the BSA_ record
    struct Case {
        const char* what;
        uint8_t code;
        uint32_t offset;
        // The chunk to write, from the verified image's bytes there.
        void (*change)(std::vector<uint8_t>& chunk);
        uint32_t sicfWord;
        bool accepted;
    } cases[] = {
        {"verified bytes of FV_MAIN", 0x23, mainChunk, nullptr, 0, true},
        {"FV_MAIN with one byte changed", 0x23, mainChunk, [](std::vector<uint8_t>& c) { c[0x800] ^= 0x01; }, 0,
         false},
        {"the image's own ME bytes", 0x23, 0x10000, nullptr, 0, false},
        {"erase in ME", 0x22, 0x10000, nullptr, 0, false},
        {"erase in FV_EVENT_LOG", 0x22, region("FV_EVENT_LOG").offset, nullptr, 0, false},
        {"erase in IGD", 0x22, region("IGD").offset + 0x2000, nullptr, 0, false},
        {"erase in FV_MAIN", 0x22, mainChunk, nullptr, 0, true},
        {"SICF store with other records", 0x23, kSicfStoreOffset,
         [](std::vector<uint8_t>& c) { std::memset(c.data() + 8, 0x5A, 64); }, 0x80000000u, true},
        {"BSA_ payload of another board", 0x23, bsa, [](std::vector<uint8_t>& c) { std::memset(c.data() + 8, 0xA5, 64); },
         0, true},
        {"BSA_ record's length changed", 0x23, bsa, [](std::vector<uint8_t>& c) { c[4] ^= 0x01; }, 0, false},
        {"FV_US_MAIN's first chunk with its signature erased", 0x23, region("FV_US_MAIN").offset,
         [](std::vector<uint8_t>& c) { std::memset(c.data() + kFvSignatureOffset, 0xFF, 4); }, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        const auto image = verified();
        std::vector<uint8_t> chunk(image.begin() + c.offset, image.begin() + c.offset + kBlockSize);
        if (c.change) c.change(chunk);
        const std::vector<uint8_t> before(flashBytes() + c.offset, flashBytes() + c.offset + kBlockSize);
        // Writes go to an erased chunk, as the update sequence does (ME is
        // never erased).
        if (c.code == 0x23 && c.offset >= region("NVRAM").offset) {
            ASSERT_EQ(flashSmi(0x22, c.offset, {}), 0) << "erase before the write";
        }
        const auto erased = std::vector<uint8_t>(flashBytes() + c.offset, flashBytes() + c.offset + kBlockSize);
        sim::board().trace().clear();
        const uint8_t status = flashSmi(c.code, c.offset, c.code == 0x23 ? chunk : std::vector<uint8_t>{}, c.sicfWord);
        if (c.accepted) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(flashEvents().empty());
            if (c.code == 0x23) {
                EXPECT_EQ(std::memcmp(flashBytes() + c.offset, chunk.data(), kBlockSize), 0);
            }
            continue;
        }
        EXPECT_NE(status, 0);
        // Left as it was before the refused operation.
        const auto& want = c.code == 0x23 ? erased : before;
        EXPECT_EQ(std::memcmp(flashBytes() + c.offset, want.data(), kBlockSize), 0);
        char line[96];
        std::snprintf(line, sizeof line, "flash event=refused-%s offset=0x%07x size=0x1000",
                      c.code == 0x22 ? "erase" : "write", c.offset);
        EXPECT_EQ(flashEvents(), std::vector<std::string>{line});
    }
}

// A buffer changed between the check pass and the update pass: the changed
// chunk never holds the changed bytes, the update pass reports the failure,
// and the same capsule unchanged then completes the update.
TEST_F(FirmwareBinding, BufferChangedAfterTheCheckIsRefused) {
    fenwick().callerId() = 0x0102;
    auto capsule = capsuleOf(newerSpec());
    const std::vector<uint8_t> good = capsule;
    ASSERT_EQ(fenwick().check(capsule), 0u);
    const uint32_t at = region("FV_MAIN").offset + 0x30100;
    for (uint32_t i = 0; i < 16; ++i) capsule[kCapsuleHeaderSize + at + i] ^= 0x5A;
    sim::board().trace().clear();
    EXPECT_EQ(fenwick().update(capsule), 0x80000021u);
    EXPECT_EQ(fenwick().message(), "BIOS flash write failed. ");
    const uint32_t chunk = at & ~0xFFFu;
    std::vector<uint8_t> erased(kBlockSize, 0xFF);
    EXPECT_EQ(std::memcmp(flashBytes() + chunk, erased.data(), kBlockSize), 0);
    size_t refusals = 0;
    for (const auto& e : sim::board().trace().events())
        if (e.kind == sim::TraceKind::Flash && e.note == "refused-write" && e.address == chunk) ++refusals;
    EXPECT_EQ(refusals, 21u);  // the first attempt and the 20 retries
    EXPECT_EQ(sim::board().flash().cmos().at(0x6E), 0x5A);

    // The untouched capsule, checked again, completes.
    capsule = good;
    ASSERT_EQ(fenwick().check(capsule), 0u);
    ASSERT_EQ(fenwick().update(capsule), 0u) << fenwick().message();
    const auto& main = region("FV_MAIN");
    EXPECT_EQ(std::memcmp(flashBytes() + main.offset, good.data() + kCapsuleHeaderSize + main.offset, main.size), 0);
    EXPECT_EQ(sim::board().flash().flashService().refusals(), 21u);
}

// The firmware's record of what it verified lives in SMRAM: a reset ends
// it. After a reboot the flash service refuses (and traces the refusal of)
// an erase of the chunk it allowed before, until a capsule is checked again.
TEST_F(FirmwareBinding, AResetEndsTheVerifiedSession) {
    const uint32_t mainChunk = region("FV_MAIN").offset + 0x30000;
    for (bool powerCycle : {false, true}) {
        SCOPED_TRACE(powerCycle ? "power-cycle" : "reboot");
        boot();
        verified();
        if (powerCycle) sim::board().powerCycle();
        else sim::board().reboot();
        EXPECT_FALSE(sim::board().flash().secureFlash().updateAuthorised());
        EXPECT_EQ(sim::board().flash().secureFlash().bytesReceived(), 0u);
        EXPECT_FALSE(sim::board().flash().flashService().writesEnabled());
        const std::vector<uint8_t> before(flashBytes() + mainChunk, flashBytes() + mainChunk + kBlockSize);
        flashSmi(0x20, 0, {});
        sim::board().trace().clear();
        const uint64_t erases = sim::board().flash().flashService().erases();
        EXPECT_NE(flashSmi(0x22, mainChunk, {}), 0);
        EXPECT_EQ(sim::board().flash().flashService().erases(), erases);
        EXPECT_EQ(std::memcmp(flashBytes() + mainChunk, before.data(), kBlockSize), 0);
        char line[96];
        std::snprintf(line, sizeof line, "flash event=refused-erase offset=0x%07x size=0x1000", mainChunk);
        EXPECT_EQ(flashEvents(), std::vector<std::string>{line});
        // Checked anew, the same capsule is allowed again.
        verified();
        EXPECT_EQ(flashSmi(0x22, mainChunk, {}), 0);
    }
}

}  // namespace
}  // namespace updater_test
