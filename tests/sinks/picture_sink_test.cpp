// The picture sink: decoding, the JPEG pictures it hands over (checked by
// decoding them again), the acquisition flags, the size limit with the
// substitute picture, and damaged input.

#include "sinks/image_sink_picture.h"

#include <gtest/gtest.h>

#include "resources/substitute_picture.h"
#include "tests/sinks/media.h"
#include "tests/sinks/sink_fixture.h"

namespace sinks_test {
namespace {

class PictureSinkTest : public SinkFixture {
protected:
    // Opens the sink on packets of the test picture.
    std::vector<AvPacketPtr> Open(const EncoderSetup& setup, int frameCount) {
        auto packets = EncodeTestPictures(setup, frameCount, &stream);
        EXPECT_EQ(sink.OpenStream(channel, stream.get(), nullptr, nullptr), 0);
        return packets;
    }

    std::vector<testing_support::DataCall> Pictures() { return host.Data(); }

    TestStream stream;
    CImageSink_Picture sink;
};

// The colour the picture shows when limited-range data is read as full range.
Rgb AsFullRange(const Rgb& c) {
    auto f = [](double v) { return 16 + v * 219 / 255; };
    return {f(c.r), f(c.g), f(c.b)};
}

void ExpectShowsTestPicture(const RgbPicture& picture, int width, int height, bool limitedRange) {
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    for (int q = 0; q < 4; ++q) {
        const Rgb expected = limitedRange ? AsFullRange(kQuadrantColours[q]) : kQuadrantColours[q];
        const Rgb seen = picture.QuadrantMean(q);
        EXPECT_LT(ColourDistance(seen, expected), 16.0)
            << "quadrant " << q << ": " << seen.r << "," << seen.g << "," << seen.b;
    }
}

struct FormatCase {
    const char* encoder;
    AVPixelFormat sourceFormat;
    AVPixelFormat jpegFormat;  // what the delivered JPEG holds
    bool converted;
    bool limitedRange;         // limited-range 4:2:0 goes to the encoder as it is
};

TEST_F(PictureSinkTest, DeliversJpegPicturesThatShowTheSourcePicture) {
    const FormatCase cases[] = {
        {"libx264", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, false, true},
        {"mpeg4", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, false, true},
        {"mjpeg", AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P, false, false},
        {"mjpeg", AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ422P, false, false},
        {"mjpeg", AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUVJ444P, false, false},
        // 4:2:2 limited range: the encoder cannot take it as 4:2:0 data.
        {"libx264", AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUVJ420P, true, false},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + av_get_pix_fmt_name(c.sourceFormat));
        host.Clear();
        traces.Clear();
        TestStream caseStream;
        auto packets = EncodeTestPictures({c.encoder, c.sourceFormat, 160, 120}, 5, &caseStream);
        ASSERT_EQ(packets.size(), 5u);
        CImageSink_Picture caseSink;
        ASSERT_EQ(caseSink.OpenStream(channel, caseStream.get(), nullptr, nullptr), 0);
        EXPECT_EQ(caseSink.IsConverting(), c.converted);
        caseSink.OnStartAcquisition();
        // The first packet of a sink never becomes a picture.
        EXPECT_EQ(caseSink.PushPacket(packets[0].get()), E_FAIL);
        for (std::size_t i = 1; i < packets.size(); ++i) {
            EXPECT_EQ(caseSink.PushPacket(packets[i].get()), 0);
        }

        const auto pictures = host.Data();
        ASSERT_EQ(pictures.size(), 4u);
        for (const auto& picture : pictures) {
            EXPECT_EQ(picture.packetId, ChannelId());
            EXPECT_EQ(picture.sampleCount, 1);
            EXPECT_EQ(picture.size, static_cast<std::int32_t>(picture.bytes.size()));
            EXPECT_EQ(JpegPixelFormat(picture.bytes), c.jpegFormat);
            ExpectShowsTestPicture(DecodeJpeg(picture.bytes), 160, 120, c.limitedRange);
        }
        EXPECT_EQ(traces.Matching("- Image size: ").size(), 4u);
        const SinkStatistics& s = caseSink.GetStatistics();
        EXPECT_EQ(s.received, 4);
        EXPECT_EQ(s.transmitted, 4);
        EXPECT_GT(s.largestItem, 0);
    }
}

TEST_F(PictureSinkTest, PictureSizeChangeWhileRunningGivesWholePicturesOfTheNewSize) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ422P, 160, 120}, 2);
    auto smaller = EncodeTestPictures({"mjpeg", AV_PIX_FMT_YUVJ422P, 96, 80}, 2, nullptr);
    auto larger = EncodeTestPictures({"mjpeg", AV_PIX_FMT_YUVJ420P, 320, 240}, 2, nullptr);
    sink.OnStartAcquisition();
    for (auto* list : {&packets, &smaller, &larger}) {
        for (auto& packet : *list) (void)sink.PushPacket(packet.get());
    }
    const auto pictures = Pictures();
    ASSERT_EQ(pictures.size(), 5u);
    ExpectShowsTestPicture(DecodeJpeg(pictures[0].bytes), 160, 120, false);
    ExpectShowsTestPicture(DecodeJpeg(pictures[1].bytes), 96, 80, false);
    ExpectShowsTestPicture(DecodeJpeg(pictures[2].bytes), 96, 80, false);
    ExpectShowsTestPicture(DecodeJpeg(pictures[3].bytes), 320, 240, false);
    EXPECT_EQ(JpegPixelFormat(pictures[3].bytes), AV_PIX_FMT_YUVJ420P);
    EXPECT_EQ(traces.Matching("Picture size changed").size(), 2u);
}

TEST_F(PictureSinkTest, PicturesBeforeStartAreDroppedAfterTheFirstIsSkipped) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 4);
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    EXPECT_TRUE(Pictures().empty());
    EXPECT_EQ(sink.GetStatistics().received, 3);
    EXPECT_EQ(sink.GetStatistics().droppedDuringStart, 3);
    EXPECT_EQ(sink.GetStatistics().transmitted, 0);
}

TEST_F(PictureSinkTest, PicturesAfterStopAreDroppedEvenWithoutStart) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 3);
    sink.OnStopAcquisition();
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    EXPECT_TRUE(Pictures().empty());
    EXPECT_EQ(sink.GetStatistics().received, 2);
    EXPECT_EQ(sink.GetStatistics().droppedAfterStop, 2);
    EXPECT_EQ(sink.GetStatistics().droppedDuringStart, 0);

    // A new start clears stopped again.
    sink.OnStartAcquisition();
    (void)sink.PushPacket(packets[0].get());
    EXPECT_EQ(Pictures().size(), 1u);
}

TEST_F(PictureSinkTest, PictureOfExactlyTheMaximumPassesOneByteMoreSendsTheSubstitute) {
    // Identical packets encode to identical JPEGs: learn their size first.
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 2);
    sink.OnStartAcquisition();
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    ASSERT_EQ(Pictures().size(), 1u);
    const std::int32_t jpegSize = Pictures()[0].size;
    host.Clear();
    traces.Clear();

    SetGrantedSize(jpegSize);
    sink.UpdateMaxDataSize();
    ASSERT_EQ(sink.GetMaxDataSize(), jpegSize);
    (void)sink.PushPacket(packets[1].get());
    ASSERT_EQ(Pictures().size(), 1u);
    EXPECT_EQ(Pictures()[0].size, jpegSize);

    SetGrantedSize(jpegSize - 1);
    sink.UpdateMaxDataSize();
    for (int i = 0; i < 3; ++i) (void)sink.PushPacket(packets[1].get());
    const auto pictures = Pictures();
    ASSERT_EQ(pictures.size(), 4u);
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].size, SubstitutePictureSize);
        EXPECT_EQ(pictures[i].bytes, std::vector<std::uint8_t>(
                                         SubstitutePicture, SubstitutePicture + SubstitutePictureSize));
    }
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].severity, 2);
    EXPECT_EQ(messages[0].text,
              "'Camera 1': Image dropped because it is to big. Reduce resolution or jpeg quality.");
    EXPECT_EQ(messages[0].timeStamp, pictures[1].timeStamp);
    EXPECT_EQ(traces.Matching("Image not passed to Orvalis").size(), 3u);
    EXPECT_EQ(traces.Matching("Image not passed to Orvalis")[0],
              "PacketId(" + std::to_string(ChannelId()) +
                  "): Image not passed to Orvalis - bad image size (must be > 0 and <= " +
                  std::to_string(jpegSize - 1) + ")");
    EXPECT_EQ(sink.GetStatistics().droppedTooBig, 3);
    EXPECT_EQ(sink.GetStatistics().transmitted, 2);

    // A new opening shows the message again.
    auto again = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 2);
    sink.UpdateMaxDataSize();
    sink.OnStartAcquisition();
    for (auto& packet : again) (void)sink.PushPacket(packet.get());
    EXPECT_EQ(host.Messages().size(), 2u);
}

TEST_F(PictureSinkTest, NullEmptyAndDamagedPacketsGiveNoPictureAndLeaveTheSinkWorking) {
    auto packets = Open({"libx264", AV_PIX_FMT_YUV420P, 64, 48}, 3);
    sink.OnStartAcquisition();
    EXPECT_EQ(sink.PushPacket(nullptr), E_FAIL);
    EXPECT_EQ(sink.GetStatistics().received, 0);

    (void)sink.PushPacket(packets[0].get());
    // A packet without data would end the decoder's input for good.
    const AvPacketPtr empty = sinks::MakePacket();
    EXPECT_EQ(sink.PushPacket(empty.get()), E_FAIL);
    std::vector<std::uint8_t> garbage(500);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37);
    const AvPacketPtr damaged = MakeDataPacket(garbage, AV_PKT_FLAG_KEY);
    (void)sink.PushPacket(damaged.get());
    EXPECT_TRUE(Pictures().empty());

    // The decoder still takes the stream's packets after these.
    EXPECT_EQ(sink.PushPacket(packets[1].get()), 0);
    EXPECT_EQ(sink.PushPacket(packets[2].get()), 0);
    EXPECT_EQ(Pictures().size(), 2u);
}

TEST_F(PictureSinkTest, StreamTimeStampsThatRepeatStillGivePictures) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 4);
    sink.OnStartAcquisition();
    for (auto& packet : packets) {
        packet->pts = packet->dts = 7;
        (void)sink.PushPacket(packet.get());
    }
    EXPECT_EQ(Pictures().size(), 3u);
}

TEST(PictureSinkEncoderInput, TakesFullRangePlanarAsItIsAndConvertsWhatItCannotTake) {
    using Input = CImageSink_Picture::EncoderInput;
    const std::pair<AVPixelFormat, Input> cases[] = {
        {AV_PIX_FMT_YUVJ420P, {AV_PIX_FMT_YUVJ420P, false}},
        {AV_PIX_FMT_YUVJ422P, {AV_PIX_FMT_YUVJ422P, false}},
        {AV_PIX_FMT_YUVJ444P, {AV_PIX_FMT_YUVJ444P, false}},
        {AV_PIX_FMT_YUV420P, {AV_PIX_FMT_YUVJ420P, false}},
        {AV_PIX_FMT_YUV422P, {AV_PIX_FMT_YUVJ420P, true}},
        {AV_PIX_FMT_YUV444P, {AV_PIX_FMT_YUVJ420P, true}},
        {AV_PIX_FMT_YUV420P10LE, {AV_PIX_FMT_YUVJ420P, true}},
        {AV_PIX_FMT_NV12, {AV_PIX_FMT_YUVJ420P, true}},
        {AV_PIX_FMT_GRAY8, {AV_PIX_FMT_YUVJ420P, true}},
    };
    for (const auto& [format, expected] : cases) {
        const Input input = CImageSink_Picture::ChooseEncoderInput(format);
        EXPECT_EQ(input.encoderFormat, expected.encoderFormat) << av_get_pix_fmt_name(format);
        EXPECT_EQ(input.convert, expected.convert) << av_get_pix_fmt_name(format);
    }
}

}  // namespace
}  // namespace sinks_test
