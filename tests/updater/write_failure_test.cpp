// A flash that does not take the new firmware: the update pass must say so
// (0x80000021 and no success text), and leave the board marked as an update
// that did not complete (CMOS 0x6E still 0x5A, FV_US_MAIN not signed again).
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

}  // namespace
}  // namespace updater_test
