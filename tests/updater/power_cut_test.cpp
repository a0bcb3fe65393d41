// Power cut after N flash operations, for every N of a small full update
// (only the identity-tag chunk of FV_BB differs, plus what a full update
// always rewrites). After each cut the state directory must hold exactly
// the operations done so far; a second update must complete, except when
// the cut left the tag's chunk erased: then the update is refused with
// 0x80000010 and the external-programmer path restores the board.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/updater/updater_fixture.h"
#include "tools/vboard/flash_commands.h"
#include "updater/write_phase.h"

namespace updater_test {
namespace {

constexpr uint32_t kCaller = 0x0102;

struct FlashOp {
    bool erase;
    uint32_t offset, length;
    std::vector<uint8_t> data;
    bool markerSet;  // CMOS 0x6E held 0x5A when the part carried it out
};

std::vector<uint8_t> apply(std::vector<uint8_t> flash, const std::vector<FlashOp>& ops, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto& op = ops[i];
        if (op.erase) {
            std::memset(flash.data() + op.offset, 0xFF, op.length);
        } else {
            for (uint32_t j = 0; j < op.length; ++j) flash[op.offset + j] &= op.data[j];
        }
    }
    return flash;
}

class PowerCut : public UpdaterTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenwick-cut-XXXXXX";
        root_ = mkdtemp(tmpl);
        templateDir_ = root_ / "template";
        std::filesystem::create_directories(templateDir_);
        // A board whose state lives in a directory, with the key installed.
        sim::resetBoard({}, templateDir_.string());
        sim::board().flash().secureFlash().setTrustAnchor(keys().anchor);
        sim::resetBoard({}, "");
    }
    void TearDown() override {
        lib.reset();
        sim::resetBoard({}, "");
        std::filesystem::remove_all(root_);
    }
    // A fresh copy of the template board, booted.
    std::string freshBoard(const std::string& name) {
        auto dir = root_ / name;
        std::filesystem::remove_all(dir);
        std::filesystem::copy(templateDir_, dir);
        bootFrom(dir.string());
        return dir.string();
    }
    void bootFrom(const std::string& dir) {
        lib.reset();
        sim::resetBoard({}, dir);
        lib = std::make_unique<Fenwick>();
        fenwick().callerId() = kCaller;
    }
    uint32_t checkAndUpdate(std::vector<uint8_t> capsule, uintptr_t cb = 0) {
        uint32_t s = fenwick().check(capsule, 0, cb);
        return s ? s : fenwick().update(capsule, 0, cb);
    }

    std::filesystem::path root_, templateDir_;
};

TEST_F(PowerCut, EveryCutKeepsExactlyTheOperationsDoneAndRecovers) {
    // The small update: the running image with a newer version in the tag.
    sim::image::ImageSpec newer;
    newer.version = 0x0811;
    newer.changedRegions = {"FV_BB"};
    std::vector<uint8_t> img = runningImage();
    uint32_t tag = sim::image::tagOffset(img);
    ASSERT_NE(tag, 0u);
    img[tag + 12] = 0x11;  // tag version word
    auto capsule = sim::capsule::assemble(img);
    sim::capsule::sign(capsule, keys().board);

    // Reference run: every erase and write, in order, and the final flash.
    std::vector<FlashOp> ops;
    freshBoard("reference");
    sim::board().flash().flash().onOperation(
        [&ops](bool erase, uint32_t offset, uint32_t length, std::span<const uint8_t> data) {
            ops.push_back({erase, offset, length, {data.begin(), data.end()},
                           sim::board().flash().cmos().at(0x6E) == 0x5A});
        });
    ASSERT_EQ(checkAndUpdate(capsule), 0u) << fenwick().message();
    const std::vector<uint8_t> finalFlash(flashBytes(), flashBytes() + kImageSize);
    ASSERT_EQ(sim::board().flash().flash().operations(), ops.size());
    ASSERT_GT(ops.size(), 100u);
    const uint32_t tagChunk = tag & ~0xFFFu;

    // Exactly one cut point lies between the erase and the program of the
    // tag's chunk, and one between those of the SICF store's first chunk
    // (the whole sequence, whichever shard of the walk this run takes).
    auto justAfterEraseOf = [&ops](size_t n, uint32_t offset) {
        return n > 0 && ops[n - 1].erase && ops[n - 1].offset == offset;
    };
    size_t tagWindows = 0, sicfWindows = 0;
    for (size_t n = 0; n < ops.size(); ++n) {
        tagWindows += justAfterEraseOf(n, tagChunk);
        sicfWindows += justAfterEraseOf(n, kSicfStoreOffset);
    }
    EXPECT_EQ(tagWindows, 1u);
    EXPECT_EQ(sicfWindows, 1u);

    // Long: in shards that ctest runs side by side (FENWICK_CUT_SHARD=k/K).
    for (size_t n : walkShard("FENWICK_CUT_SHARD", ops.size())) {
        SCOPED_TRACE("power cut after " + std::to_string(n) + " flash operations");
        std::string dir = freshBoard("cut");
        sim::board().flash().flash().cutPowerAfter(n);
        checkAndUpdate(capsule);
        ASSERT_TRUE(sim::board().flash().flash().poweredOff());

        // Power back on: the state directory holds the first n operations.
        bootFrom(dir);
        auto expected = apply(runningImage(), ops, n);
        ASSERT_EQ(std::memcmp(flashBytes(), expected.data(), kImageSize), 0);
        // CMOS writes made before the cut (which comes at operation n) are kept.
        bool marker = ops[n].markerSet;
        ASSERT_EQ(sim::board().flash().cmos().at(0x6E), marker ? 0x5A : 0x00);
        // Once FV_US_MAIN's first chunk was rewritten (with its signature
        // erased) and until the signature's own write, the volume reads blank.
        const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
        bool usMainStarted = false, signed_ = false;
        for (size_t i = 0; i < n; ++i) {
            usMainStarted = usMainStarted || (ops[i].erase && ops[i].offset == us.offset);
            signed_ = !ops[i].erase && ops[i].offset == us.offset + kFvSignatureOffset && ops[i].length == 4;
        }
        if (usMainStarted && !signed_) {
            EXPECT_TRUE(marker);
            EXPECT_EQ(loadLe32(flashBytes() + us.offset + kFvSignatureOffset), 0xFFFFFFFFu);
        }

        // Between the erase and the program of the tag's chunk the running
        // identity is gone.
        uint32_t status = checkAndUpdate(capsule);
        if (justAfterEraseOf(n, tagChunk)) {
            ASSERT_EQ(status, uint32_t(Status::TagNotFound));
            lib.reset();
            sim::resetBoard({}, "");  // the board tool opens the state itself
            auto shown = vboard::describeFlash(dir);
            ASSERT_NE(shown.back().find("NEEDS RECOVERY"), std::string::npos);
            // The external programmer writes a whole image; the update then completes.
            std::string image = (root_ / "image.bin").string();
            {
                std::ofstream f(image, std::ios::binary);
                f.write(reinterpret_cast<const char*>(runningImage().data()), kImageSize);
            }
            int code = -1;
            ASSERT_TRUE(vboard::runFlashCommand({"flash", "write", dir, image}, code));
            ASSERT_EQ(code, 0);
            bootFrom(dir);
            status = checkAndUpdate(capsule);
        }
        ASSERT_EQ(status, 0u) << fenwick().message();
        // A cut between the erase and the program of the SICF store's first
        // chunk loses the board's records there (the firmware keeps no second
        // copy): the update then completes with the capsule's SICF record alone.
        std::vector<uint8_t> want = finalFlash;
        if (justAfterEraseOf(n, kSicfStoreOffset)) {
            std::vector<uint8_t> blank(kImageSize, 0xFF), image(capsule.begin() + kCapsuleHeaderSize, capsule.end());
            ASSERT_TRUE(MergeSicfStore(blank.data(), image.data()));
            std::memcpy(want.data() + kSicfStoreOffset, image.data() + kSicfStoreOffset, kSicfStoreSize);
        }
        size_t diff = std::mismatch(flashBytes(), flashBytes() + kImageSize, want.begin()).first - flashBytes();
        ASSERT_EQ(diff, size_t(kImageSize)) << "first difference at flash offset 0x" << std::hex << diff;
        ASSERT_EQ(sim::board().flash().cmos().at(0x6E), 0);
    }
}

}  // namespace
}  // namespace updater_test
