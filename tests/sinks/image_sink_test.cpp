// The common part of the sinks: opening the decoder, the opened line, the
// statistics lines and the start offset.

#include "sinks/image_sink.h"

#include <gtest/gtest.h>

#include "sinks/image_sink_motion.h"
#include "sinks/image_sink_picture.h"
#include "tests/sinks/media.h"
#include "tests/sinks/sink_fixture.h"

namespace sinks_test {
namespace {

using ImageSinkTest = SinkFixture;

// An encoder to make the stream with, and the name that the opened line must show for it. A codec
// without a name of its own, here png, is traced as "other".
struct OpenCase {
    const char* encoder;
    AVPixelFormat format;
    const char* encodingName;
};

TEST_F(ImageSinkTest, OpenStreamTracesTheOpenedLineAndReadsTheChannel) {
    const OpenCase cases[] = {
        {"libx264", AV_PIX_FMT_YUV420P, "h264"},
        {"mpeg4", AV_PIX_FMT_YUV420P, "MPEG4"},
        {"mjpeg", AV_PIX_FMT_YUVJ420P, "MJPEG"},
        {"png", AV_PIX_FMT_RGB24, "other"},
    };
    // Deliberately not the stream's 25 Hz, so that the checks can tell the channel's rate from the
    // one in the opened line.
    channel->SetSampleRate(12.5, 1);
    SetGrantedSize(300000);
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.encoder);
        traces.Clear();
        TestStream stream;
        EncodeTestPictures({c.encoder, c.format, 160, 120}, 1, &stream);
        CImageSink_Picture sink;
        // Before a channel is opened the sink answers with its estimate of 8 MiB, 8 * 1024 * 1024.
        // Opening replaces it with the size that the host granted, 300000 here.
        EXPECT_EQ(sink.GetMaxDataSize(), 8388608);
        ASSERT_EQ(sink.OpenStream(channel, stream.get(), nullptr, nullptr), 0);
        EXPECT_TRUE(sink.IsDecoderOpen());
        EXPECT_EQ(sink.GetWidth(), 160);
        EXPECT_EQ(sink.GetHeight(), 120);
        EXPECT_EQ(sink.GetChannelSampleRate(), 12.5);
        EXPECT_EQ(sink.GetMaxDataSize(), 300000);
        const std::string expected =
            "Camera 1: PacketId(" + std::to_string(ChannelId()) +
            ") - Video stream opened: width   160, height   120, encoding " + c.encodingName +
            ", frame rate 25.000000 Hz";
        // Comparing with a list of one also proves that the line is traced once only. The spaces
        // before the width and the height are part of the text.
        EXPECT_EQ(traces.Matching("Video stream opened"), std::vector<std::string>{expected});
        EXPECT_EQ(traces.Lines().at(0).source, "Video");
    }
}

TEST_F(ImageSinkTest, StreamWithoutDecoderFailsSilentlyAndKeepsWhatItRead) {
    SetGrantedSize(200000);
    TestStream stream;
    // No decoder exists for this id, so opening fails after the channel, its granted size and the
    // picture size have been taken over.
    stream.parameters()->codec_id = AV_CODEC_ID_NONE;
    stream.parameters()->width = 320;
    stream.parameters()->height = 240;
    CImageSink_Picture sink;
    EXPECT_EQ(sink.OpenStream(channel, stream.get(), nullptr, nullptr), E_FAIL);
    EXPECT_TRUE(traces.Matching("Video stream opened").empty());
    EXPECT_FALSE(sink.IsDecoderOpen());
    EXPECT_EQ(sink.GetChannel(), channel);
    EXPECT_EQ(sink.GetMaxDataSize(), 200000);
    EXPECT_EQ(sink.GetWidth(), 320);
    // Without a decoder the picture sink refuses every packet.
    sink.OnStartAcquisition();
    const AvPacketPtr packet = MakeDataPacket({1, 2, 3}, AV_PKT_FLAG_KEY);
    EXPECT_EQ(sink.PushPacket(packet.get()), E_FAIL);
    // The packet is refused before it is counted, so the statistics do not show it.
    EXPECT_EQ(sink.GetStatistics().received, 0);
}

TEST_F(ImageSinkTest, FrameRateWithDenominatorZeroIsTracedAsZero) {
    TestStream stream;
    EncodeTestPictures({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 1, &stream);
    // A denominator of zero would make the rate a division by zero. The stream must still open,
    // with the rate traced as 0.
    stream.get()->r_frame_rate = AVRational{30, 0};
    CImageSink_Picture sink;
    ASSERT_EQ(sink.OpenStream(channel, stream.get(), nullptr, nullptr), 0);
    const auto lines = traces.Matching("Video stream opened");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("frame rate 0.000000 Hz"), std::string::npos) << lines[0];
}

// Drops level and source, so that whole blocks of lines can be compared with plain strings.
std::vector<std::string> Texts(const std::vector<testing_support::TraceLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.text);
    return out;
}

TEST_F(ImageSinkTest, StatisticsLinesWithoutDropsThenZeroedOnSecondCall) {
    TestStream stream;
    auto packets = EncodeTestPictures({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 3, &stream);
    CImageSink_Picture sink;
    ASSERT_EQ(sink.OpenStream(channel, stream.get(), nullptr, nullptr), 0);
    sink.OnStartAcquisition();
    // The results are ignored on purpose: the counters in the traced lines are what is tested.
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    // Must be read before the lines are traced, because tracing sets the counters back to zero.
    const std::int32_t largest = sink.GetStatistics().largestItem;
    ASSERT_GT(largest, 0);
    traces.Clear();
    sink.TraceStatistics();
    EXPECT_EQ(Texts(traces.Lines()),
              (std::vector<std::string>{
                  "'Camera 1' received 2 - transmitted 2 - dropped total 0",
                  "'Camera 1' packet flags: key frame 0 - null 0 - corrupt 0 - other 0 - skipped 0",
                  "'Camera 1' max data size of received images: " + std::to_string(largest) +
                      " (estimated max before measures start: 8388608)",
              }));
    traces.Clear();
    // Traces the same three lines again, now with every counter at 0. The estimate of 8388608 is
    // not a counter and stays.
    EXPECT_EQ(sink.FinishAndTrace(), 0);
    EXPECT_EQ(Texts(traces.Lines()),
              (std::vector<std::string>{
                  "'Camera 1' received 0 - transmitted 0 - dropped total 0",
                  "'Camera 1' packet flags: key frame 0 - null 0 - corrupt 0 - other 0 - skipped 0",
                  "'Camera 1' max data size of received images: 0 (estimated max before "
                  "measures start: 8388608)",
              }));
}

TEST_F(ImageSinkTest, StatisticsLinesWithDropsAndGopThenWithoutChannel) {
    ManualClock clock;
    host.ExpectMotion(ChannelId());
    CImageSink_Motion sink;
    std::unique_ptr<MotionFormatBlock> block;
    std::int32_t blockSize = 0;
    TestStream stream;
    EncodeTestPictures({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 1, &stream);
    // The motion sink also gets places for its format block and the block's size, where the tests
    // of the picture sink pass null.
    ASSERT_EQ(sink.OpenStream(channel, stream.get(), &block, &blockSize), 0);
    sink.OnPrepareAcquisition();
    sink.OnStartAcquisition();
    // Has no key frame flag and comes before any key frame, so it counts as received and as
    // dropped during start. The sizes 10 and 20 differ so that the largest item can be told apart.
    const AvPacketPtr other = MakeDataPacket(std::vector<std::uint8_t>(10, 1), 0);
    const AvPacketPtr key = MakeDataPacket(std::vector<std::uint8_t>(20, 2), AV_PKT_FLAG_KEY);
    (void)sink.PushPacket(other.get());  // dropped during start
    (void)sink.PushPacket(key.get());
    (void)sink.PushPacket(nullptr);      // skipped
    traces.Clear();
    // Finishing traces the statistics itself, so no call to TraceStatistics is needed here.
    EXPECT_EQ(sink.OnFinishAcquisition(true), 0);
    const auto lines = traces.Matching("'Camera 1'");
    // Two packets were received, one transmitted and one dropped. The null packet is not among the
    // received ones and appears only as null 1 and skipped 1. The line with the reasons for drops
    // is present because something was dropped. The group of pictures holds a single 20-byte key
    // frame but measures 28, so it counts 8 bytes more than the packet's data.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "'Camera 1' received 2 - transmitted 1 - dropped total 1",
                         "'Camera 1' dropped: too big (> 8388608 Byte) 0 - during start 1 - "
                         "after stop 0",
                         "'Camera 1' packet flags: key frame 1 - null 1 - corrupt 0 - other 0 - "
                         "skipped 1",
                         "'Camera 1' max data size of received images: 20 (estimated max before "
                         "measures start: 8388608)",
                         "'Camera 1' max size of group of pictures: 28 (estimated max before "
                         "measures start: 8388608)",
                     }));

    // Without a channel the name between the quotes is empty.
    sink.ReleaseStream();
    traces.Clear();
    sink.TraceStatistics();
    const auto released = traces.Lines();
    // Three lines instead of five: with nothing dropped and no group of pictures measured, those
    // two lines are left out.
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[0].text, "'' received 0 - transmitted 0 - dropped total 0");
}


}  // namespace
}  // namespace sinks_test
