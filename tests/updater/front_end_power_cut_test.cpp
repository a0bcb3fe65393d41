// A power cut anywhere in an update, and `fenwick update` with the same
// capsule afterwards (a new process: the update library loaded afresh, the
// front end's recovery file as the cut left it): the board must end with
// exactly the flash an uninterrupted update leaves, its own records (the
// SICF store's MACA, SERN and the rest; the BSA_ record) and the identity
// tag included.
//
// The walk covers every cut point of the smallest update the board tool
// makes (`capsule make KEY OUT --version 0x0811`) and a sample of a full one
// that carries another board's records. The state a cut at N leaves is the
// running image with the first N flash operations of the uninterrupted run
// applied and the CMOS marker as it stood then; a sample of real cuts shows
// that it is exactly that, recovery file included. Interruption from the
// keyboard is held off during the write.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "tests/updater/updater_fixture.h"
#include "tools/fenwick/recovery.h"
#include "tools/fenwick/session.h"
#include "tools/fenwick/sha256.h"

namespace updater_test {
namespace {

namespace fs = std::filesystem;

struct FlashOp {
    bool erase;
    uint32_t offset, length;
    std::vector<uint8_t> data;
    uint8_t marker;  // CMOS 0x6E when the part carried it out
};

void apply(std::vector<uint8_t>& flash, const FlashOp& op) {
    if (op.erase) {
        std::memset(flash.data() + op.offset, 0xFF, op.length);
    } else {
        for (uint32_t j = 0; j < op.length; ++j) flash[op.offset + j] &= op.data[j];
    }
}

fenwick_tool::CapsuleFile capsuleFile(const std::vector<uint8_t>& bytes) {
    fenwick_tool::CapsuleFile c;
    c.path = "walk.cap";
    c.bytes.assign(bytes.data(), bytes.size());
    c.sha256 = fenwick_tool::sha256Hex(bytes.data(), bytes.size());
    return c;
}

std::string readAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class FrontEndPowerCut : public UpdaterTest {
protected:
    void SetUp() override {
        // Each run allocates several 24 MiB buffers: keep them in the heap
        // rather than mapping fresh, zeroed pages thousands of times.
        mallopt(M_MMAP_THRESHOLD, 256 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        char tmpl[] = "/tmp/fenwick-walk-XXXXXX";
        userState_ = mkdtemp(tmpl);
        boot();
        sim::board().trace().setRecording(false);
    }
    void TearDown() override {
        UpdaterTest::TearDown();
        fs::remove_all(userState_);
    }
    // The board's recovery file, as fenwick's main finds it among the board's records.
    fs::path recoveryFile() const { return fs::path(userState_) / fenwick_tool::kRecoveryFileName; }

    // `fenwick update --yes` in a new process over the board as it is.
    int frontEndUpdate(const fenwick_tool::CapsuleFile& capsule, std::string* errors = nullptr) {
        fenwick_tool::CapsuleFile copy = capsule;  // the library changes the buffer
        fenwick_tool::Options o;
        o.command = "update";
        o.file = copy.path;
        o.yes = true;
        fenwick_tool::UpdateLibrary library(FENWICK_PATH, true);
        EXPECT_TRUE(library.loaded()) << library.error();
        std::FILE* err = std::tmpfile();
        fenwick_tool::Report report(false, devNull(), err);
        fenwick_tool::Session session(o, library, report);
        session.progressOut = nullptr;
        session.boardIdentity = "0123456789abcdef0123456789abcdef";
        session.recoveryPath = recoveryFile();
        int rc = fenwick_tool::runCommand(session, &copy);
        if (errors) {
            std::rewind(err);
            char buf[512];
            while (std::fgets(buf, sizeof buf, err)) *errors += buf;
        }
        std::fclose(err);
        return rc;
    }
    static std::FILE* devNull() {
        static std::FILE* f = std::fopen("/dev/null", "w");
        return f;
    }

    // The uninterrupted run: its flash operations, the recovery file it
    // kept before the first of them, the flash it leaves.
    struct Reference {
        std::vector<FlashOp> ops;
        std::string recovery;
        std::vector<uint8_t> flash;
    };
    Reference reference(const fenwick_tool::CapsuleFile& capsule) {
        boot();
        sim::board().trace().setRecording(false);
        Reference ref;
        const fs::path file = recoveryFile();
        sim::board().flash().flash().onOperation([&](bool erase, uint32_t offset, uint32_t length,
                                                      std::span<const uint8_t> data) {
            if (ref.ops.empty()) ref.recovery = readAll(file);
            ref.ops.push_back({erase, offset, length, {data.begin(), data.end()}, sim::board().flash().cmos().at(0x6E)});
        });
        EXPECT_EQ(frontEndUpdate(capsule), 0);
        sim::board().flash().flash().onOperation(nullptr);
        ref.flash.assign(flashBytes(), flashBytes() + kImageSize);
        EXPECT_FALSE(fs::exists(file));
        return ref;
    }

    // Powers the board back on as a cut after n operations left it.
    void boardAfterCut(const Reference& ref, const std::vector<uint8_t>& cutFlash, size_t n) {
        sim::board().flash().flash().programWhole(cutFlash);
        sim::board().flash().cmos().set(0x6E, ref.ops[n].marker);
        std::ofstream(recoveryFile(), std::ios::binary | std::ios::trunc) << ref.recovery;
    }

    // Every point of `points` (ascending): cut, then update with the same capsule.
    void walk(const fenwick_tool::CapsuleFile& capsule, const Reference& ref, const std::vector<size_t>& points) {
        std::vector<uint8_t> cut = runningImage();
        size_t applied = 0;
        for (size_t n : points) {
            SCOPED_TRACE("power cut after " + std::to_string(n) + " of " + std::to_string(ref.ops.size()) +
                         " flash operations");
            while (applied < n) apply(cut, ref.ops[applied++]);
            boardAfterCut(ref, cut, n);
            std::string errors;
            ASSERT_EQ(frontEndUpdate(capsule, &errors), 0) << errors;
            if (std::memcmp(flashBytes(), ref.flash.data(), kImageSize) != 0) {
                size_t diff = size_t(std::mismatch(flashBytes(), flashBytes() + kImageSize, ref.flash.begin()).first -
                                     flashBytes());
                FAIL() << "first difference at flash offset 0x" << std::hex << diff << "\n" << errors;
            }
            ASSERT_EQ(sim::board().flash().cmos().at(0x6E), 0);
            ASSERT_FALSE(fs::exists(recoveryFile()));
        }
    }

    // Where the windows a user would call a brick or data loss lie.
    static std::vector<size_t> windows(const Reference& ref) {
        const uint32_t tagChunk = sim::image::tagOffset(runningImage()) & ~0xFFFu;
        const auto& us = kRegionTable[FindRegion("FV_US_MAIN")];
        std::vector<size_t> out;
        for (size_t i = 0; i < ref.ops.size(); ++i) {
            const auto& op = ref.ops[i];
            if (op.offset == tagChunk || op.offset == kSicfStoreOffset || op.offset == us.offset ||
                op.offset == us.offset + sim::image::kBsaOffsetInUsMain || op.offset == us.offset + kFvSignatureOffset)
                for (size_t n : {i, i + 1})
                    if (n < ref.ops.size()) out.push_back(n);
        }
        return out;
    }

    std::string userState_;
};

fenwick_tool::CapsuleFile smallestUpdate() {
    sim::image::ImageSpec want;
    want.version = 0x0811;
    return capsuleFile(capsuleOf(want));
}

// Every cut point of the smallest update, in shards that ctest runs side by
// side (FENWICK_WALK_SHARD=k/K; all of them when unset).
TEST_F(FrontEndPowerCut, EveryCutOfTheSmallestUpdateCompletes) {
    const auto capsule = smallestUpdate();
    const auto ref = reference(capsule);
    ASSERT_GT(ref.ops.size(), 5000u);
    walk(capsule, ref, walkShard("FENWICK_WALK_SHARD", ref.ops.size()));
}

// A full update carrying another board's BSA_ payload and SICF records:
// the windows and a spread of other points.
TEST_F(FrontEndPowerCut, SampleOfAFullUpdateCompletes) {
    sim::image::ImageSpec want;
    want.version = 0x0820;
    want.boardSeed = 0;
    const auto capsule = capsuleFile(capsuleOf(want));
    const auto ref = reference(capsule);
    std::vector<size_t> points = windows(ref);
    for (size_t n = 0; n < ref.ops.size(); n += 97) points.push_back(n);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    walk(capsule, ref, points);
}

// Real cuts at a sample of points leave what the walk assumes: the running
// image with the first N operations, the marker, the recovery file.
TEST_F(FrontEndPowerCut, RealCutsLeaveThePrefixOfTheOperations) {
    const auto capsule = smallestUpdate();
    const auto ref = reference(capsule);
    std::vector<size_t> points = windows(ref);
    for (size_t n = 0; n < ref.ops.size(); n += 701) points.push_back(n);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    const auto fields = [](const std::string& text) {
        auto j = nlohmann::json::parse(text);
        j.erase("created");
        return j;
    };
    std::vector<uint8_t> cut = runningImage();
    size_t applied = 0;
    for (size_t n : points) {
        SCOPED_TRACE("power cut after " + std::to_string(n));
        while (applied < n) apply(cut, ref.ops[applied++]);
        boot();
        sim::board().trace().setRecording(false);
        sim::board().flash().flash().cutPowerAfter(n);
        std::string errors;
        EXPECT_EQ(frontEndUpdate(capsule, &errors), 1);
        EXPECT_NE(errors.find("the update did not complete"), std::string::npos) << errors;
        ASSERT_TRUE(sim::board().flash().flash().poweredOff());
        ASSERT_EQ(std::memcmp(flashBytes(), cut.data(), kImageSize), 0);
        EXPECT_EQ(sim::board().flash().cmos().at(0x6E), ref.ops[n].marker);
        EXPECT_EQ(fields(readAll(recoveryFile())), fields(ref.recovery));
        fs::remove(recoveryFile());
    }
}

// Ctrl-C while the flash is written: held off, the update completes, and
// the user is told afterwards.
TEST_F(FrontEndPowerCut, InterruptDuringTheWriteIsHeldOff) {
    const auto capsule = smallestUpdate();
    size_t ops = 0;
    sim::board().flash().flash().onOperation([&](bool, uint32_t, uint32_t, std::span<const uint8_t>) {
        if (++ops == 100) std::raise(SIGINT);
    });
    std::string errors;
    EXPECT_EQ(frontEndUpdate(capsule, &errors), 0) << errors;
    sim::board().flash().flash().onOperation(nullptr);
    EXPECT_GT(ops, 5000u);
    EXPECT_NE(errors.find("fenwick: writing the flash: do not interrupt or power off\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("a stop request arrived during the write and was held off"), std::string::npos) << errors;
    EXPECT_EQ(sim::board().flash().cmos().at(0x6E), 0);
    // Outside the write, the default action again.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace updater_test
