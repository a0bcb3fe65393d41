// A flash that does not take the new firmware: the update pass must say so
// (0x80000021 and no success text), and leave the board marked as an update
// that did not complete (CMOS 0x6E still 0x5A, FV_US_MAIN not signed again).
// A flash that fails an erase or a program and takes the chunk on a retry
// holds the new firmware: that update is a success. The ClearNV request
// reports nothing, whatever the firmware leaves in the status byte.
#include "interfaces/kalo.h"
#include "tests/updater/updater_fixture.h"
#include "updater/write_phase.h"

namespace updater_test {
namespace {

constexpr uint32_t kCaller = 0x0102;

const FlashRegion& region(const char* name) { return kRegionTable[FindRegion(name)]; }

// Write operations announced to the progress callback, by flash offset.
std::map<uint32_t, unsigned>& announcedWrites() {
    static std::map<uint32_t, unsigned> writes;
    return writes;
}
void KALO_CDECL recordWrite(const KaloProgressRecord* record) {
    ProgressRecord r;
    std::memcpy(&r, record->bytes, sizeof r);
    if (r.function == 0x23) ++announcedWrites()[r.flashOffset];
}

class WriteFailure : public UpdaterTest {};

TEST_F(WriteFailure, FlashThatDoesNotTakeTheImageFailsTheUpdate) {
    constexpr uint32_t kBadSector = 0xB00000;                 // inside FV_MAIN
    const uint32_t stuckAt = region("FV_MAIN").offset + 116;  // first byte the verify covers
    struct Case {
        const char* what;
        nlohmann::json profile;
        uint32_t badSector, stuckByte;  // 0: none
        bool partWritten;               // anything reached the part
    } cases[] = {
        // No handler runs for SMIs 0x20-0x24: only the library's non-zero
        // preset is in the status byte.
        {"flash SMIs not served", {{"flash", {{"flashSmi", false}}}}, 0, 0, false},
        // The handler reports the program of one sector as failed.
        {"sector that will not program", nlohmann::json::object(), kBadSector, 0, true},
        // Erase and program report success, but a byte just past FV_MAIN's
        // header, its extended header and the 24 bytes after them keeps
        // a value the image does not hold.
        {"byte that does not take the program", nlohmann::json::object(), 0, stuckAt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot(c.profile);
        fenwick().callerId() = kCaller;
        auto capsule = capsuleOf(newerSpec());
        const std::vector<uint8_t> image(capsule.begin() + kCapsuleHeaderSize, capsule.end());
        auto& part = sim::board().flash().flash();
        if (c.badSector) part.failProgramInSector(c.badSector);
        if (c.stuckByte) part.stickByte(c.stuckByte, uint8_t(~image[c.stuckByte]));
        const std::vector<uint8_t> before(flashBytes(), flashBytes() + kImageSize);
        ASSERT_EQ(fenwick().check(capsule), 0u) << fenwick().message();
        announcedWrites().clear();
        EXPECT_EQ(fenwick().update(capsule, 0, reinterpret_cast<uintptr_t>(&recordWrite)), 0x80000021u);
        EXPECT_EQ(fenwick().message(), "BIOS flash write failed. ");
        EXPECT_EQ(sim::board().flash().cmos().at(0x6E), 0x5A);
        const auto& us = region("FV_US_MAIN");
        const uint32_t signature = loadLe32(flashBytes() + us.offset + kFvSignatureOffset);
        if (!c.partWritten) {
            EXPECT_EQ(std::memcmp(flashBytes(), before.data(), kImageSize), 0);
            continue;
        }
        // FV_US_MAIN was rewritten with its signature erased and is left so.
        EXPECT_EQ(signature, 0xFFFFFFFFu);
        // Writing went on past the faulty chunk: FV_BB and NVRAM hold the new image.
        for (const char* name : {"FV_BB", "NVRAM"}) {
            const auto& r = region(name);
            EXPECT_EQ(std::memcmp(flashBytes() + r.offset, image.data() + r.offset, r.size), 0) << name;
        }
        // The faulty chunk was tried 21 times (the first attempt and 20
        // retries), the chunk after it once.
        const uint32_t chunk = (c.badSector ? c.badSector : c.stuckByte) & ~0xFFFu;
        EXPECT_EQ(announcedWrites()[chunk], 21u);
        EXPECT_EQ(announcedWrites()[chunk + 0x1000], 1u);
    }
}

// A sector that fails its erase or program a few times and then works: the
// retries program the chunk, the update completes and the flash is exactly
// what an update without the fault leaves. Each failure shows on port 0x80
// (0xCC erase, 0xDD write) and nowhere else.
TEST_F(WriteFailure, RetryThatProgramsTheChunkIsASuccess) {
    constexpr uint32_t kSector = 0xB00000;  // inside FV_MAIN, different in the new image
    fenwick().callerId() = kCaller;
    auto reference = capsuleOf(newerSpec());
    const auto want = expectedFlash(reference, runningImage());
    struct Case {
        const char* what;
        bool erase;
        int times;
        uint32_t status;
        unsigned writes;  // announced for the sector's chunk
    } cases[] = {
        {"one failed program, then a good retry", false, 1, 0, 2},
        {"one failed erase, then a good retry", true, 1, 0, 2},
        {"20 failed programs: the last retry takes", false, 20, 0, 21},
        {"21 failed programs: no attempt left", false, 21, 0x80000021, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        fenwick().callerId() = kCaller;
        auto capsule = capsuleOf(newerSpec());
        auto& part = sim::board().flash().flash();
        if (c.erase) part.failEraseInSector(kSector, c.times);
        else part.failProgramInSector(kSector, c.times);
        ASSERT_EQ(fenwick().check(capsule), 0u) << fenwick().message();
        // The whole pass's port 0x80 codes (more events than the trace keeps).
        std::vector<uint8_t> post;
        sim::board().trace().setListener([&post](const sim::TraceEvent& e) {
            if (e.kind == sim::TraceKind::PortOut && e.address == 0x80) post.push_back(uint8_t(e.value));
        });
        announcedWrites().clear();
        EXPECT_EQ(fenwick().update(capsule, 0, reinterpret_cast<uintptr_t>(&recordWrite)), c.status);
        sim::board().trace().setListener(nullptr);
        EXPECT_EQ(announcedWrites()[kSector], c.writes);
        EXPECT_EQ(std::count(post.begin(), post.end(), uint8_t(0xDD)), c.erase ? 0 : c.times);
        EXPECT_EQ(std::count(post.begin(), post.end(), uint8_t(0xCC)), c.erase ? c.times : 0);
        EXPECT_TRUE(part.programFaults().empty() && part.eraseFaults().empty()) << "every planned failure struck";
        const uint32_t signature = loadLe32(flashBytes() + region("FV_US_MAIN").offset + kFvSignatureOffset);
        if (c.status != 0) {
            EXPECT_EQ(fenwick().message(), "BIOS flash write failed. ");
            EXPECT_EQ(sim::board().flash().cmos().at(0x6E), 0x5A);
            EXPECT_EQ(signature, 0xFFFFFFFFu);
            continue;
        }
        EXPECT_EQ(fenwick().message(), "BIOS update successfully completed. ");
        EXPECT_EQ(sim::board().flash().cmos().at(0x6E), 0);
        EXPECT_EQ(signature, kFvSignature);
        EXPECT_EQ(std::memcmp(flashBytes(), want.data(), kImageSize), 0);
    }
}

// The firmware's flash service answers ClearNV as it likes: one that leaves
// the status byte alone and one that sets it both see the request sent in
// the check pass and in the update pass, and neither pass fails over it.
TEST_F(WriteFailure, ClearNvStatusIsNotExamined) {
    struct Case {
        const char* what;
        int status;  // what the firmware puts in the status byte, -1 nothing
    } cases[] = {{"a firmware that leaves the byte alone", -1}, {"a firmware that refuses", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        unsigned requests = 0;
        const int status = c.status;
        sim::board().addSmiHandler(0x21, [&requests, status](sim::SmiContext& smi) {
            ++requests;
            if (status < 0) return;
            const uint8_t byte = uint8_t(status);
            sim::board().memory().write(smi.regs[1] + 16, std::span<const uint8_t>(&byte, 1));
        });
        fenwick().callerId() = kCaller;
        auto capsule = capsuleOf(newerSpec());
        const auto want = expectedFlash(capsule, runningImage());
        EXPECT_EQ(fenwick().check(capsule, UPDATE_FLAG_CLEAR_NV), 0u) << fenwick().message();
        EXPECT_EQ(fenwick().message(), "Image validation sucessfully completed. ");
        EXPECT_EQ(requests, 1u);
        EXPECT_EQ(std::memcmp(flashBytes(), runningImage().data(), kImageSize), 0) << "the check pass wrote";
        EXPECT_EQ(fenwick().update(capsule, UPDATE_FLAG_CLEAR_NV), 0u);
        EXPECT_EQ(fenwick().message(), "BIOS update successfully completed. ");
        EXPECT_EQ(requests, 2u);
        EXPECT_EQ(sim::board().flash().cmos().at(0x6E), 0);
        EXPECT_EQ(std::memcmp(flashBytes(), want.data(), kImageSize), 0);
    }
}

}  // namespace
}  // namespace updater_test
