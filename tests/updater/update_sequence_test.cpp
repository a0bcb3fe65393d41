// The update sequence end to end on the board: what the check pass counts,
// what the update pass leaves in the flash, and the carry-over of the
// running board's BSA_ payload and SICF store.
#include <algorithm>

#include "tests/updater/updater_fixture.h"
#include "updater/write_phase.h"

namespace updater_test {
namespace {

constexpr uint32_t kCallerFull = 0x0102;  // class 0x01: verifies and writes

const FlashRegion& region(const char* name) { return kRegionTable[FindRegion(name)]; }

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

// A running SICF store the merge cannot rebuild whole is left as it is; the
// rest of the update goes on.
TEST_F(UpdateSequence, RunningSicfStoreThatCannotBeMergedIsLeftUntouched) {
    struct Case {
        const char* what;
        void (*spoil)(uint8_t* store);
    } cases[] = {
        // The first record (BRDC) claims a payload that runs past the store:
        // the records after it (MACA, SERN) cannot be walked.
        {"record length past the store", [](uint8_t* store) { storeLe32(store + kSicfStoreHeaderSize + 4, 0x7FFFFFF0); }},
        {"records that would not fit beside the new SICF record",
         [](uint8_t* store) {
             // One record filling the store up to the last 16 bytes.
             uint32_t at = kSicfStoreHeaderSize;
             storeLe32(store + at, 0x4B4F4C42);  // "BLOK"
             storeLe32(store + at + 4, kSicfStoreSize - at - 8 - 16);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        std::vector<uint8_t> running = runningImage();
        c.spoil(running.data() + kSicfStoreOffset);
        sim::board().flash().flash().programWhole(running);
        fenwick().callerId() = kCallerFull;
        auto capsule = capsuleOf(newerSpec());
        const std::vector<uint8_t> image(capsule.begin() + kCapsuleHeaderSize, capsule.end());
        ASSERT_EQ(fenwick().check(capsule), 0u) << fenwick().message();
        EXPECT_EQ(fenwick().blockCount(), 4049u);  // no SICF store among the blocks
        sim::board().trace().clear();
        ASSERT_EQ(fenwick().update(capsule), 0u) << fenwick().message();
        EXPECT_EQ(std::memcmp(flashBytes() + kSicfStoreOffset, running.data() + kSicfStoreOffset, kSicfStoreSize), 0);
        const auto writes = portWrites(0x80);
        EXPECT_EQ(std::count(writes.begin(), writes.end(), 0xE1), 0);
        const auto& main = region("FV_MAIN");
        EXPECT_EQ(std::memcmp(flashBytes() + main.offset, image.data() + main.offset, main.size), 0);
    }
}

// How much of a volume's first chunk the verify leaves out: the header, the
// extended header (its own size field) and 24 bytes.
TEST(VerifySkip, HeaderExtendedHeaderAnd24Bytes) {
    struct Case {
        const char* what;
        uint16_t headerLength, extOffset;
        uint32_t extSize, chunk, skip;
        bool volume;
    } cases[] = {
        {"header and extended header", 72, 72, 20, 4096, 72 + 20 + 24, true},
        {"no extended header", 72, 0, 0, 4096, 72 + 24, true},
        {"not a volume", 72, 72, 20, 4096, 0, false},
        {"extended header outside the chunk", 72, 4090, 20, 4096, 0, true},
        {"skip longer than the chunk", 72, 72, 0xFFFFF000u, 4096, 4096, true},
        {"short last chunk", 72, 72, 20, 100, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> chunk(4096, 0);
        if (c.volume) storeLe32(chunk.data() + kFvSignatureOffset, kFvSignature);
        chunk[kFvHeaderLengthOffset] = uint8_t(c.headerLength);
        chunk[kFvHeaderLengthOffset + 1] = uint8_t(c.headerLength >> 8);
        chunk[kFvExtHeaderOffsetOffset] = uint8_t(c.extOffset);
        chunk[kFvExtHeaderOffsetOffset + 1] = uint8_t(c.extOffset >> 8);
        if (c.extOffset + 20u <= chunk.size()) storeLe32(chunk.data() + c.extOffset + 16, c.extSize);
        EXPECT_EQ(VerifySkipLength(chunk.data(), c.chunk), c.skip);
    }
}

}  // namespace
}  // namespace updater_test
