// The substitute picture: a baseline JFIF 1.02 JPEG of 960 x 720 pixels,
// three components without subsampling, a dark grey X on black.

#include "resources/substitute_picture.h"

#include <gtest/gtest.h>

#include "tests/sinks/media.h"

namespace sinks_test {
namespace {

std::vector<std::uint8_t> Bytes() {
    return {SubstitutePicture, SubstitutePicture + SubstitutePictureSize};
}

// Offset of the first marker 0xFF code, or npos.
std::size_t FindMarker(const std::vector<std::uint8_t>& jpeg, std::uint8_t code) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
    }
    return std::string::npos;
}

TEST(SubstitutePictureTest, IsABaselineJfifJpegWithoutSubsampling) {
    const auto jpeg = Bytes();
    ASSERT_GT(jpeg.size(), 1000u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    // APP0 "JFIF\0" version 1.02
    ASSERT_EQ(FindMarker(jpeg, 0xE0), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&jpeg[6]), 5), std::string("JFIF\0", 5));
    EXPECT_EQ(jpeg[11], 1);
    EXPECT_EQ(jpeg[12], 2);
    // Baseline frame header: 8 bits, 720 rows, 960 columns, three components
    // each sampled 1 x 1.
    const std::size_t sof = FindMarker(jpeg, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    EXPECT_EQ(FindMarker(jpeg, 0xC2), std::string::npos);  // not progressive
    EXPECT_EQ(jpeg[sof + 4], 8);
    EXPECT_EQ(jpeg[sof + 5] << 8 | jpeg[sof + 6], 720);
    EXPECT_EQ(jpeg[sof + 7] << 8 | jpeg[sof + 8], 960);
    ASSERT_EQ(jpeg[sof + 9], 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(jpeg[sof + 11 + 3 * c], 0x11) << "component " << c;
}

TEST(SubstitutePictureTest, ShowsADarkGreyCrossOnBlack) {
    const RgbPicture picture = DecodeJpeg(Bytes());
    ASSERT_EQ(picture.width, 960);
    ASSERT_EQ(picture.height, 720);
    const Rgb centre = picture.Mean(460, 340, 500, 380);
    EXPECT_GT(centre.r, 40);
    EXPECT_LT(centre.r, 100);
    EXPECT_LT(ColourDistance(centre, {centre.r, centre.r, centre.r}), 4);  // grey
    // Along the diagonals the cross; between its arms, and in the corners, black.
    EXPECT_NEAR(picture.Mean(240, 170, 260, 190).g, centre.g, 6);
    for (const auto& [x, y] : {std::pair{470, 40}, {470, 680}, {30, 360}, {930, 360}, {5, 5}}) {
        EXPECT_LT(picture.Mean(x - 5, y - 5, x + 5, y + 5).g, 6) << x << "," << y;
    }
}

}  // namespace
}  // namespace sinks_test
