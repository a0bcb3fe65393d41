// The update sequence end to end on the board: what the check pass counts,
// what the update pass leaves in the flash, and the carry-over of the
// running board's BSA_ payload and SICF store.
#include "tests/updater/updater_fixture.h"
#include "updater/write_phase.h"

namespace updater_test {
namespace {

constexpr uint32_t kCallerFull = 0x0102;  // class 0x01: verifies and writes

const FlashRegion& region(const char* name) { return kRegionTable[FindRegion(name)]; }

// The image a full update must leave: the capsule's image with the running
// board's BSA_ payload and merged SICF store; the regions it never writes
// (ME, FV_EVENT_LOG, IGD, FV_BACKUP outside the SICF store) as they were.
std::vector<uint8_t> expectedFlash(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>& running) {
    std::vector<uint8_t> want(capsule.begin() + kCapsuleHeaderSize, capsule.end());
    PreserveBsaRecord(running.data(), want.data());
    EXPECT_TRUE(MergeSicfStore(running.data(), want.data()));
    std::vector<uint8_t> store(want.begin() + kSicfStoreOffset, want.begin() + kSicfStoreOffset + kSicfStoreSize);
    for (const char* keep : {"ME", "FV_EVENT_LOG", "IGD", "FV_BACKUP"}) {
        const auto& r = region(keep);
        std::memcpy(want.data() + r.offset, running.data() + r.offset, r.size);
    }
    std::memcpy(want.data() + kSicfStoreOffset, store.data(), kSicfStoreSize);
    return want;
}

class UpdateSequence : public UpdaterTest {};

TEST_F(UpdateSequence, CheckPassCountsBlocksWithAndWithoutBackupVolume) {
    struct Case {
        uint32_t flags;
        uint32_t blocks;
    } cases[] = {{0, 4053}, {UPDATE_FLAG_BACKUP_VOLUME, 4065}};
    for (const auto& c : cases) {
        boot();
        fenwick().callerId() = kCallerFull;
        auto capsule = capsuleOf(newerSpec());
        EXPECT_EQ(fenwick().check(capsule, c.flags), 0u) << fenwick().message();
        EXPECT_EQ(fenwick().blockCount(), c.blocks) << "flags " << c.flags;
        EXPECT_EQ(fenwick().message(), "Image validation sucessfully completed. ");
        // Nothing reached the flash.
        EXPECT_EQ(std::memcmp(flashBytes(), runningImage().data(), kImageSize), 0);
    }
}

TEST_F(UpdateSequence, FullUpdateLeavesNewImageWithBoardRecords) {
    fenwick().callerId() = kCallerFull;
    auto capsule = capsuleOf(newerSpec());
    const auto original = capsule;
    ASSERT_EQ(fenwick().check(capsule), 0u) << fenwick().message();
    ASSERT_EQ(fenwick().update(capsule), 0u) << fenwick().message();
    EXPECT_EQ(fenwick().message(), "BIOS update successfully completed. ");
    EXPECT_EQ(fenwick().blockCount(), 0u);

    const auto want = expectedFlash(original, runningImage());
    for (size_t r = 0; r < kRegionCount; ++r) {
        const auto& reg = kRegionTable[r];
        EXPECT_EQ(std::memcmp(flashBytes() + reg.offset, want.data() + reg.offset, reg.size), 0) << reg.name;
    }
    // The board's own BSA_ payload differs from the factory one it replaced.
    const auto& us = region("FV_US_MAIN");
    uint32_t bsa = us.offset + sim::image::kBsaOffsetInUsMain + 8;
    EXPECT_NE(std::memcmp(original.data() + kCapsuleHeaderSize + bsa, runningImage().data() + bsa, 64), 0);
    EXPECT_EQ(std::memcmp(flashBytes() + bsa, runningImage().data() + bsa, 64), 0);
    EXPECT_EQ(loadLe32(flashBytes() + us.offset + kFvSignatureOffset), kFvSignature);
    // The caller's buffer holds the carried-over records too.
    EXPECT_EQ(std::memcmp(capsule.data() + kCapsuleHeaderSize, want.data(), kImageSize), 0);
    EXPECT_EQ(sim::board().flash().cmos().at(0x6E), 0);
}

TEST_F(UpdateSequence, PostCodesMarkEveryRegionInOrder) {
    fenwick().callerId() = kCallerFull;
    auto capsule = capsuleOf(newerSpec());
    ASSERT_EQ(fenwick().check(capsule), 0u);
    sim::board().trace().clear();
    ASSERT_EQ(fenwick().update(capsule), 0u);
    std::vector<uint8_t> want = {0xF0, 0xFE, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF8, 0xE1, 0xFA, 0xFB, 0xFC, 0xFF};
    EXPECT_EQ(portWrites(0x80), want);
}

}  // namespace
}  // namespace updater_test
