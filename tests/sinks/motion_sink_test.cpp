// The motion sink: groups of pictures from key frame to key frame, their
// cut to the maximum data size, traces and hand-off, and the description of
// the stream for the channel.

#include "sinks/image_sink_motion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "tests/sinks/media.h"
#include "tests/sinks/sink_fixture.h"

namespace sinks_test {
namespace {

// Push moves the clock by this much after each packet, so a time stamp tells which packet it was
// taken from.
constexpr std::int64_t kTicksPerPacket = 400000;
// OpenAndStart sets this offset, so a key frame pushed at clock t is expected with the stamp t -
// 1000.
constexpr std::int64_t kStartOffset = 1000;

// Feeds one sink by hand and compares what reaches the host with the bytes kept in pushedBytes. A
// GOP is handed over only when the next key frame arrives or the acquisition finishes, so many
// tests end with PushGop(1) just to close the GOP before it.
class MotionSinkTest : public SinkFixture {
protected:
    void SetUp() override {
        SinkFixture::SetUp();
        host.ExpectMotion(ChannelId());
    }

    // Opens the sink on an H.264 stream (not MJPEG, so the index line is
    // traced) and starts it.
    void OpenAndStart() {
        // The stream dies with this function, so the pushes that follow also show that the sink
        // does not need it after the start.
        TestStream stream;
        // The packets are thrown away; the call is made for the codec parameters it writes into
        // the stream.
        EncodeTestPictures({"libx264", AV_PIX_FMT_YUV420P, 64, 48}, 1, &stream);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(sink.OpenStream(channel, stream.get(), &block, &blockSize), 0);
        // Tests with a size limit call SetGrantedSize before OpenAndStart, and so ahead of this
        // step.
        sink.UpdateMaxDataSize();
        sink.SetStartOffset(kStartOffset);
        ASSERT_EQ(sink.OnPrepareAcquisition(), 0);
        sink.OnStartAcquisition();
    }

    // Pushes a packet of size bytes (each byte the packet's number) and
    // advances the clock; returns the clock at the push.
    std::int64_t Push(std::size_t size, int flags) {
        // Read before the clock advances, so it is the time the sink sees during the push.
        const std::int64_t now = clock.Now();
        // The fill value wraps after 256 packets: packet 256 is filled with 0 again, like packet
        // 0.
        const auto fill = static_cast<std::uint8_t>(pushed++);
        pushedBytes.emplace_back(size, fill);
        const AvPacketPtr packet = MakeDataPacket(pushedBytes.back(), flags);
        EXPECT_EQ(sink.PushPacket(packet.get()), 0);
        clock.Advance(kTicksPerPacket);
        return now;
    }

    // A GOP: one key frame and count - 1 other packets, all of size bytes.
    std::int64_t PushGop(int count, std::size_t size = 100) {
        // The key frame's time is returned because the GOP's time stamp is expected to be that
        // time less the start offset.
        const std::int64_t keyTime = Push(size, AV_PKT_FLAG_KEY);
        for (int i = 1; i < count; ++i) Push(size, 0);
        return keyTime;
    }

    ManualClock clock;
    CImageSink_Motion sink;
    std::unique_ptr<MotionFormatBlock> block;
    std::int32_t blockSize = 0;
    // Counts over the whole test and is not reset by another OpenAndStart, so it stays the index
    // into pushedBytes.
    int pushed = 0;
    std::vector<std::vector<std::uint8_t>> pushedBytes;
};

// After the connector restarts its stream the sink hands what it held and
// then waits for a key frame again: the packets before it belong to no
// group of pictures a decoder could start.
TEST_F(MotionSinkTest, AfterAStreamRestartPacketsWaitForTheNextKeyFrame) {
    OpenAndStart();
    PushGop(3);
    sink.OnStreamRestart();
    ASSERT_EQ(host.Data().size(), 1u) << "the GOP held is handed at the restart";
    EXPECT_EQ(host.Data()[0].frames.at(0), pushedBytes[0]);

    Push(60, 0);  // the new stream's first packets, before its key frame
    Push(60, 0);
    // Packets 3 and 4 are not even held while the sink waits for a key frame.
    EXPECT_EQ(sink.GetPendingPacketCount(), 0);
    PushGop(2, 70);
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);

    const auto gops = host.Data();
    ASSERT_EQ(gops.size(), 2u) << "no GOP of the packets before the key frame";
    EXPECT_EQ(gops[1].frameCount, 2);
    // Three packets before the restart and two dropped ones put the new key frame at index 5.
    EXPECT_EQ(gops[1].frames.at(0), pushedBytes[5]);
    EXPECT_EQ(sink.GetStatistics().droppedDuringStart, 2);
}

TEST_F(MotionSinkTest, GopsRunFromKeyFrameToKeyFrameAfterLeadingPacketsAreDropped) {
    OpenAndStart();
    for (int i = 0; i < 3; ++i) Push(50, 0);  // before the first key frame
    const std::int64_t key1 = PushGop(10);
    EXPECT_TRUE(host.Data().empty());  // the first key frame only opens a GOP
    const std::int64_t key2 = PushGop(10);
    const std::int64_t key3 = PushGop(10, 200);
    // The third GOP has no key frame after it yet, so its ten packets are still held.
    EXPECT_EQ(sink.GetPendingPacketCount(), 10);

    auto gops = host.Data();
    ASSERT_EQ(gops.size(), 2u);
    for (std::size_t g = 0; g < gops.size(); ++g) {
        EXPECT_EQ(gops[g].packetId, ChannelId());
        EXPECT_EQ(gops[g].sampleCount, 1);
        EXPECT_EQ(gops[g].frameCount, 10);
        // A GOP takes 4 bytes, plus 4 for each frame, plus the data: 4 + 40 + 1000 = 1044.
        EXPECT_EQ(gops[g].size, 4 + 10 * 4 + 10 * 100);
        for (std::size_t f = 0; f < 10; ++f) {
            // The three dropped packets shift the indices, so the second GOP starts at 13.
            EXPECT_EQ(gops[g].frames[f], pushedBytes[3 + g * 10 + f]);
        }
    }
    EXPECT_EQ(gops[0].timeStamp, key1 - kStartOffset);
    EXPECT_EQ(gops[1].timeStamp, key2 - kStartOffset);

    // Finishing hands the last GOP with the time stamp of its key frame.
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    gops = host.Data();
    ASSERT_EQ(gops.size(), 3u);
    EXPECT_EQ(gops[2].timeStamp, key3 - kStartOffset);
    EXPECT_EQ(gops[2].size, 4 + 10 * 204);
    EXPECT_EQ(sink.GetPendingPacketCount(), 0);

    const SinkStatistics& s = sink.GetStatistics();
    // Received counts the dropped packets too: 3 + 30.
    EXPECT_EQ(s.received, 33);
    EXPECT_EQ(s.droppedDuringStart, 3);
    EXPECT_EQ(s.transmitted, 30);
    EXPECT_EQ(s.keyFrame, 3);
    // Packets without any flag: 27 inside the three GOPs and the 3 dropped at the start.
    EXPECT_EQ(s.null, 30);
    EXPECT_EQ(s.largestItem, 200);
    EXPECT_EQ(s.largestGop, 4 + 10 * 204);

    const std::string id = "PacketId(" + std::to_string(ChannelId()) + ")";
    // One line for three GOPs, as the frame count changes only once, from 0 to 10.
    EXPECT_EQ(traces.Matching("GOP size changed"),
              std::vector<std::string>{"Camera 1: " + id + " - GOP size changed:   0 ->  10"});
    const auto index = traces.Matching("timestamp index");
    ASSERT_EQ(index.size(), 3u);
    // The second time is key2, the clock when the next key frame closed this GOP. In the
    // structure, i is the key frame and d each packet without flags.
    EXPECT_EQ(index[0], id + ": timestamp index @ current " + std::to_string(key1 - kStartOffset) +
                            " @ " + std::to_string(key2) + " size 1044 structure 'iddddddddd'");

    // Finishing again with an empty GOP hands nothing.
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    EXPECT_EQ(host.Data().size(), 3u);
}

// One size limit and what is expected of a GOP of four 100-byte frames under it; the frames handed
// and the frames dropped add up to 4.
struct FitCase {
    std::int32_t maxDataSize;
    std::int32_t framesHanded;
    std::int64_t droppedTooBig;
    bool limitedTrace;
};

TEST_F(MotionSinkTest, GopOfExactlyTheMaximumPassesWholeOneByteLessCutsTheLastFrame) {
    // Four frames of 100 bytes: 4 + 4 x 104 = 420 bytes.
    const FitCase cases[] = {
        {420, 4, 0, false},
        {419, 3, 1, true},
        {212, 2, 2, true},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.maxDataSize);
        host.Clear();
        traces.Clear();
        // Has to come before the opening, which takes over the limit.
        SetGrantedSize(c.maxDataSize);
        OpenAndStart();
        PushGop(4);
        // Closes the GOP of four. This key frame itself stays held, is not counted as transmitted,
        // and must not turn up in the next case after the sink is opened again.
        PushGop(1);
        const auto gops = host.Data();
        ASSERT_EQ(gops.size(), 1u);
        EXPECT_EQ(gops[0].frameCount, c.framesHanded);
        EXPECT_EQ(gops[0].size, 4 + 104 * c.framesHanded);
        // The expected counts are those of one case alone, so each opening has to start the
        // statistics afresh.
        EXPECT_EQ(sink.GetStatistics().transmitted, c.framesHanded);
        EXPECT_EQ(sink.GetStatistics().droppedTooBig, c.droppedTooBig);
        const auto limited = traces.Matching("Limited frame count");
        ASSERT_EQ(limited.size(), c.limitedTrace ? 1u : 0u);
        if (c.limitedTrace) {
            EXPECT_EQ(limited[0], "PacketId(" + std::to_string(ChannelId()) +
                                      "): Limited frame count in GOP due to maximum allowed data "
                                      "size GOP in Orvalis - original 4 (size 420) ->  " +
                                      std::to_string(c.framesHanded) + " (size " +
                                      std::to_string(4 + 104 * c.framesHanded) +
                                      ") - GOP size must be <= " +
                                      std::to_string(c.maxDataSize) + ")");
        }
    }
}

TEST_F(MotionSinkTest, GopWhoseFirstFrameDoesNotFitIsNotPassedAndToldOncePerOpening) {
    // One 1000-byte frame needs 4 + 4 + 1000 = 1008 bytes, one more than granted, so not even a
    // cut GOP can pass.
    SetGrantedSize(1007);
    OpenAndStart();
    PushGop(3, 1000);
    PushGop(2, 1000);
    PushGop(1, 10);
    EXPECT_TRUE(host.Data().empty());
    // All frames of both GOPs count, 3 + 2. The 10-byte key frame is still held at this point.
    EXPECT_EQ(sink.GetStatistics().droppedTooBig, 5);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].severity, 2);
    EXPECT_EQ(messages[0].text,
              "'Camera 1': Image dropped because it is to big. Reduce resolution or jpeg quality.");
    EXPECT_EQ(traces.Matching("Image dropped because").size(), 1u);
    const std::string notPassed = "PacketId(" + std::to_string(ChannelId()) +
                                  "): GOP not passed to Orvalis - bad GOP size 1008 (must be > 0 "
                                  "and <= 1007)";
    // The trace is written for each refused GOP, while the user's message comes once.
    EXPECT_EQ(traces.Matching("GOP not passed"), (std::vector<std::string>{notPassed, notPassed}));

    // The small GOP passes; a new opening tells the user again.
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    EXPECT_EQ(host.Data().size(), 1u);
    OpenAndStart();
    PushGop(1, 1000);
    PushGop(1, 10);
    // The host was not cleared, so this is the first message plus one from the second opening.
    EXPECT_EQ(host.Messages().size(), 2u);
}

TEST_F(MotionSinkTest, HostLoweringTheFrameCountIsTracedAndTheOfferIsCounted) {
    OpenAndStart();
    // Set before the GOP is closed, since the host's answer is given at the hand-off.
    host.SetGopFrameCountOverride(3);
    PushGop(10);
    PushGop(1);
    ASSERT_EQ(host.Data().size(), 1u);
    EXPECT_EQ(traces.Matching("GOP size modified by Orvalis"),
              std::vector<std::string>{"PacketId(" + std::to_string(ChannelId()) +
                                       "): GOP size modified by Orvalis 10 -> 3"});
    // Counts the ten frames offered, not the three the host settled on.
    EXPECT_EQ(sink.GetStatistics().transmitted, 10);
}

TEST_F(MotionSinkTest, LongGopCutsTheIndexLineAndKeyCorruptPacketsAreCountedTwice) {
    OpenAndStart();
    Push(10, AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT);
    // Packet 1 carries only the corrupt flag, and the 298 after it only the discard flag.
    for (int i = 1; i < 300; ++i) Push(10, i == 1 ? AV_PKT_FLAG_CORRUPT : AV_PKT_FLAG_DISCARD);
    PushGop(1);
    ASSERT_EQ(host.Data().size(), 1u);
    EXPECT_EQ(host.Data()[0].frameCount, 300);
    const auto index = traces.Matching("timestamp index");
    ASSERT_EQ(index.size(), 1u);
    // The line is cut to 190 characters, and the three dots follow.
    EXPECT_EQ(index[0].size(), 193u);
    EXPECT_EQ(index[0].substr(190), "...");
    // The first packet carries two flags and shows as d, not i. The corrupt flag alone shows as c,
    // and the discardable packets as d.
    EXPECT_NE(index[0].find("structure 'dcddd"), std::string::npos) << index[0];
    EXPECT_EQ(traces.Matching("First packet in GOP is marked CORRUPT").size(), 1u);
    // The key flag still counts beside the corrupt flag, although the structure does not show an
    // i.
    EXPECT_TRUE(traces.Matching("First packet in GOP is NO KEY frame").empty());
    const SinkStatistics& s = sink.GetStatistics();
    // The corrupt key frame and the one that closes the GOP. The first of them is also in the
    // corrupt count, together with packet 1.
    EXPECT_EQ(s.keyFrame, 2);
    EXPECT_EQ(s.corrupt, 2);
    // As many as were pushed without the key flag: one corrupt and 298 discardable.
    EXPECT_EQ(s.other, 299);
}

TEST_F(MotionSinkTest, PacketsAfterAFinishFormAGopWithoutKeyFrame) {
    OpenAndStart();
    PushGop(2);
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    // Unlike a stream restart, a finish does not make the sink wait for a key frame, so these two
    // packets are gathered at once.
    Push(10, 0);
    Push(10, 0);
    PushGop(1);
    const auto gops = host.Data();
    ASSERT_EQ(gops.size(), 2u);
    EXPECT_EQ(gops[1].frameCount, 2);
    EXPECT_EQ(traces.Matching("First packet in GOP is NO KEY frame").size(), 1u);
}

TEST_F(MotionSinkTest, StreamWithoutFurtherKeyFramesKeepsOnlyWhatCanFit) {
    // 100-byte frames: 4 + 9 x 104 = 940 fits in 1000, ten would not.
    SetGrantedSize(1000);
    OpenAndStart();
    PushGop(500);
    // The pending count covers all packets of the GOP, while the chain holds only the few that
    // could still be handed. That bounds the memory when no key frame comes.
    EXPECT_EQ(sink.GetPendingPacketCount(), 500);
    EXPECT_LE(sink.GetChainLength(), 10u);
    PushGop(1);
    const auto gops = host.Data();
    ASSERT_EQ(gops.size(), 1u);
    EXPECT_EQ(gops[0].frameCount, 9);
    // The frames kept are the first ones, because later frames build on them and the cut has to be
    // at the end.
    for (std::size_t f = 0; f < 9; ++f) EXPECT_EQ(gops[0].frames[f], pushedBytes[f]);
    // 500 - 9 = 491, counting also those that were never kept in the chain.
    EXPECT_EQ(sink.GetStatistics().droppedTooBig, 491);
    const auto limited = traces.Matching("Limited frame count");
    ASSERT_EQ(limited.size(), 1u);
    // The original size is worked out for the whole GOP, 4 + 500 x 104 = 52004, though most of it
    // was not held.
    EXPECT_NE(limited[0].find("original 500 (size 52004) ->  9 (size 940)"), std::string::npos)
        << limited[0];
}

TEST_F(MotionSinkTest, PacketWithoutReferenceCountedDataIsCopied) {
    OpenAndStart();
    std::vector<std::uint8_t> bytes(64, 0x5a);
    // The packet has no buffer reference, only a bare pointer to the vector, so the sink cannot
    // keep the data by adding a reference.
    AvPacketPtr packet = ffmpeg::MakePacket();
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size());
    packet->flags = AV_PKT_FLAG_KEY;
    ASSERT_EQ(sink.PushPacket(packet.get()), 0);
    packet->data = nullptr;  // the bytes were only lent
    packet->size = 0;
    // Had the sink kept the pointer, the frame handed below would be all zeros.
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    ASSERT_EQ(host.Data().size(), 1u);
    EXPECT_EQ(host.Data()[0].frames[0], std::vector<std::uint8_t>(64, 0x5a));
}

TEST_F(MotionSinkTest, ReleaseDropsTheGatheredGopWithoutHandingIt) {
    OpenAndStart();
    PushGop(5);
    sink.ReleaseStream();
    EXPECT_EQ(sink.GetPendingPacketCount(), 0);
    EXPECT_EQ(sink.GetChainLength(), 0u);
    // A finish would normally hand the five frames; after the release it succeeds and finds
    // nothing.
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    EXPECT_TRUE(host.Data().empty());
}

// An encoder setup and the codes and GOP length the sink should report for the stream it makes.
struct DescriptionCase {
    const char* encoder;
    AVPixelFormat format;
    bool globalHeader;
    std::int32_t pixelFormatCode;
    std::int32_t codecCode;
    std::int32_t gopLength;
};

TEST_F(MotionSinkTest, OpenStreamDescribesTheStream) {
    const DescriptionCase cases[] = {
        {"libx264", AV_PIX_FMT_YUV420P, true, MPF_YUV420P, MCI_H264, 5},
        {"mpeg4", AV_PIX_FMT_YUV420P, false, MPF_YUV420P, MCI_MPEG4, 5},
        {"mjpeg", AV_PIX_FMT_YUVJ422P, false, MPF_YUVJ422P, MCI_MJPEG, 1},
        {"png", AV_PIX_FMT_RGB24, false, MPF_RGB24, MCI_OTHER, 5},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.encoder);
        TestStream stream;
        EncodeTestPictures({c.encoder, c.format, 64, 48, 10, c.globalHeader}, 1, &stream);
        // A fresh sink for each case, so no value can be left over from the case before.
        CImageSink_Motion caseSink;
        // Starts with values that differ from the expected 1 and 0, so the checks prove that
        // OpenStream sets both fields.
        block = std::make_unique<MotionFormatBlock>(MotionFormatBlock{7, 7});
        blockSize = 0;
        ASSERT_EQ(caseSink.OpenStream(channel, stream.get(), &block, &blockSize), 0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->formatVersion, 1);
        EXPECT_EQ(block->reserved, 0);
        EXPECT_EQ(blockSize, 8);
        EXPECT_EQ(caseSink.GetWidth(), 64);
        EXPECT_EQ(caseSink.GetPixelFormat(), c.pixelFormatCode);
        EXPECT_EQ(caseSink.GetCodecId(), c.codecCode);
        EXPECT_EQ(caseSink.GetGopLength(), c.gopLength);
        const AVCodecParameters* p = stream.parameters();
        ASSERT_EQ(caseSink.GetExtraDataSize(), p->extradata_size);
        if (c.globalHeader) {
            ASSERT_GT(p->extradata_size, 0);
            // One byte short: refused, nothing written.
            std::vector<std::uint8_t> shortBuffer(p->extradata_size - 1, 0xee);
            EXPECT_EQ(caseSink.GetExtraData(shortBuffer.data(), p->extradata_size - 1), E_FAIL);
            EXPECT_EQ(shortBuffer, std::vector<std::uint8_t>(p->extradata_size - 1, 0xee));
            // Larger: the extra data, then zeros.
            std::vector<std::uint8_t> buffer(p->extradata_size + 8, 0xee);
            EXPECT_EQ(caseSink.GetExtraData(buffer.data(), static_cast<std::int32_t>(buffer.size())),
                      0);
            std::vector<std::uint8_t> expected(p->extradata, p->extradata + p->extradata_size);
            expected.resize(buffer.size(), 0);
            EXPECT_EQ(buffer, expected);
        }
    }
    CImageSink_Motion sink2;
    // A sink that was never opened refuses even a request for zero bytes.
    EXPECT_EQ(sink2.GetExtraData(nullptr, 0), E_FAIL);
}

TEST_F(MotionSinkTest, FailedDecoderLeavesAWorkingSinkWithoutStreamDetails) {
    TestStream stream;
    stream.parameters()->codec_id = AV_CODEC_ID_NONE;
    // A valid format is given on purpose: the -1 below then comes from the failed opening and not
    // from an unset format.
    stream.parameters()->format = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(sink.OpenStream(channel, stream.get(), &block, &blockSize), E_FAIL);
    // The format block's size is reported even though the opening failed.
    EXPECT_EQ(blockSize, 8);
    EXPECT_EQ(sink.GetPixelFormat(), -1);
    EXPECT_EQ(sink.GetCodecId(), 0);
    EXPECT_EQ(sink.GetExtraDataSize(), 0);
    EXPECT_EQ(sink.GetGopLength(), 1);
    sink.OnStartAcquisition();
    // Packets are still grouped: the second key frame closes a GOP of two, which reaches the host.
    PushGop(2);
    PushGop(1);
    EXPECT_EQ(host.Data().size(), 1u);
}

TEST_F(MotionSinkTest, MeasuredFrameRateOfTheConnectorBecomesTheChannelSampleRate) {
    channel->SetSampleRate(25.0, 1);
    // A rate of 0 means nothing was measured, and the channel keeps its 25.
    connector->frameRateHz = 0.0;
    OpenAndStart();
    EXPECT_EQ(channel->GetSampleRate(), 25.0);
    connector->frameRateHz = 12.5;
    OpenAndStart();
    EXPECT_EQ(channel->GetSampleRate(), 12.5);
}

// The start offset comes off each GOP's time stamp while the clock is past
// it; a negative offset counts as none, and a clock not yet past it is
// passed as it is.
TEST_F(MotionSinkTest, TheStartOffsetComesOffTheGopTimeStamps) {
    OpenAndStart();  // offset kStartOffset
    const struct {
        std::int64_t offset;
        std::int64_t clock;
        std::int64_t stamp;
    } cases[] = {{-5, 5000000, 5000000}, {1234, 6000000, 6000000 - 1234}, {0, 7000000, 7000000},
                 {9000000, 8000000, 8000000}, {8500000, 8500000, 8500000}};
    // Each clock value lies beyond the previous one plus the 400000 ticks Push adds, so time does
    // not run backwards between cases.
    for (const auto& c : cases) {
        sink.SetStartOffset(c.offset);
        clock.Set(c.clock);
        // The finish hands this single-frame GOP at once, and the next case can go on without a
        // new start.
        PushGop(1);
        (void)sink.OnFinishAcquisition(false);
        ASSERT_FALSE(host.Data().empty());
        // The host's data grows from case to case, so the last entry is the one to check.
        EXPECT_EQ(host.Data().back().timeStamp, c.stamp) << "offset " << c.offset;
    }
}

// What OpenStream chose stays unless a positive length comes; the next
// opening chooses again.
TEST_F(MotionSinkTest, GopLengthTakesOnlyPositiveLengthsUntilTheNextOpening) {
    OpenAndStart();  // H.264: 5
    EXPECT_EQ(sink.GetGopLength(), 5);
    for (const std::int32_t ignored : {0, -1, INT32_MIN}) {
        sink.SetGopLength(ignored);
        EXPECT_EQ(sink.GetGopLength(), 5) << ignored;
    }
    sink.SetGopLength(32);
    EXPECT_EQ(sink.GetGopLength(), 32);
    sink.ReleaseStream();
    OpenAndStart();
    EXPECT_EQ(sink.GetGopLength(), 5);
}

TEST_F(MotionSinkTest, GopsOfAnEncodedStreamCarryItsPacketsUnchanged) {
    TestStream stream;
    // With a key frame every 5 pictures, the 15 packets have theirs at 0, 5 and 10. The first two
    // GOPs are closed by the next key frame, the third by the finish.
    auto packets = EncodeTestPictures({"libx264", AV_PIX_FMT_YUV420P, 64, 48, 5}, 15, &stream);
    ASSERT_EQ(sink.OpenStream(channel, stream.get(), &block, &blockSize), 0);
    sink.OnStartAcquisition();
    for (auto& packet : packets) ASSERT_EQ(sink.PushPacket(packet.get()), 0);
    EXPECT_EQ(sink.OnFinishAcquisition(false), 0);
    const auto gops = host.Data();
    ASSERT_EQ(gops.size(), 3u);
    // Runs on across the GOPs, so a lost, repeated or reordered packet shows up as a mismatch.
    std::size_t next = 0;
    for (const auto& gop : gops) {
        ASSERT_EQ(gop.frameCount, 5);
        for (const auto& frame : gop.frames) {
            const AVPacket* packet = packets[next++].get();
            EXPECT_EQ(frame, std::vector<std::uint8_t>(packet->data, packet->data + packet->size));
        }
    }
}

}  // namespace
}  // namespace sinks_test
