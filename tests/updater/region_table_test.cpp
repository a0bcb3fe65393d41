// The update library's region table and record offsets, checked against the
// board: the regions the board's firmware finds in its factory image from
// the volume headers, and where it keeps its tag, BSA_ record and SICF store.
// The two sides keep their own copies, so a mistake in either shows here.
#include "sim/firmware/flash_map.h"
#include "sim/firmware/flash_service.h"
#include "tests/updater/updater_fixture.h"

namespace updater_test {
namespace {

TEST(RegionTable, MatchesTheRegionsTheBoardFindsInItsImage) {
    const auto& image = sim::defaultFlashImage();
    const auto board = sim::flash_map::regionsOf(image);
    ASSERT_EQ(board.size(), kRegionCount);
    for (size_t i = 0; i < kRegionCount; ++i) {
        SCOPED_TRACE(kRegionTable[i].name);
        EXPECT_EQ(board[i].name, kRegionTable[i].name);
        EXPECT_EQ(board[i].offset, kRegionTable[i].offset);
        EXPECT_EQ(board[i].size, kRegionTable[i].size);
        // Every region the library treats as a volume carries a header.
        EXPECT_EQ(board[i].headerValid, board[i].updatable);
    }
    // The regions an update never writes are the board's own.
    for (const char* name : {"ME", "FV_EVENT_LOG", "IGD"})
        EXPECT_FALSE(sim::flash_map::findRegion(image, name)->updatable) << name;

    EXPECT_EQ(sim::flash_map::sicfStore().offset, kSicfStoreOffset);
    EXPECT_EQ(sim::flash_map::sicfStore().size, kSicfStoreSize);
    const uint32_t tag = sim::flash_map::tagOffset(image);
    ASSERT_NE(tag, 0u);
    const auto& bb = kRegionTable[FindRegion("FV_BB")];
    EXPECT_GE(tag, bb.offset);
    EXPECT_LE(tag + kTagSize, bb.offset + bb.size);
    EXPECT_EQ(std::memcmp(image.data() + tag - 32, kTagFileGuid, 16), 0);
    EXPECT_EQ(std::memcmp(image.data() + tag, kTagSignature, 9), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + tag + kTagModelOffset)), kBoardModel);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + tag + kTagCustomerOffset)), kBoardCustomer);
    EXPECT_EQ(std::memcmp(image.data() + tag + kTagProjectOffset, kBoardProject, 5), 0);
}

}  // namespace
}  // namespace updater_test
