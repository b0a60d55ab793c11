// The live view in one process: the hub fed as the driver's callbacks would
// feed it, and its server asked over loopback by a small HTTP client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "host/live_address.h"
#include "host/live_hub.h"
#include "host/live_keyframes.h"
#include "host/live_server.h"
#include "tests/host/live_client.h"
#include "tests/support/jpeg_check.h"
#include "tests/support/recording_host.h"
#include "video_acquisition/driver.h"

namespace {

using live_test::Get;
using live_test::Head;
using live_test::HttpClient;
using live_test::Ms;
using live_test::Part;
using nlohmann::json;
using ::testing::HasSubstr;

// Ticks of 100 ns: 10,000 of them make a millisecond.
constexpr std::int64_t kTicksPerMs = 10'000;
// These ids also stand as plain numbers in the trace lines ("PacketId(3)") and paths ("/stream/3")
// below, so a change here must be made there too.
constexpr std::int32_t kPictures = 3;
constexpr std::int32_t kGroups = 6;
constexpr std::int32_t kGone = 9;

vacq::LiveChannelSetup ChannelSetup(std::int32_t id, const std::string& name, bool motion, bool available = true) {
    vacq::LiveChannelSetup setup;
    setup.info.packetId = id;
    setup.info.name = name;
    setup.info.dataType = motion ? VACQ_DATA_TYPE_MOTION : VACQ_DATA_TYPE_PICTURE;
    setup.info.available = available;
    setup.info.sampleRate = 25.0;
    setup.info.codecId = MCI_MJPEG;
    // The first word names the system: "Pictures video" gives the system "Pictures" and the
    // connector "Pictures stream", the names that the trace lines in the tests begin with.
    setup.systemName = name.substr(0, name.find(' '));
    setup.connectorNames = {setup.systemName + " stream"};
    setup.captureStamps = true;
    if (!available) setup.cause = "System is not available";
    return setup;
}

// The order matters: the hub's Latest and LatestSequence take a position in this list, not an id,
// so 0 means kPictures in the fixtures that use it.
std::vector<vacq::LiveChannelSetup> ThreeChannels() {
    return {ChannelSetup(kPictures, "Pictures video", false), ChannelSetup(kGroups, "Groups video", true),
            ChannelSetup(kGone, "Gone video", false, false)};
}

// A picture whose bytes tell it apart from every other.
std::vector<std::uint8_t> Picture(int number, std::size_t size = 2000) {
    std::vector<std::uint8_t> bytes(size);
    // The sum wraps at 256. As 31 is odd, two numbers less than 256 apart give different bytes at
    // each place after the third.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(number * 31 + i);
    // The first three bytes are those a JPEG starts with; the rest is no real image, so these
    // pictures can be compared but not decoded. size must be at least 3.
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    bytes[2] = 0xFF;
    return bytes;
}

void OfferPicture(vacq::LiveHub& hub, std::int32_t id, const std::vector<std::uint8_t>& bytes, std::int64_t stamp) {
    const auto size = static_cast<std::int32_t>(bytes.size());
    hub.Offer(id, &stamp, &size, bytes.data());
}

// Builds a group whose first frame is keyFrame and whose other frames share one filler of 100
// bytes. The entries and the filler are locals, so their memory is gone once this returns.
void OfferGroup(vacq::LiveHub& hub, std::int32_t id, const std::vector<std::uint8_t>& keyFrame, int frames,
                std::int64_t stamp) {
    std::vector<GopFrameEntry> entries(static_cast<std::size_t>(frames));
    const std::vector<std::uint8_t> other(100, 7);
    // The size counts 4 bytes for the group and 4 more with the bytes of each frame. Ten frames
    // with a key frame of 500 bytes make 4 + 504 + 9 * 104 = 1444.
    std::int32_t size = 4;
    for (int i = 0; i < frames; ++i) {
        const auto& bytes = i == 0 ? keyFrame : other;
        entries[static_cast<std::size_t>(i)] = {static_cast<std::int32_t>(bytes.size()), bytes.data()};
        size += 4 + static_cast<std::int32_t>(bytes.size());
    }
    GopDescriptor gop{frames, entries.data()};
    hub.Offer(id, &stamp, &size, &gop);
}

// Finds a channel by its id, whatever its position; an id that is not there gives a null value.
json Channel(const json& figures, std::int32_t id) {
    for (const json& channel : figures["channels"]) {
        if (channel["id"] == id) return channel;
    }
    return json();
}

template <class Condition>
bool WaitFor(Condition condition, Ms timeout) {
    // The condition is tried before the deadline is looked at, so it runs at least once, and a
    // result that comes during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(5));
    }
    return true;
}

// ---------------------------------------------------------------------------
// The hub: what it keeps and what it makes of the driver's words.

class LiveHubTest : public ::testing::Test {
protected:
    // Tests move the time with Advance instead of sleeping. Declared before hub_, the clock is
    // there before the hub and outlives it.
    testing_support::ManualClock clock_;
    // No test of this fixture calls Start, so what they check has to come from the calls
    // themselves.
    vacq::LiveHub hub_{ThreeChannels()};
    // Carries on from one Deliver to the next, so the stamps keep rising within a test. The first
    // picture gets 5,000,000 + 400,000 = 5,400,000.
    std::int64_t stamp_ = 5'000'000;

    // count pictures 40 ms apart, the clock moving with them.
    void Deliver(int count, std::int32_t id = kPictures) {
        for (int i = 0; i < count; ++i) {
            stamp_ += 40 * kTicksPerMs;
            // Clock and stamp move by the same step, so arrival times and capture times agree.
            clock_.Advance(40 * kTicksPerMs);
            OfferPicture(hub_, id, Picture(i), stamp_);
        }
    }
    // Asks the hub anew at the clock's present time, so a test sees the effect of Advance without
    // another hand-off.
    json Figures() { return json::parse(hub_.FiguresJson(clock_.Now())); }
    json Figure(std::int32_t id = kPictures) { return Channel(Figures(), id); }
};

// Without a viewer the pictures are counted as delivered but not kept, and they use up no sequence
// number: the first one kept is number 1, although three came before it.
TEST_F(LiveHubTest, PicturesAreKeptOnlyWhileSomeoneWatchesAndThenAsHandedOn) {
    hub_.SetPhase(vacq::LivePhase::Acquiring);
    Deliver(3);
    EXPECT_EQ(hub_.Latest(0), nullptr);
    EXPECT_EQ(hub_.LatestSequence(0), 0u);
    EXPECT_EQ(Figure()["delivered"], 3);

    hub_.AddViewer();
    const std::vector<std::uint8_t> bytes = Picture(42);
    OfferPicture(hub_, kPictures, bytes, stamp_ + 1);
    const auto latest = hub_.Latest(0);
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->jpeg, bytes);
    EXPECT_EQ(latest->timeStamp, stamp_ + 1);
    EXPECT_EQ(latest->sequence, 1u);
    // Unreadable hand-offs and other channels' ids leave it alone.
    hub_.Offer(kPictures, nullptr, nullptr, nullptr);
    // No channel has the id 77, so this one is not counted either; the one unreadable hand-off
    // below is the call with null pointers for kPictures.
    hub_.Offer(77, &stamp_, nullptr, bytes.data());
    EXPECT_EQ(hub_.LatestSequence(0), 1u);
    EXPECT_EQ(Figure()["unreadable"], 1);
    hub_.RemoveViewer();
}

TEST_F(LiveHubTest, RateAndIntervalsComeFromTheStamps) {
    hub_.SetPhase(vacq::LivePhase::Acquiring);
    // 50 pictures have 49 gaps between them. At 25 pictures a second the nominal gap is 1000 / 25
    // = 40 ms, just what Deliver leaves.
    Deliver(50);
    const json figure = Figure();
    EXPECT_EQ(figure["state"], "delivering");
    EXPECT_DOUBLE_EQ(figure["rate"].get<double>(), 25.0);
    EXPECT_EQ(figure["nominalMs"], 40.0);
    ASSERT_EQ(figure["intervals"].size(), 49u);
    // An interval is a pair: its age first, then its length in milliseconds.
    for (const json& interval : figure["intervals"]) EXPECT_EQ(interval[1], 40.0);
    EXPECT_EQ(figure["intervals"].back()[0], 0.0);  // the latest arrived now
    // The plot keeps the last 10 s only.
    clock_.Advance(9000 * kTicksPerMs);
    // The first interval ended 48 * 40 = 1920 ms before the last picture, so it is now 10.92 s old
    // and has left the plot, while the newest is 9 s old and stays.
    EXPECT_LT(Figure()["intervals"].size(), 49u);
}

// One long story on one hub: each step starts from the state the one before it left, so the steps
// cannot be reordered. An outage is counted when the channel is lost and lasts until it delivers
// again.
TEST_F(LiveHubTest, CameraStateFollowsTheHandOffsTheTraceAndTheSilence) {
    hub_.SetPhase(vacq::LivePhase::Acquiring);
    EXPECT_EQ(Figure()["state"], "opening");
    EXPECT_EQ(Figure(kGone)["state"], "not available");
    EXPECT_EQ(Figure(kGone)["cause"], "System is not available");
    Deliver(5);
    EXPECT_EQ(Figure()["state"], "delivering");

    // The driver loses the stream, opens it again, the pictures come back.
    hub_.OnDriverTrace("Pictures stream: Video stream lost (End of file); opening it again");
    EXPECT_EQ(Figure()["state"], "lost");
    // The cause is the driver's text between the connector's name and "; opening it again".
    EXPECT_EQ(Figure()["cause"], "Video stream lost (End of file)");
    EXPECT_EQ(Figure()["outages"], 1);
    hub_.OnDriverTrace("Pictures stream: Video stream open again after 2 attempt(s)");
    // An open stream is not yet a delivering one: that takes a picture.
    EXPECT_EQ(Figure()["state"], "opening");
    // Opened, and lost again before a picture came: the same outage.
    hub_.OnDriverTrace("Pictures stream: No video packet for 3000 ms although the stream is open; opening it again");
    EXPECT_EQ(Figure()["state"], "lost");
    EXPECT_EQ(Figure()["outages"], 1);
    hub_.OnDriverTrace("Pictures stream: Video stream open again after 1 attempt(s)");
    // One picture is enough here, because the stream was reported open and the state is "opening".
    // From "lost", further down, it takes two.
    Deliver(1);
    EXPECT_EQ(Figure()["state"], "delivering");
    EXPECT_EQ(Figure()["cause"], "");

    // Nothing for longer than the bound: lost by the host's own look, once.
    clock_.Advance(vacq::LiveHub::kSilenceMs * kTicksPerMs + 500 * kTicksPerMs);
    json figure = Figure();
    EXPECT_EQ(figure["state"], "lost");
    // The clock went 500 ms past kSilenceMs, so the text with 2.5 s fits a bound of 2000 ms and
    // has to change with it.
    EXPECT_EQ(figure["cause"], "no picture for 2.5 s");
    EXPECT_EQ(figure["outages"], 2);
    // The driver's first reason replaces the host's, without a second outage.
    hub_.OnDriverTrace("Pictures stream: No video packet for 3000 ms although the stream is open; opening it again");
    // This second reason must not replace the first: a later message about the same outage would
    // hide what started it.
    hub_.OnDriverTrace("Pictures stream: Video stream lost (Immediate exit requested); opening it again");
    figure = Figure();
    EXPECT_EQ(figure["cause"], "No video packet for 3000 ms although the stream is open");
    EXPECT_EQ(figure["outages"], 2);
    EXPECT_EQ(figure["rate"], 0.0);
    // The picture a decoder held back comes late, alone: still lost. The
    // camera delivers again with a second one.
    Deliver(1);
    EXPECT_EQ(Figure()["state"], "lost");
    Deliver(1);
    EXPECT_EQ(Figure()["state"], "delivering");
    // Coming back adds nothing to the count; the late picture did not split the outage in two.
    EXPECT_EQ(Figure()["outages"], 2);
}

TEST_F(LiveHubTest, TraceLinesFillTheFiguresOfTheirChannelOnly) {
    hub_.SetPhase(vacq::LivePhase::Acquiring);
    struct Case {
        const char* line;
        std::int32_t id;
        const char* key;
        json expected;
    };
    // The lines go to one hub in this order and the counts add up. For kPictures, 2 repeated
    // pictures and 1 refused make 3 dropped; for kGroups, a group cut from 25 to 20 frames makes
    // 5, and one refused group 6. The lines that look alike come after these, so they are checked
    // against values already set. Among them are names that merely begin like a real one, such as
    // 'Pictures video2'.
    const Case cases[] = {
        {"'Pictures video' stamps re-anchored at frame 12: stream time went back by 40.0 ms", kPictures, "reanchor",
         "frame 12: stream time went back by 40.0 ms"},
        {"'Pictures video' stamps from the sender clock from frame 30", kPictures, "stamps",
         "capture time (sender clock)"},
        {"'Groups video' stamps from the stream clock from frame 8: no sender report", kGroups, "stamps",
         "capture time (stream clock)"},
        {"'Pictures video' damaged pictures 4 - repeated pictures dropped 2", kPictures, "damaged", 4},
        {"PacketId(3): Image not passed to Orvalis - bad image size (must be > 0 and <= 100)", kPictures,
         "dropped", 3},  // 2 repeats, then this one
        {"PacketId(6): Limited frame count in GOP due to maximum allowed data size GOP in Orvalis - original 25 "
         "(size 9000) ->  20 (size 7000) - GOP size must be <= 7000)", kGroups, "dropped", 5},
        {"PacketId(6): GOP not passed to Orvalis - bad GOP size 9000 (must be > 0 and <= 100)", kGroups, "dropped", 6},
        // Lines that only look alike change nothing.
        {"PacketId(3): timestamp index @ current 1 @ 2 size 3 structure 'I'", kPictures, "dropped", 3},
        {"'Pictures video2' damaged pictures 9 - repeated pictures dropped 9", kPictures, "damaged", 4},
        {"Pictures stream 2: Video stream lost (End of file); opening it again", kPictures, "state", "opening"},
        {"'Gone video' PacketId(9): the stream has ended: gone", kGone, "state", "not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        hub_.OnDriverTrace(c.line);
        // Checked after each line, so that a failure points to the line that caused it.
        EXPECT_EQ(Figure(c.id)[c.key], c.expected);
    }
    // No line about damaged pictures was given for this channel, so the figure is null, not 0.
    EXPECT_EQ(Figure(kGroups)["damaged"], nullptr) << "said at the end only";
    // The clock has not moved since the line about the new anchor, so its age is exactly 0.
    EXPECT_EQ(Figure()["reanchorAgoS"], 0.0);
}

TEST_F(LiveHubTest, AStreamThatEndsMarksItsLocalCameraLost) {
    hub_.SetPhase(vacq::LivePhase::Acquiring);
    Deliver(2);
    // This line starts with the channel's own name, not the connector's, and the cause is what
    // follows the packet id. The channel was delivering before, unlike kGone in the table above,
    // which keeps its state on such a line.
    hub_.OnDriverTrace("'Pictures video' PacketId(3): the stream has ended: the device is gone");
    EXPECT_EQ(Figure()["state"], "lost");
    EXPECT_EQ(Figure()["cause"], "the stream has ended: the device is gone");
}

TEST_F(LiveHubTest, MessagesAndTheStatusLineAreShownTheLatestFirstKept) {
    // Ten messages are more than the hub keeps, so the oldest have to go, and the newest stands at
    // the end of the list.
    for (int i = 0; i < 10; ++i) hub_.OnMessage(clock_.Now(), MS_WARNING, "message " + std::to_string(i));
    hub_.OnStatusText("Initializing 'Pictures stream'");
    const json figures = Figures();
    ASSERT_EQ(figures["messages"].size(), vacq::LiveHub::kMaxMessages);
    EXPECT_EQ(figures["messages"].back()["text"], "message 9");
    EXPECT_EQ(figures["messages"].back()["severity"], "warning");
    EXPECT_EQ(figures["status"], "Initializing 'Pictures stream'");
}

// ---------------------------------------------------------------------------
// Key frames: decoded and encoded once per group, the picture the right way up.

// A frame in four colours (red, green, blue, white quadrants) in codec,
// encoded alone: its first packet, a key frame.
std::vector<std::uint8_t> EncodedKeyFrame(AVCodecID codecId, const char* encoderName, int width, int height) {
    // A name picks one particular encoder; otherwise the library's default for codecId is taken.
    // codecId still decides the pixel format below, so the two must agree.
    const AVCodec* codec = encoderName != nullptr ? avcodec_find_encoder_by_name(encoderName)
                                                  : avcodec_find_encoder(codecId);
    // An empty result also stands for "no such encoder", for instance an FFmpeg built without
    // libx264.
    if (codec == nullptr) return {};
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->time_base = {1, 25};
    // The Motion JPEG encoder works on full range YUV, the others here on the usual limited range.
    context->pix_fmt = codecId == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    // The group is longer than the three frames sent at most, and there are no B frames, so the
    // first packet out is the key frame.
    context->gop_size = 10;
    context->max_b_frames = 0;
    // With several threads an encoder may hold back frames before its first packet.
    context->thread_count = 1;
    std::vector<std::uint8_t> result;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
        const std::uint8_t colours[4][3] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {240, 240, 240}};
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Quadrants count 0 and 1 at the top, 2 and 3 at the bottom, left before right. In
                // a 320 by 240 frame, x = 200 and y = 50 give 0 + 1 = 1, green.
                const int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
                std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], colours[q], 3);
            }
        }
        AVFrame* frame = av_frame_alloc();
        // Size and format must be set before av_frame_get_buffer, which works out the planes from
        // them.
        frame->width = width;
        frame->height = height;
        frame->format = context->pix_fmt;
        av_frame_get_buffer(frame, 0);
        SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, context->pix_fmt,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        const std::uint8_t* planes[1] = {rgb.data()};
        const int strides[1] = {width * 3};
        sws_scale(sws, planes, strides, 0, height, frame->data, frame->linesize);
        sws_freeContext(sws);
        AVPacket* packet = av_packet_alloc();
        // An encoder may take in a frame without giving a packet yet, so the same picture goes in
        // up to three times, with rising time stamps.
        for (int i = 0; i < 3 && result.empty(); ++i) {
            frame->pts = i;
            avcodec_send_frame(context, frame);
            if (avcodec_receive_packet(context, packet) == 0) {
                // The bytes are copied out first, because the unref releases the packet's data.
                result.assign(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
        // A null frame tells the encoder that no more will come, and it then gives out what it
        // held back. An encoder that looks ahead may yield its first packet only here.
        avcodec_send_frame(context, nullptr);
        while (result.empty() && avcodec_receive_packet(context, packet) == 0) {
            result.assign(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    return result;
}

TEST(KeyFramePicturesTest, KeyFramesOfEveryCodecBecomeTheirPictureTheRightWayUp) {
    struct Case {
        const char* name;
        std::int32_t codecId;
        AVCodecID encoder;
        const char* encoderName;
    };
    // In the last case the id does not name the codec, so the decoder has to be found from the
    // bytes alone.
    const Case cases[] = {{"H.264", MCI_H264, AV_CODEC_ID_H264, "libx264"},
                          {"MPEG-4", MCI_MPEG4, AV_CODEC_ID_MPEG4, nullptr},
                          {"Motion JPEG", MCI_MJPEG, AV_CODEC_ID_MJPEG, nullptr},
                          {"unknown codec, H.264 inside", MCI_OTHER, AV_CODEC_ID_H264, "libx264"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> keyFrame = EncodedKeyFrame(c.encoder, c.encoderName, 320, 240);
        // Stops the test here when the encoder is missing, so that this is not taken for a fault
        // in the decoding.
        ASSERT_FALSE(keyFrame.empty()) << "no encoder";
        vacq::KeyFramePictures pictures(c.codecId, {});
        // Twice: the decoder is ready again for the next group.
        for (int group = 0; group < 2; ++group) {
            const std::vector<std::uint8_t> jpeg = pictures.ToJpeg(keyFrame);
            if (c.codecId == MCI_MJPEG) {
                // The bytes must be identical: decoding and encoding again would cost time and
                // quality.
                EXPECT_EQ(jpeg, keyFrame) << "a JPEG passes as it came";
            }
            const auto decoded = testing_support::DecodeJpeg(jpeg.data(), jpeg.size());
            ASSERT_TRUE(decoded.ok);
            EXPECT_EQ(decoded.width, 320);
            EXPECT_EQ(decoded.height, 240);
            // Red is at the top left and blue below it, so a picture upside down swaps them, and
            // so do exchanged colour channels. The input has 230 and 20; the bounds of 150 and 90
            // leave room for the losses of colour conversion and two encodings.
            const auto red = decoded.QuadrantMean(0);
            const auto blue = decoded.QuadrantMean(2);
            EXPECT_GT(red.r, 150);
            EXPECT_LT(red.b, 90);
            EXPECT_GT(blue.b, 150);
            EXPECT_LT(blue.r, 90);
        }
    }
}

TEST(KeyFramePicturesTest, DamagedKeyFramesMakeNoPicture) {
    // One object takes all the inputs in turn, so the last check shows that bad data leaves the
    // decoder usable.
    vacq::KeyFramePictures pictures(MCI_H264, {});
    // The same byte throughout, so there is no H.264 start code in it anywhere.
    const std::vector<std::uint8_t> garbage(3000, 0x5A);
    EXPECT_TRUE(pictures.ToJpeg(garbage).empty());
    EXPECT_TRUE(pictures.ToJpeg({}).empty());
    const std::vector<std::uint8_t> keyFrame = EncodedKeyFrame(AV_CODEC_ID_H264, "libx264", 160, 120);
    // The first third of a real key frame: it begins as it should and breaks off.
    const std::vector<std::uint8_t> cut(keyFrame.begin(), keyFrame.begin() + static_cast<long>(keyFrame.size() / 3));
    (void)pictures.ToJpeg(cut);  // whatever it makes of it, it must not crash
    EXPECT_FALSE(pictures.ToJpeg(keyFrame).empty()) << "a good one after bad ones";
}

TEST(LiveHubKeyFrameTest, EachGroupsKeyFrameBecomesThePictureOfItsChannel) {
    std::vector<vacq::LiveChannelSetup> setups{ChannelSetup(kGroups, "Groups video", true)};
    // ChannelSetup says Motion JPEG, and such key frames would pass undecoded; this test needs the
    // decoder.
    setups[0].info.codecId = MCI_H264;
    vacq::LiveHub hub(std::move(setups));
    // Unlike the hub in LiveHubTest, this one is started: the picture appears some time after
    // Offer has returned, hence the waiting below.
    ASSERT_TRUE(hub.Start());
    hub.AddViewer();
    const std::vector<std::uint8_t> keyFrame = EncodedKeyFrame(AV_CODEC_ID_H264, "libx264", 320, 240);
    OfferGroup(hub, kGroups, keyFrame, 10, 1000);
    // The viewer was added before the group was offered; without one, pictures are not kept.
    ASSERT_TRUE(WaitFor([&] { return hub.LatestSequence(0) == 1; }, Ms(5000)));
    const auto picture = hub.Latest(0);
    EXPECT_EQ(picture->timeStamp, 1000);
    EXPECT_EQ(testing_support::DecodeJpeg(picture->jpeg.data(), picture->jpeg.size()).width, 320);
    OfferGroup(hub, kGroups, std::vector<std::uint8_t>(500, 1), 10, 2000);  // not decodable
    // A key frame that cannot be decoded leaves no new picture to wait for, so its own counter
    // shows when the hub is done with it.
    ASSERT_TRUE(WaitFor([&] { return Channel(json::parse(hub.FiguresJson(0)), kGroups)["keyFramesNotShown"] == 1; },
                        Ms(5000)));
    // Frames are counted, not groups: two groups of 10 make 20, whether or not their key frame
    // could be shown.
    EXPECT_EQ(Channel(json::parse(hub.FiguresJson(0)), kGroups)["delivered"], 20);
    hub.RemoveViewer();
    hub.Stop();
}

// ---------------------------------------------------------------------------
// The server.

TEST(LiveAddressTest, AddressAndPortAsTheCommandLineGivesThem) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"8080", true, 0x7F000001, 8080},        {"0", true, 0x7F000001, 0},
        {"127.0.0.2:81", true, 0x7F000002, 81},  {"0.0.0.0:9000", true, 0, 9000},
        {"65536", false, 0, 0},                  {"-1", false, 0, 0},
        {"http", false, 0, 0},                   {":8080", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},             {"127.0.0.1:80x", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vacq::LiveAddress address;
        std::string error;
        EXPECT_EQ(vacq::ParseLiveAddress(c.text, &address, &error), c.ok) << error;
        if (!c.ok) {
            // The message shows the form expected, whatever was wrong with the text.
            EXPECT_THAT(error, HasSubstr("[ADDRESS:]PORT"));
            continue;
        }
        EXPECT_EQ(address.address, c.address);
        EXPECT_EQ(address.port, c.port);
    }
    EXPECT_TRUE(vacq::LiveAddress{}.Loopback());
    EXPECT_FALSE((vacq::LiveAddress{0, 80}.Loopback()));
}

class LiveServerTest : public ::testing::Test {
protected:
    void SetUp() override { StartServer({}); }
    // SetUp calls this with the default limits; a test may call it again for others. The running
    // server goes first, and port_ then holds the new port.
    void StartServer(vacq::LiveLimits limits) {
        server_.reset();
        server_ = std::make_unique<vacq::LiveServer>(hub_, limits);
        std::string error;
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // Port() tells which it was.
        ASSERT_TRUE(server_->Start(vacq::LiveAddress{0x7F000001, 0}, &error)) << error;
        port_ = server_->Port();
        ASSERT_NE(port_, 0);
    }
    // Opens path as a stream and reads its head; false unless 200.
    bool OpenStream(HttpClient& client, const std::string& path, const std::string& source = "127.0.0.1",
                    int receiveBufferBytes = 0) {
        Head head;
        // The calls depend on their order, and && stops at the first that fails. On success the
        // client stands just behind the head, ready for ReadPart.
        return client.Connect(port_, source, receiveBufferBytes) && client.Request(path) &&
               client.ReadHead(&head, Ms(5000)) && head.status == 200;
    }
    bool WaitForStreams(int streams) {
        // The number must match exactly: more streams than expected also end in false after 5 s.
        return WaitFor([&] { return server_->GetCounts().streams == streams; }, Ms(5000));
    }

    // Declared before server_, so the server, which is built on the hub, is destroyed first.
    vacq::LiveHub hub_{ThreeChannels()};
    std::unique_ptr<vacq::LiveServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(LiveServerTest, ThePageTheFiguresAndNothingElse) {
    std::string body;
    Head head = Get(port_, "/", &body);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_THAT(head.headers["content-security-policy"], HasSubstr("connect-src 'self'"));
    EXPECT_THAT(body, HasSubstr("<title>vacq live</title>"));
    EXPECT_THAT(body, HasSubstr("fetch(\"/live\""));
    // Nothing from another site: the only address is the SVG name space.
    const auto count = [&](const std::string& what) {
        int n = 0;
        // The search goes on one character after each find, so no occurrence is missed.
        for (std::size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
        return n;
    };
    // Both counts being equal means that each "://" in the page belongs to the SVG name.
    EXPECT_EQ(count("://"), count("http://www.w3.org/2000/svg"));
    EXPECT_EQ(count("src=\"http"), 0);

    head = Get(port_, "/figures", &body);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-type"], "application/json");
    // The channel that is not available is listed too.
    EXPECT_EQ(json::parse(body)["channels"].size(), 3u);

    struct Case {
        const char* path;
        const char* method;
        const char* host;
        int status;
    };
    // Kept in a variable of its own because the table below holds only a pointer to its
    // characters.
    const std::string loopbackHost = "localhost:" + std::to_string(port_);
    const Case cases[] = {
        {"/", "HEAD", "", 200},
        {"/", "GET", loopbackHost.c_str(), 200},
        {"/", "POST", "", 405},
        {"/etc/passwd", "GET", "", 404},
        {"/../../etc/passwd", "GET", "", 404},
        {"/stream/4", "GET", "", 404},
        {"/stream/3x", "GET", "", 404},
        {"/stream/", "GET", "", 404},
        // A web site's own name that points here: refused.
        {"/", "GET", "attacker.example", 403},
        {"/figures", "GET", "attacker.example:80", 403},
        {"/", "GET", "127.0.0.1:1", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " Host " + c.host);
        EXPECT_EQ(Get(port_, c.path, &body, Ms(5000), c.host, c.method).status, c.status);
    }
}

TEST_F(LiveServerTest, AChannelStreamSendsEveryNewPictureAsHandedOn) {
    HttpClient client;
    Head head;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Request("/stream/3"));
    ASSERT_TRUE(client.ReadHead(&head, Ms(5000)));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-type"], "multipart/x-mixed-replace; boundary=vacqframe");
    // The stream must be counted before the first picture is offered: without a viewer the hub
    // would not keep it, and the sequence would not start at 1.
    ASSERT_TRUE(WaitForStreams(1));
    for (int i = 1; i <= 5; ++i) {
        // Sizes alternate between 41,000 bytes for odd i and 1000 for even, so a small picture
        // follows a large one and leftover bytes would show.
        const std::vector<std::uint8_t> bytes = Picture(i, 1000 + 40000 * (i % 2));
        OfferPicture(hub_, kPictures, bytes, 100 * i);
        Part part;
        // Reading each part before the next offer leaves no picture to be skipped, so the sequence
        // equals i.
        ASSERT_TRUE(client.ReadPart(&part, Ms(5000))) << "picture " << i;
        EXPECT_EQ(part.headers["content-type"], "image/jpeg");
        EXPECT_EQ(part.headers["x-channel"], "3");
        EXPECT_EQ(part.headers["x-sequence"], std::to_string(i));
        EXPECT_EQ(part.headers["x-time-stamp"], std::to_string(100 * i));
        // Compared as a bool, so that a failure does not print thousands of raw bytes.
        EXPECT_TRUE(part.body == std::string(bytes.begin(), bytes.end()));
    }
    // Another channel's pictures are not this stream's.
    OfferPicture(hub_, kGone, Picture(9), 1);
    Part part;
    // Here the timeout is the expected result, so each good run waits these 300 ms in full.
    EXPECT_FALSE(client.ReadPart(&part, Ms(300)));
}

TEST_F(LiveServerTest, ThePageStreamBringsTheFiguresFirstThenEveryChannel) {
    HttpClient client;
    ASSERT_TRUE(OpenStream(client, "/live"));
    Part part;
    // No picture has been offered yet, so this part can only be the figures. Having it also shows
    // that the stream is running before the pictures come.
    ASSERT_TRUE(client.ReadPart(&part, Ms(5000)));
    EXPECT_EQ(part.headers["content-type"], "application/json");
    EXPECT_EQ(json::parse(part.body)["channels"].size(), 3u);
    OfferPicture(hub_, kPictures, Picture(1), 10);
    OfferPicture(hub_, kGone, Picture(2), 20);
    std::set<std::string> channels;
    // Counts the figures after the first part, which was read above.
    int figures = 0;
    const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
    // The figures come again within their period, the pictures of both channels at once.
    while ((channels.size() < 2 || figures == 0) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(client.ReadPart(&part, Ms(3000)));
        if (part.headers["content-type"] == "application/json") ++figures;
        else channels.insert(part.headers["x-channel"]);
    }
    // kGone is set up as not available, yet a picture handed on for it is shown all the same.
    EXPECT_EQ(channels, (std::set<std::string>{"3", "9"}));
    EXPECT_GE(figures, 1);
}

TEST_F(LiveServerTest, ASlowOrStalledClientSkipsPicturesAndHoldsUpNoOne) {
    HttpClient stalled;  // reads nothing at all
    HttpClient slow;     // reads a byte now and then
    HttpClient fast;
    // The small receive buffers fill up soon, so the server can no longer write to these two
    // clients.
    ASSERT_TRUE(OpenStream(stalled, "/stream/3", "127.0.0.1", 4096));
    ASSERT_TRUE(OpenStream(slow, "/live", "127.0.0.1", 4096));
    ASSERT_TRUE(OpenStream(fast, "/stream/3", "127.0.0.2"));
    ASSERT_TRUE(WaitForStreams(3));

    // 300 pictures of 100 kB at 5 ms: far more than the stalled clients take.
    constexpr int kCount = 300;
    // Written by the driver's thread, so both are atomic.
    std::atomic<int> offered{0};
    std::atomic<std::int64_t> longestOfferUs{0};
    std::thread driver([&] {
        for (int i = 1; i <= kCount; ++i) {
            // Made before the clock is read, so that only the hand-off itself is timed.
            const std::vector<std::uint8_t> bytes = Picture(i, 100'000);
            const auto before = std::chrono::steady_clock::now();
            OfferPicture(hub_, kPictures, bytes, i);
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
            // Load and store apart are enough, as no other thread writes this value.
            longestOfferUs.store(std::max(longestOfferUs.load(), static_cast<std::int64_t>(took.count())));
            offered.store(i);
            std::this_thread::sleep_for(Ms(5));
        }
    });
    int lastSequence = 0;
    int received = 0;
    while (lastSequence < kCount) {
        Part part;
        // A break and not an ASSERT: leaving the test here would destroy a thread not yet joined,
        // which ends the whole process.
        if (!fast.ReadPart(&part, Ms(5000))) break;
        ++received;
        // Numbers may jump, because the server skips pictures for a client that is behind; the
        // loop waits for the last one, not for all of them.
        lastSequence = std::stoi(part.headers["x-sequence"]);
        (void)slow.ReadSome(1, Ms(0));
    }
    // After the join the driver's results are final.
    driver.join();
    EXPECT_EQ(lastSequence, kCount) << "the fast client got the latest picture";
    // More than 75 of the 300 must arrive: skipping is allowed, but not as much as if the slow
    // clients held this one up.
    EXPECT_GT(received, kCount / 4);
    EXPECT_EQ(offered.load(), kCount);
    std::printf("fast client: %d of %d pictures; longest offer %lld us\n", received, kCount,
                static_cast<long long>(longestOfferUs.load()));
    EXPECT_EQ(server_->GetCounts().streams, 3) << "the slow ones are still there, skipping";
}

TEST_F(LiveServerTest, ClientsBeyondTheLimitsAreRefusedSayingWhy) {
    vacq::LiveLimits limits;
    // A client is a source address here: two addresses at most, and two streams from each.
    limits.maxClients = 2;
    limits.maxStreamsPerClient = 2;
    StartServer(limits);
    HttpClient a1, a2, a3, b1, c1;
    ASSERT_TRUE(OpenStream(a1, "/live", "127.0.0.1"));
    ASSERT_TRUE(OpenStream(a2, "/stream/3", "127.0.0.1"));
    // The second address, so both limits are now reached: two clients, and two streams from
    // 127.0.0.1.
    ASSERT_TRUE(OpenStream(b1, "/live", "127.0.0.2"));
    struct Case {
        HttpClient* client;
        const char* source;
        const char* reason;
    };
    // a3 comes from an address already served and fails on its number of streams; c1 comes from a
    // third address and fails on the number of clients.
    for (const Case& c : {Case{&a3, "127.0.0.1", "too many streams from 127.0.0.1: at most 2"},
                          Case{&c1, "127.0.0.3", "too many clients: at most 2"}}) {
        SCOPED_TRACE(c.source);
        Head head;
        std::string body;
        ASSERT_TRUE(c.client->Connect(port_, c.source));
        ASSERT_TRUE(c.client->Request("/live"));
        // The refusal is a full HTTP answer, not a dropped connection, so the reason can be read
        // from its body.
        ASSERT_TRUE(c.client->ReadHead(&head, Ms(5000)));
        EXPECT_EQ(head.status, 503);
        EXPECT_EQ(head.headers["retry-after"], "5");
        c.client->ReadToEnd(&body, Ms(5000));
        EXPECT_THAT(body, HasSubstr(c.reason));
    }
    // Read before the next requests, so it covers just the two refusals above.
    EXPECT_EQ(server_->GetCounts().refused, 2u);
    // The page and the figures are no streams: always there.
    std::string body;
    EXPECT_EQ(Get(port_, "/", &body).status, 200);
    // A client that leaves frees its place.
    b1.Close();
    OfferPicture(hub_, kPictures, Picture(1), 1);  // the stream notices on its next part
    ASSERT_TRUE(WaitFor([&] { return server_->GetCounts().clients == 1; }, Ms(5000)));
    // The client refused before is used again: Connect closes its old socket and clears what it
    // had read.
    ASSERT_TRUE(OpenStream(c1, "/live", "127.0.0.3"));
}

TEST_F(LiveServerTest, StopEndsEveryStreamAndConnection) {
    HttpClient page, channel, idle;
    ASSERT_TRUE(OpenStream(page, "/live"));
    ASSERT_TRUE(OpenStream(channel, "/stream/3"));
    // A connection that waits for its request is no stream, so the count below is 2, but Stop has
    // to end it as well.
    ASSERT_TRUE(idle.Connect(port_));  // no request yet
    ASSERT_TRUE(WaitForStreams(2));
    server_->Stop();
    // Closed throws away what was still on its way, so parts sent before the stop do not disturb
    // the check.
    EXPECT_TRUE(page.Closed(Ms(5000)));
    EXPECT_TRUE(channel.Closed(Ms(5000)));
    EXPECT_TRUE(idle.Closed(Ms(5000)));
    HttpClient late;
    // port_ still holds the number the stopped server had.
    EXPECT_FALSE(late.Connect(port_)) << "nothing listens any more";
}

TEST(LiveServerStartTest, APortInUseIsSaid) {
    vacq::LiveHub hub(ThreeChannels());
    vacq::LiveServer first(hub);
    std::string error;
    // The first server keeps the port for the whole test, so the second is sure to find it taken.
    ASSERT_TRUE(first.Start(vacq::LiveAddress{0x7F000001, 0}, &error)) << error;
    vacq::LiveServer second(hub);
    EXPECT_FALSE(second.Start(vacq::LiveAddress{0x7F000001, first.Port()}, &error));
    // The message must name the address and port that were tried, not just the system's reason.
    EXPECT_THAT(error, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(first.Port())));
    EXPECT_THAT(error, HasSubstr("in use"));
}

}  // namespace
