#include "driver/video_nodes.h"

#include <gtest/gtest.h>

#include <memory>

#include "resources/substitute_picture.h"
#include "tests/support/recording_host.h"

namespace {

TEST(PictureDataFormatTest, EstimateFollowsQualityAndStaysInBounds) {
    struct Case {
        std::uint8_t quality;
        std::int32_t width, height, minimum, maximum;
        std::int32_t expected;
    };
    const Case cases[] = {
        // 0.375 bytes per pixel plus one byte, between the bounds.
        {75, 1280, 720, 150000, 524288, 345601},
        {50, 640, 480, 150000, 524288, 150000},    // below the floor
        {100, 1920, 1080, 150000, 524288, 524288}, // about 2.49 million, cut
        {75, 1280, 720, 524288, 150000, 345601},   // bounds in the wrong order
        {0, 1000, 1000, 0, 100000000, 26667},      // f = 0.00888...
        {10, 1000, 1000, 0, 100000000, 60001},     // f = 0.02 at the joint
        {90, 1000, 1000, 0, 100000000, 510000},    // f = 0.17, just under
        {255, 100, 100, 0, 100000000, 118951},     // above 100: the last line goes on
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CVideoChannelBase::EstimatePictureSize(c.quality, c.width, c.height, c.minimum,
                                                         c.maximum),
                  c.expected)
            << "quality " << int(c.quality) << " " << c.width << "x" << c.height;
    }
}

TEST(PictureDataFormatTest, AnnouncesTheSubstitutePictureAsDefault) {
    CVideoChannelBase channel;
    channel.jpegQuality = 75;
    EXPECT_EQ(channel.SetPictureDataFormat(1280, 720, 150000, 524288), S_OK);
    EXPECT_EQ(channel.maxImageSize, 345601);
    const DataFormat& format = channel.GetDataFormat();
    EXPECT_EQ(format.dataType, DT_PICTURE_DYNAMIC);
    ASSERT_EQ(format.defaultData.size(), static_cast<std::size_t>(SubstitutePictureSize));
    EXPECT_EQ(format.defaultData[0], 0xFF);
    EXPECT_EQ(format.defaultData[1], 0xD8);
}

TEST(PictureDataFormatTest, HostGrantingLessFailsAndKeepsTheGrant) {
    testing_support::TraceRecorder traces;
    CVideoChannelBase channel;
    channel.SetName("Front");
    channel.SetDataSizeLimit(200000);
    channel.jpegQuality = 75;
    EXPECT_EQ(channel.SetPictureDataFormat(1280, 720, 150000, 524288), E_FAIL);
    EXPECT_EQ(channel.maxImageSize, 200000);
    const auto lines = traces.Matching("Maximum image size changed by Orvalis");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Front: PacketId("), std::string::npos);
    EXPECT_NE(lines[0].find("Requested 345601 -> reduced 200000"), std::string::npos);
}

}  // namespace

namespace {

// The quality written by SetJpegQuality is the 8-bit parameter the channel
// reads back: a channel that reads its parameters gets the value, and the
// picture format estimated from it follows.
TEST(ChannelParameterTest, JpegQualityIsWrittenAsThe8BitParameterItIsReadAs) {
    CVideoChannelBase channel;
    EXPECT_EQ(channel.SetJpegQuality(200), S_OK);
    EXPECT_EQ(channel.jpegQuality, 200);
    VARIANT stored(VT_UI1);
    ASSERT_EQ(channel.ReadParameter("jpegQuality", &stored), S_OK);
    EXPECT_EQ(stored.bVal, 200);

    channel.jpegQuality = 50;
    EXPECT_EQ(channel.ReadParameterList(), S_OK);
    EXPECT_EQ(channel.jpegQuality, 200);
    (void)channel.SetJpegQuality(75);
    (void)channel.ReadParameterList();
    EXPECT_EQ(channel.SetPictureDataFormat(1280, 720, 150000, 524288), S_OK);
    EXPECT_EQ(channel.maxImageSize, 345601);
}

}  // namespace
