// Address regions of the firmware-file loader: setting up, releasing, and the update image.
#include "update/hex2bin.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Widening end to size_t before adding 1 keeps the count right for a region that ends at
// 0xFFFFFFFF: 0xFFFFFF00..0xFFFFFFFF gives 256, and 0..0xFFFFFFFF does not wrap to 0 as it would
// in 32 bits.
bool allBytesAre(const HexRegion& region, std::uint8_t value) {
    const std::size_t size = std::size_t{region.end} - region.start + 1;
    return std::all_of(region.data, region.data + size,
                       [value](std::uint8_t b) { return b == value; });
}

// TearDown frees the region after every test, including tests whose init failed; the
// zero-initialised region lets that free run on a region that never got a buffer.
class RegionTest : public ::testing::Test {
protected:
    void TearDown() override { hex2bin_region_free(&region); }
    HexRegion region{};
};

TEST_F(RegionTest, InitSetsBoundsMaskAndCrossedLowestHighest) {
    ASSERT_EQ(hex2bin_region_init(0x1000, 0x10FF, 0x0000FFFF, 0x5A, &region), 0);
    EXPECT_EQ(region.start, 0x1000u);
    EXPECT_EQ(region.end, 0x10FFu);
    EXPECT_EQ(region.mask, 0x0000FFFFu);
    // Lowest starts at end and highest at start, crossed, so lowest > highest marks a region in
    // which nothing has been stored yet.
    EXPECT_EQ(region.lowest, 0x10FFu);
    EXPECT_EQ(region.highest, 0x1000u);
    EXPECT_GT(region.lowest, region.highest);
    ASSERT_NE(region.data, nullptr);
    EXPECT_TRUE(allBytesAre(region, 0x5A));
}

TEST_F(RegionTest, FillIsTakenAsAByte) {
    // Only the low 8 bits of fill count: 0x1A5 fills with 0xA5, and -1 fills with 0xFF.
    ASSERT_EQ(hex2bin_region_init(0, 63, 0xFFFFFFFF, 0x1A5, &region), 0);
    EXPECT_TRUE(allBytesAre(region, 0xA5));
    // Released before the second init, so TearDown frees only the second buffer.
    hex2bin_region_free(&region);
    ASSERT_EQ(hex2bin_region_init(0, 63, 0xFFFFFFFF, -1, &region), 0);
    EXPECT_TRUE(allBytesAre(region, 0xFF));
}

TEST_F(RegionTest, SingleByteRegion) {
    ASSERT_EQ(hex2bin_region_init(0x7FFF, 0x7FFF, 0xFFFFFFFF, 0x00, &region), 0);
    EXPECT_EQ(region.lowest, 0x7FFFu);
    EXPECT_EQ(region.highest, 0x7FFFu);
    EXPECT_TRUE(allBytesAre(region, 0x00));
}

TEST_F(RegionTest, RegionAtTopOfAddressSpace) {
    // 256 bytes ending at the last 32-bit address, the case where end - start + 1 must not wrap.
    ASSERT_EQ(hex2bin_region_init(0xFFFFFF00, 0xFFFFFFFF, 0xFFFFFFFF, 0xEE, &region), 0);
    EXPECT_TRUE(allBytesAre(region, 0xEE));
}

TEST_F(RegionTest, EndBelowStartIsRefusedWithoutBuffer) {
    // Refused with -1 and no buffer, so TearDown's free has nothing to release.
    EXPECT_EQ(hex2bin_region_init(0x200, 0x1FF, 0xFFFFFFFF, 0xFF, &region), -1);
    EXPECT_EQ(region.data, nullptr);
}

TEST_F(RegionTest, FreeZeroesEveryField) {
    ASSERT_EQ(hex2bin_region_init(0x100, 0x1FF, 0xFFFF, 0xFF, &region), 0);
    EXPECT_EQ(hex2bin_region_free(&region), 0);
    EXPECT_EQ(region.start, 0u);
    EXPECT_EQ(region.end, 0u);
    EXPECT_EQ(region.lowest, 0u);
    EXPECT_EQ(region.highest, 0u);
    EXPECT_EQ(region.mask, 0u);
    EXPECT_EQ(region.data, nullptr);
    // Releasing again, or a region that never got a buffer, is harmless.
    EXPECT_EQ(hex2bin_region_free(&region), 0);
    EXPECT_EQ(hex2bin_region_free(nullptr), 0);
}

TEST(UpdateImageLayout, TwoRegionsCoverTheProgramMemory) {
    // 16384 = 14848 + 1536, and the application part is 232 whole units of 64 bytes.
    EXPECT_EQ(kUpdateProgramMemorySize, 16384u);
    EXPECT_EQ(kUpdateApplicationSize, 14848u);
    EXPECT_EQ(kUpdateApplicationSize % 64, 0u);
    EXPECT_EQ(kUpdateApplicationSize / 64, 232u);

    EXPECT_EQ(kUpdateApplicationRegion.start, 0x0000u);
    EXPECT_EQ(kUpdateApplicationRegion.end, 0x39FFu);
    EXPECT_EQ(kUpdateUpperRegion.start, 0x3A00u);
    EXPECT_EQ(kUpdateUpperRegion.end, 0x3FFFu);
    EXPECT_EQ(kUpdateUpperRegion.end - kUpdateUpperRegion.start + 1, 1536u);
    for (const HexRegionLayout& layout : {kUpdateApplicationRegion, kUpdateUpperRegion}) {
        EXPECT_EQ(layout.mask, 0xFFFFFFFFu);
        EXPECT_EQ(layout.fill, 0xFF);
    }
    EXPECT_EQ(kUpdateApplicationRegionIndex, 0u);
    EXPECT_EQ(kUpdateUpperRegionIndex, 1u);
    EXPECT_EQ(kUpdateRegionCount, 2u);
}

} // namespace
