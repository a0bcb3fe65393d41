// The firmware's own map of its flash: the regions found in an image from
// the volume headers agree with the layout the image was built with, and a
// volume whose header is gone keeps its built place.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/bytes.h"
#include "sim/firmware/flash_map.h"
#include "sim/firmware/flash_service.h"

namespace {

using namespace sim::flash_map;

// Compares by index, so the regions must come back in the order of the build layout as well as
// with its values. A region that is not a volume has no header to check and must report
// headerValid as false.
TEST(FlashMap, RegionsOfTheFactoryImageFollowTheirHeaders) {
    const auto& image = sim::defaultFlashImage();
    auto regions = regionsOf(image);
    ASSERT_EQ(regions.size(), std::size(kBuildLayout));
    for (size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(kBuildLayout[i].name);
        EXPECT_EQ(regions[i].name, kBuildLayout[i].name);
        EXPECT_EQ(regions[i].offset, kBuildLayout[i].offset);
        EXPECT_EQ(regions[i].size, kBuildLayout[i].size);
        EXPECT_EQ(regions[i].headerValid, kBuildLayout[i].volume);
        // Only the board's own regions are not volumes, and only they are kept.
        EXPECT_EQ(kBuildLayout[i].volume, kBuildLayout[i].updatable);
    }
    EXPECT_NE(tagOffset(image), 0u);
    auto bsa = bsaPayload(image);
    ASSERT_TRUE(bsa);
    // The payload starts 8 bytes into the record, after the 4-byte signature and the 4-byte length
    // at offset 4.
    EXPECT_EQ(bsa->offset, buildRegion("FV_US_MAIN")->offset + kBsaOffsetInUsMain + 8);
    EXPECT_EQ(bsa->size, kBsaPayloadSize);
}

// Each case breaks one field and expects the built size back. For example, 0x9F0001 is one byte
// more than FV_MAIN's 0x9F0000, and 0x101000 would end FV_BB one sector beyond 0x1800000.
TEST(FlashMap, DamagedHeadersAndRecords) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>& image);
        const char* region;
        uint32_t size;
        bool headerValid, bsaFound, tagFound;
    } cases[] = {
        {"FV_US_MAIN signature erased",
         [](std::vector<uint8_t>& i) { sim::storeLe32(i.data() + 0xA90000 + kFvSignatureOffset, 0xFFFFFFFF); },
         "FV_US_MAIN", 0x40000, false, true, true},
        {"FV_MAIN length not a whole number of sectors",
         [](std::vector<uint8_t>& i) { sim::storeLe64(i.data() + 0xAD0000 + kFvLengthOffset, 0x9F0001); }, "FV_MAIN",
         0x9F0000, false, true, true},
        {"FV_BB length past the end of the part",
         [](std::vector<uint8_t>& i) { sim::storeLe64(i.data() + 0x1700000 + kFvLengthOffset, 0x101000); }, "FV_BB",
         0x100000, false, true, true},
        {"BSA_ length past FV_US_MAIN",
         [](std::vector<uint8_t>& i) { sim::storeLe32(i.data() + 0xA90000 + kBsaOffsetInUsMain + 4, 0x40000); },
         "FV_US_MAIN", 0x40000, true, false, true},
        {"tag file GUID erased",
         [](std::vector<uint8_t>& i) { std::memset(i.data() + 0x1700000 + kTagFileOffsetInBb, 0xFF, 16); }, "FV_BB",
         0x100000, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so damage does not add up and the shared factory image stays
        // intact.
        auto image = sim::defaultFlashImage();
        c.damage(image);
        auto r = findRegion(image, c.region);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(r->headerValid, c.headerValid);
        // The record and the tag are judged apart from the volume headers: with the FV_US_MAIN
        // signature erased the BSA record is still found, and a bad BSA_ length leaves that
        // volume's header valid.
        EXPECT_EQ(bsaPayload(image).has_value(), c.bsaFound);
        EXPECT_EQ(tagOffset(image) != 0, c.tagFound);
    }
}

}  // namespace
