// How the sinks stamp pictures: with their packet's arrival ("timeStamps" 0)
// or with the time the camera took them (1), on streams whose arrivals
// scatter around the camera's exact spacing.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "driver/driver_state.h"
#include "sinks/image_sink_motion.h"
#include "sinks/image_sink_picture.h"
#include "tests/sinks/media.h"
#include "tests/sinks/sink_fixture.h"

namespace sinks_test {
namespace {

constexpr std::int64_t kMs = 10'000;
constexpr std::int64_t kFirstCapture = 50'000'000;
// Transport delay of each frame beyond the least: the camera's spacing is exact.
constexpr std::int64_t kExtraDelayMs[] = {0, 30, 10, 25, 5, 35, 0, 20, 15, 40, 1, 12};
constexpr int kFrames = 12;

std::int64_t Capture(int k) { return kFirstCapture + k * 40 * kMs; }
std::int64_t Arrival(int k) { return Capture(k) + 3 * kMs + kExtraDelayMs[k] * kMs; }

struct ModeCase {
    StampMode mode;
    // The stamp expected for frame k when the sink saw frames from `first` on.
    std::int64_t (*expected)(int k, int first);
};

const ModeCase kModes[] = {
    {StampMode::kArrival, [](int k, int) { return Arrival(k); }},
    // The capture time plus the smallest transport delay seen so far: once
    // the frame with the least delay came, a constant (3 ms).
    {StampMode::kCapture,
     [](int k, int first) {
         std::int64_t least = kExtraDelayMs[first];
         for (int j = first; j <= k; ++j) least = std::min(least, kExtraDelayMs[j]);
         return Capture(k) + (3 + least) * kMs;
     }},
};

class PictureStampTest : public SinkFixture, public ::testing::WithParamInterface<ModeCase> {};

// Decoded through H.264: the arrival travels through the decoder with its frame.
TEST_P(PictureStampTest, PicturesCarryTheirPacketsStamp) {
    TestStream stream;
    auto packets = EncodeTestPictures({"libx264", AV_PIX_FMT_YUV420P, 64, 48}, kFrames, &stream);
    stream.get()->time_base = AVRational{1, 25};
    CImageSink_Picture sink;
    sink.SetStampMode(GetParam().mode);
    ASSERT_EQ(sink.OpenStream(channel, stream.get(), nullptr, nullptr), 0);
    EXPECT_EQ(sink.GetStampModel() != nullptr, GetParam().mode == StampMode::kCapture);
    sink.OnStartAcquisition();
    for (int k = 0; k < kFrames; ++k) {
        ASSERT_EQ(packets[k]->pts, k);
        sink.SetPacketArrival(Arrival(k));
        (void)sink.PushPacket(packets[k].get());
    }
    const auto pictures = host.Data();
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames - 1));  // the first never is one
    for (int k = 1; k < kFrames; ++k) {
        EXPECT_EQ(pictures[k - 1].timeStamp, GetParam().expected(k, 1)) << "frame " << k;
    }
    sink.TraceStatistics();
    // The model's summary closes the statistics in capture-time mode only.
    const auto summary = traces.Matching("time stamps: capture time, source stream clock");
    EXPECT_EQ(summary.size(), GetParam().mode == StampMode::kCapture ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PictureStampTest, ::testing::ValuesIn(kModes));

class MotionStampTest : public SinkFixture, public ::testing::WithParamInterface<ModeCase> {};

// A group of pictures takes its key frame's stamp, less the start offset.
TEST_P(MotionStampTest, GroupsCarryTheirKeyFramesStamp) {
    host.ExpectMotion(ChannelId());
    constexpr std::int64_t kStartOffset = 7 * kMs;
    TestStream stream;
    EncodeTestPictures({"libx264", AV_PIX_FMT_YUV420P, 64, 48}, 1, &stream);
    CImageSink_Motion sink;
    std::unique_ptr<MotionFormatBlock> block;
    std::int32_t blockSize = 0;
    sink.SetStampMode(GetParam().mode);
    ASSERT_EQ(sink.OpenStream(channel, stream.get(), &block, &blockSize), 0);
    sink.UpdateMaxDataSize();
    sink.SetStartOffset(kStartOffset);
    ASSERT_EQ(sink.OnPrepareAcquisition(), 0);
    sink.OnStartAcquisition();
    const std::vector<std::uint8_t> bytes(100, 1);
    for (int k = 0; k < kFrames; ++k) {
        AvPacketPtr packet = MakeDataPacket(bytes, k % 4 == 0 ? AV_PKT_FLAG_KEY : 0);
        packet->pts = packet->dts = k * 3600;  // 90 kHz
        sink.SetPacketArrival(Arrival(k));
        ASSERT_EQ(sink.PushPacket(packet.get()), 0);
    }
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    const auto groups = host.Data();
    ASSERT_EQ(groups.size(), 3u);
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(groups[g].timeStamp, GetParam().expected(g * 4, 0) - kStartOffset) << "group " << g;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MotionStampTest, ::testing::ValuesIn(kModes));

// The host clock's reading of a host time as the sender's wall clock, in
// microseconds since 1970, as an RTSP sender report gives it.
std::int64_t SenderWallClock(std::int64_t hostTicks) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t wallNowTicks = static_cast<std::int64_t>(wall.tv_sec) * 10'000'000 + wall.tv_nsec / 100;
    return (hostTicks + wallNowTicks - driver::TimeStampNow()) / 10;
}

// A stream opened again after a loss starts its stream time anew and has no
// sender report yet: the old stream's sender clock must not stamp it.
class MotionRestartStampTest : public SinkFixture {};

TEST_F(MotionRestartStampTest, ANewStreamIsNotStampedByTheOldStreamsSenderClock) {
    host.ExpectMotion(ChannelId());
    TestStream stream;
    EncodeTestPictures({"libx264", AV_PIX_FMT_YUV420P, 64, 48}, 1, &stream);
    CImageSink_Motion sink;
    std::unique_ptr<MotionFormatBlock> block;
    std::int32_t blockSize = 0;
    sink.SetStampMode(StampMode::kCapture);
    ASSERT_EQ(sink.OpenStream(channel, stream.get(), &block, &blockSize), 0);
    sink.UpdateMaxDataSize();
    ASSERT_EQ(sink.OnPrepareAcquisition(), 0);
    sink.OnStartAcquisition();
    const std::int64_t base = driver::TimeStampNow() + 1000 * kMs;
    auto capture = [&](int k) { return base + k * 40 * kMs; };
    const std::vector<std::uint8_t> bytes(100, 1);
    auto push = [&](int k, std::int64_t pts, bool report) {
        AvPacketPtr packet = MakeDataPacket(bytes, AV_PKT_FLAG_KEY);
        packet->pts = packet->dts = pts;
        if (report) {
            auto* prft = reinterpret_cast<AVProducerReferenceTime*>(
                av_packet_new_side_data(packet.get(), AV_PKT_DATA_PRFT, sizeof(AVProducerReferenceTime)));
            ASSERT_NE(prft, nullptr);
            prft->wallclock = SenderWallClock(capture(k));
        }
        sink.SetPacketArrival(capture(k) + 5 * kMs);
        ASSERT_EQ(sink.PushPacket(packet.get()), 0);
    };
    // The first stream: 40 frames 10 s into its stream time, each with the sender's report.
    for (int k = 0; k < 40; ++k) push(k, 900'000 + k * 3600, true);
    sink.OnStreamRestart();
    // The new stream starts its stream time at 0, without a report so far.
    for (int k = 40; k < 60; ++k) push(k, (k - 40) * 3600, false);
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    const auto groups = host.Data();
    ASSERT_EQ(groups.size(), 60u);
    for (int k = 41; k < 60; ++k) {
        // Within the transport delay of the capture, not 10 s off.
        EXPECT_NEAR(static_cast<double>(groups[k].timeStamp - capture(k)), 5.0 * kMs, 10.0 * kMs) << "frame " << k;
    }
    // Nor is it weighed against the new stream and refused (a trace that
    // would blame a sender clock the new stream never gave).
    EXPECT_TRUE(traces.Matching("sender clock behind arrival").empty()) << traces.Matching("sender clock behind arrival").front();
}

}  // namespace
}  // namespace sinks_test
