// The picture sink: decoding, the JPEG pictures it hands over (checked by
// decoding them again), the acquisition flags, the size limit with the
// substitute picture, and damaged input.

#include "sinks/image_sink_picture.h"

#include <gtest/gtest.h>

#include "resources/substitute_picture.h"
#include "sinks/jpeg_hand_on.h"
#include "tests/sinks/media.h"
#include "tests/sinks/sink_fixture.h"

namespace sinks_test {
namespace {

// The tests share one path: encode test pictures into packets, open a sink on the stream they
// belong to, switch acquisition on or off, push the packets, then read what reached the recording
// host. A sink gives no picture for its first packet, so n good packets pushed after a start give
// n - 1 pictures. The counts expected below follow from that.
class PictureSinkTest : public SinkFixture {
protected:
    // Opens the sink on packets of the test picture.
    std::vector<AvPacketPtr> Open(const EncoderSetup& setup, int frameCount) {
        // Encoding comes first because it fills the stream that the sink is opened on in the next
        // statement.
        auto packets = EncodeTestPictures(setup, frameCount, &stream);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void. A failed opening is therefore reported, but the test runs on.
        EXPECT_EQ(sink.OpenStream(channel, stream.get(), nullptr, nullptr), 0);
        return packets;
    }

    // Returns the calls as a vector of their own, so a stored result does not grow with later
    // pushes. Call it again after pushing more.
    std::vector<testing_support::DataCall> Pictures() { return host.Data(); }

    // Declared before the sink and so destroyed after it: the stream the sink was opened on is
    // still there while the sink's destructor runs.
    TestStream stream;
    CImageSink_Picture sink;
};

// A fatal assertion in here ends only this helper, not the calling test. The size is checked first
// so that the quadrant means are taken only from a picture of the expected size.
void ExpectShowsTestPicture(const RgbPicture& picture, int width, int height) {
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    for (int q = 0; q < 4; ++q) {
        const Rgb seen = picture.QuadrantMean(q);
        // The mean over a quadrant evens out coding noise, and the wide bound leaves room for up
        // to two lossy encodings, the stream's and the JPEG's. Swapped or missing chroma would be
        // much further off.
        EXPECT_LT(ColourDistance(seen, kQuadrantColours[q]), 16.0)
            << "quadrant " << q << ": " << seen.r << "," << seen.g << "," << seen.b;
    }
}

// Black must read as black and white as white in any viewer: a limited-range
// picture left as it is shows 16 and 235 instead.
void ExpectBlackAndWhiteLevels(const RgbPicture& picture) {
    // Without a picture the areas below would be empty and their means would say nothing.
    ASSERT_GT(picture.width, 0) << "the JPEG does not decode";
    const int w = picture.width;
    const int h = picture.height;
    // The margins keep the area clear of the picture's edges and of the border between black and
    // white, where coding blurs the levels. At 160x120 the numbers are 20, 30, 60, 90 for black
    // and 100, 30, 140, 90 for white.
    const Rgb black = picture.Mean(w / 8, h / 4, w / 2 - w / 8, h - h / 4);
    const Rgb white = picture.Mean(w / 2 + w / 8, h / 4, w - w / 8, h - h / 4);
    // Much tighter than the bound for the quadrant colours: levels left unexpanded would be off by
    // 16 at black and 20 at white in each channel, which a bound of 16 might let through.
    EXPECT_LE(ColourDistance(black, {0, 0, 0}), 4.0)
        << "black reads " << black.r << "," << black.g << "," << black.b;
    EXPECT_LE(ColourDistance(white, {255, 255, 255}), 4.0)
        << "white reads " << white.r << "," << white.g << "," << white.b;
}

using Conversion = CImageSink_Picture::Conversion;

// The first three fields set up the encoder, the last two are what the sink must make of its
// packets.
struct FormatCase {
    const char* encoder;
    AVPixelFormat sourceFormat;
    AVColorRange range;        // what the stream says of its levels
    AVPixelFormat jpegFormat;  // what the delivered JPEG holds
    Conversion conversion;
};

// Each case has a stream and a sink of its own and runs in two parts: five packets of the coloured
// quadrants, which give four pictures, then three of black beside white, which give three more.
TEST_F(PictureSinkTest, DeliversJpegPicturesWithTheSourceColoursAndFullRangeLevels) {
    const FormatCase cases[] = {
        // Limited range, as H.264 and MPEG-4 cameras send it: levels expanded,
        // chroma layout kept.
        {"libx264", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P,
         Conversion::kExpandRange},
        {"libx264", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUVJ420P,
         Conversion::kExpandRange},
        {"mpeg4", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P,
         Conversion::kExpandRange},
        {"libx264", AV_PIX_FMT_YUV422P, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ422P,
         Conversion::kExpandRange},
        {"libx264", AV_PIX_FMT_YUV444P, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ444P,
         Conversion::kExpandRange},
        // Streams that say they are full range are left as they are.
        {"mjpeg", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P,
         Conversion::kNone},
        {"mjpeg", AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ422P,
         Conversion::kNone},
        {"mjpeg", AV_PIX_FMT_YUVJ444P, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ444P,
         Conversion::kNone},
        {"libx264", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUVJ420P, Conversion::kNone},
        // VP9 decodes full range as YUV420P marked only by its colour range.
        {"libvpx-vp9", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUVJ420P,
         Conversion::kNone},
        // What needs more than its levels changed goes through libswscale.
        {"libx264", AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P,
         Conversion::kScale},
        {"libx264", AV_PIX_FMT_YUV422P10LE, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ422P,
         Conversion::kScale},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + av_get_pix_fmt_name(c.sourceFormat) + " " +
                     av_color_range_name(c.range));
        // The host and the traces are shared by the cases, so what the case before left there must
        // go before anything is counted. The statistics need no such step, since they belong to
        // the new sink.
        host.Clear();
        traces.Clear();
        TestStream caseStream;
        auto packets = EncodeTestPictures(
            {c.encoder, c.sourceFormat, 160, 120, 10, false, TestPattern::kQuadrants, c.range}, 5,
            &caseStream);
        // Black beside white, continuing the same stream's size and format.
        auto levels = EncodeTestPictures({c.encoder, c.sourceFormat, 160, 120, 10, false,
                                          TestPattern::kBlackWhite, c.range},
                                         3, nullptr);
        ASSERT_EQ(packets.size(), 5u);
        CImageSink_Picture caseSink;
        ASSERT_EQ(caseSink.OpenStream(channel, caseStream.get(), nullptr, nullptr), 0);
        caseSink.OnStartAcquisition();
        // The first packet of a sink never becomes a picture.
        EXPECT_EQ(caseSink.PushPacket(packets[0].get()), E_FAIL);
        for (std::size_t i = 1; i < packets.size(); ++i) {
            EXPECT_EQ(caseSink.PushPacket(packets[i].get()), 0);
        }
        // Checked besides the pictures, because a needless conversion could still give the right
        // colours. YUV420P of unspecified range must report kExpandRange, the same format marked
        // AVCOL_RANGE_JPEG must report kNone.
        EXPECT_EQ(caseSink.GetConversion(), c.conversion);
        EXPECT_EQ(caseSink.GetEncoderPixelFormat(), c.jpegFormat);

        const auto pictures = host.Data();
        ASSERT_EQ(pictures.size(), 4u);
        for (const auto& picture : pictures) {
            EXPECT_EQ(picture.packetId, ChannelId());
            EXPECT_EQ(picture.sampleCount, 1);
            EXPECT_EQ(picture.size, static_cast<std::int32_t>(picture.bytes.size()));
            // Reads the format from the delivered bytes, where GetEncoderPixelFormat above only
            // tells what the sink says of itself.
            EXPECT_EQ(JpegPixelFormat(picture.bytes), c.jpegFormat);
            ExpectShowsTestPicture(DecodeJpeg(picture.bytes), 160, 120);
        }
        EXPECT_EQ(traces.Matching("- Image size: ").size(), 4u);
        const SinkStatistics& s = caseSink.GetStatistics();
        // Five packets were pushed, but the skipped first one does not count as received.
        EXPECT_EQ(s.received, 4);
        EXPECT_EQ(s.transmitted, 4);
        EXPECT_GT(s.largestItem, 0);

        // A key frame and the pictures predicted from it: a decoder picture
        // changed in place would spoil the ones that follow.
        for (auto& packet : levels) (void)caseSink.PushPacket(packet.get());
        const auto all = host.Data();
        // Four pictures from before and all three new ones: only a sink's first packet is skipped,
        // not the first of each batch. The new ones are at index 4 to 6.
        ASSERT_EQ(all.size(), 7u);
        for (std::size_t i = 4; i < all.size(); ++i) {
            SCOPED_TRACE("black and white picture " + std::to_string(i - 4));
            ExpectBlackAndWhiteLevels(DecodeJpeg(all[i].bytes));
        }
    }
}

// "JFIF", 1.02, then units and the two densities, which without units give
// the sample aspect ratio.
struct JfifHeader {
    // The defaults mark a header that was not found; units of -1 cannot be mistaken for the 0 that
    // the test expects.
    bool present = false;
    int major = 0, minor = 0, units = -1, xDensity = 0, yDensity = 0;
};

JfifHeader ReadJfifHeader(const std::vector<std::uint8_t>& jpeg) {
    JfifHeader header;
    // The length is tested first, so the indexing up to 17 below stays inside the vector. The
    // header must follow the start marker directly; one further back counts as absent. The name is
    // compared with its closing zero, hence the explicit length of 5: a plain literal would end
    // before it.
    if (jpeg.size() < 20 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF ||
        jpeg[3] != 0xE0 || std::string(jpeg.begin() + 6, jpeg.begin() + 11) != std::string("JFIF\0", 5)) {
        return header;
    }
    header.present = true;
    header.major = jpeg[11];
    header.minor = jpeg[12];
    header.units = jpeg[13];
    // The densities are two bytes each, high byte first, and the shift binds tighter than the or.
    // For 16:11 the bytes 0, 16, 0, 11 give 16 and 11.
    header.xDensity = jpeg[14] << 8 | jpeg[15];
    header.yDensity = jpeg[16] << 8 | jpeg[17];
    return header;
}

// The formats are chosen so that the header is checked after each kind of conversion: YUV420P has
// its range expanded, YUVJ422P is left as it is and YUV420P10LE is scaled.
TEST_F(PictureSinkTest, EveryJpegStartsWithAJfifHeaderWithTheStreamsAspectRatio) {
    struct AspectCase {
        const char* encoder;
        AVPixelFormat format;
        AVRational streamAspect;
        int x, y;  // densities expected
    };
    const AspectCase cases[] = {
        {"libx264", AV_PIX_FMT_YUV420P, {0, 1}, 1, 1},  // none given: square
        {"mjpeg", AV_PIX_FMT_YUVJ422P, {0, 1}, 1, 1},
        {"libx264", AV_PIX_FMT_YUV420P, {4, 3}, 4, 3},
        {"libx264", AV_PIX_FMT_YUV420P10LE, {16, 11}, 16, 11},
    };
    for (const AspectCase& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + av_get_pix_fmt_name(c.format) + " " +
                     std::to_string(c.streamAspect.num) + ":" + std::to_string(c.streamAspect.den));
        host.Clear();
        TestStream caseStream;
        EncoderSetup setup{c.encoder, c.format, 96, 64};
        // An aspect of 0:1 means that none is known. It must come out as 1:1, since the densities
        // are to give a usable ratio.
        setup.sampleAspect = c.streamAspect;
        auto packets = EncodeTestPictures(setup, 3, &caseStream);
        CImageSink_Picture caseSink;
        ASSERT_EQ(caseSink.OpenStream(channel, caseStream.get(), nullptr, nullptr), 0);
        caseSink.OnStartAcquisition();
        for (auto& packet : packets) (void)caseSink.PushPacket(packet.get());
        const auto pictures = host.Data();
        ASSERT_EQ(pictures.size(), 2u);
        for (const auto& picture : pictures) {
            const JfifHeader header = ReadJfifHeader(picture.bytes);
            ASSERT_TRUE(header.present);
            EXPECT_EQ(header.major, 1);
            EXPECT_EQ(header.minor, 2);
            EXPECT_EQ(header.units, 0);
            EXPECT_EQ(header.xDensity, c.x);
            EXPECT_EQ(header.yDensity, c.y);
        }
    }
}

// The sink is opened once and never told of the new sizes; it has to notice them from the decoded
// pictures. Going smaller and then larger covers both directions, and the last step also changes
// the chroma layout from 4:2:2 to 4:2:0.
TEST_F(PictureSinkTest, PictureSizeChangeWhileRunningGivesWholePicturesOfTheNewSize) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ422P, 160, 120}, 2);
    auto smaller = EncodeTestPictures({"mjpeg", AV_PIX_FMT_YUVJ422P, 96, 80}, 2, nullptr);
    auto larger = EncodeTestPictures({"mjpeg", AV_PIX_FMT_YUVJ420P, 320, 240}, 2, nullptr);
    sink.OnStartAcquisition();
    for (auto* list : {&packets, &smaller, &larger}) {
        for (auto& packet : *list) (void)sink.PushPacket(packet.get());
    }
    const auto pictures = Pictures();
    // Six packets less the first: index 0 is 160x120, 1 and 2 are 96x80, 3 and 4 are 320x240.
    ASSERT_EQ(pictures.size(), 5u);
    ExpectShowsTestPicture(DecodeJpeg(pictures[0].bytes), 160, 120);
    ExpectShowsTestPicture(DecodeJpeg(pictures[1].bytes), 96, 80);
    ExpectShowsTestPicture(DecodeJpeg(pictures[2].bytes), 96, 80);
    ExpectShowsTestPicture(DecodeJpeg(pictures[3].bytes), 320, 240);
    EXPECT_EQ(JpegPixelFormat(pictures[3].bytes), AV_PIX_FMT_YUVJ420P);
    // One trace for each change, not for each picture of a new size.
    EXPECT_EQ(traces.Matching("Picture size changed").size(), 2u);
}

TEST_F(PictureSinkTest, PicturesBeforeStartAreDroppedAfterTheFirstIsSkipped) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 4);
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    EXPECT_TRUE(Pictures().empty());
    // The skip of the first packet comes before the acquisition flags: of four packets one is
    // skipped uncounted, and the other three are received and then dropped.
    EXPECT_EQ(sink.GetStatistics().received, 3);
    EXPECT_EQ(sink.GetStatistics().droppedDuringStart, 3);
    EXPECT_EQ(sink.GetStatistics().transmitted, 0);
}

TEST_F(PictureSinkTest, PicturesAfterStopAreDroppedEvenWithoutStart) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 3);
    sink.OnStopAcquisition();
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    EXPECT_TRUE(Pictures().empty());
    // Never started and already stopped are both true here, and stopped must win: the two pictures
    // count as dropped after the stop and not as dropped during the start.
    EXPECT_EQ(sink.GetStatistics().received, 2);
    EXPECT_EQ(sink.GetStatistics().droppedAfterStop, 2);
    EXPECT_EQ(sink.GetStatistics().droppedDuringStart, 0);

    // A new start clears stopped again.
    sink.OnStartAcquisition();
    (void)sink.PushPacket(packets[0].get());
    // The very first push after the start gives a picture, so a start does not bring back the skip
    // of the first packet.
    EXPECT_EQ(Pictures().size(), 1u);
}

TEST_F(PictureSinkTest, PictureOfExactlyTheMaximumPassesOneByteMoreSendsTheSubstitute) {
    // Identical packets encode to identical JPEGs: learn their size first.
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 2);
    // No limit is set in this first pass, so that the JPEG's real size can be read from what the
    // host received.
    sink.OnStartAcquisition();
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    ASSERT_EQ(Pictures().size(), 1u);
    const std::int32_t jpegSize = Pictures()[0].size;
    host.Clear();
    traces.Clear();

    SetGrantedSize(jpegSize);
    sink.UpdateMaxDataSize();
    // The fixture's grant reaches the sink through UpdateMaxDataSize. The limit must be exactly
    // the learned size here, or the next push would not test the edge.
    ASSERT_EQ(sink.GetMaxDataSize(), jpegSize);
    (void)sink.PushPacket(packets[1].get());
    ASSERT_EQ(Pictures().size(), 1u);
    EXPECT_EQ(Pictures()[0].size, jpegSize);

    SetGrantedSize(jpegSize - 1);
    sink.UpdateMaxDataSize();
    for (int i = 0; i < 3; ++i) (void)sink.PushPacket(packets[1].get());
    const auto pictures = Pictures();
    // The host was not cleared since the picture that just fitted, so that one is at index 0 and
    // the three substitutes follow. Each refused picture still gives the host a picture.
    ASSERT_EQ(pictures.size(), 4u);
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].size, SubstitutePictureSize);
        EXPECT_EQ(pictures[i].bytes, std::vector<std::uint8_t>(
                                         SubstitutePicture, SubstitutePicture + SubstitutePictureSize));
    }
    const auto messages = host.Messages();
    // Three refusals give one message for the user but three traces. The message carries the time
    // stamp of the first refused picture, which is the one at index 1.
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
    // Clearing the host leaves the sink's statistics alone: the two are the picture whose size was
    // learned and the one that just fitted. Substitutes do not count as transmitted.
    EXPECT_EQ(sink.GetStatistics().transmitted, 2);

    // A new opening shows the message again.
    auto again = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 2);
    sink.UpdateMaxDataSize();
    sink.OnStartAcquisition();
    for (auto& packet : again) (void)sink.PushPacket(packet.get());
    // The host still holds the message of the first opening, so two in all means one more for this
    // opening.
    EXPECT_EQ(host.Messages().size(), 2u);
}

TEST_F(PictureSinkTest, NullEmptyAndDamagedPacketsGiveNoPictureAndLeaveTheSinkWorking) {
    auto packets = Open({"libx264", AV_PIX_FMT_YUV420P, 64, 48}, 3);
    sink.OnStartAcquisition();
    // A null packet is refused before it is counted. It does not use up the skip of the first
    // packet either: the real packet after it still gives no picture.
    EXPECT_EQ(sink.PushPacket(nullptr), E_FAIL);
    EXPECT_EQ(sink.GetStatistics().received, 0);

    (void)sink.PushPacket(packets[0].get());
    // A packet without data would end the decoder's input for good.
    const AvPacketPtr empty = ffmpeg::MakePacket();
    EXPECT_EQ(sink.PushPacket(empty.get()), E_FAIL);
    std::vector<std::uint8_t> garbage(500);
    // A fixed pattern that wraps at 256 (0, 37, 74 and so on, with 3 at index 7) keeps the damaged
    // input the same in each run.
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
        // Equal stamps alone do not make a duplicate. None of these packets is marked corrupt, so
        // all but the skipped first give a picture, unlike the repeated frame in the next test.
        packet->pts = packet->dts = 7;
        (void)sink.PushPacket(packet.get());
    }
    EXPECT_EQ(Pictures().size(), 3u);
}

// A datagram that came twice at the start of a frame ends the frame of its
// first copy early (a damaged picture, handed on and counted) and brings the
// whole frame again with the same stamp: that one is no new picture. After
// a stream restart the stamps begin anew.
TEST_F(PictureSinkTest, FrameThatComesAgainAfterADamagedCopyGivesNoSecondPicture) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 64, 48}, 4);
    sink.OnStartAcquisition();
    // Rising stamps make every frame distinct, so that only the copy made below shares its stamp
    // with another packet.
    for (int i = 0; i < 4; ++i) packets[i]->pts = packets[i]->dts = i;
    // The demultiplexer marks the first copy corrupt (its continuity counter
    // jumps back where the copy starts); the bytes are the picture's own
    // here, so that the decoder gives a picture of it.
    auto firstCopy = [](const AvPacketPtr& whole) {
        std::vector<std::uint8_t> bytes(whole->data, whole->data + whole->size);
        AvPacketPtr packet = MakeDataPacket(bytes, AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT);
        // MakeDataPacket is given only bytes and flags, so the stamp must be copied by hand. The
        // sink could not match the two copies without it.
        packet->pts = packet->dts = whole->pts;
        return packet;
    };
    (void)sink.PushPacket(packets[0].get());  // the first never becomes a picture
    (void)sink.PushPacket(firstCopy(packets[1]).get());
    (void)sink.PushPacket(packets[1].get());
    (void)sink.PushPacket(packets[2].get());
    // The damaged copy of stamp 1 gives a picture, the whole frame of stamp 1 is dropped as its
    // duplicate, and stamp 2 gives the second picture.
    EXPECT_EQ(Pictures().size(), 2u);
    EXPECT_EQ(sink.GetStatistics().damaged, 1);
    EXPECT_EQ(sink.GetStatistics().duplicates, 1);

    // A new stream whose first stamp is the old stream's last.
    sink.OnStreamRestart();
    (void)sink.PushPacket(firstCopy(packets[2]).get());
    // Stamp 2 was also the last one before the restart. The picture shows that the restart made
    // the sink forget it, and that the skip of the first packet does not start over.
    EXPECT_EQ(Pictures().size(), 3u);
    EXPECT_EQ(sink.GetStatistics().duplicates, 1);
}

// Copies a packet's payload into a vector, so that it can be compared directly with the bytes the
// host recorded.
std::vector<std::uint8_t> BytesOf(const AvPacketPtr& packet) {
    return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

// Motion-JPEG packets of the stream's size, sent as a camera sends them.
struct SentJpegCase {
    const char* name;
    bool jfif;           // the camera writes a JFIF header
    bool tables;         // ... and its Huffman tables
    bool trailingBytes;  // ... and something after the end marker
    bool handedOn;       // what the sink does with it, JPEG as sent on
};

// Each case sends the same packet through two sinks, one with the option on and one with it off.
// The second shows what encoding again gives, so that the two outcomes can be told apart.
TEST_F(PictureSinkTest, JpegAsSentHandsOnWholeBaselinePicturesAndEncodesTheRestAgain) {
    const SentJpegCase cases[] = {
        {"complete", true, true, false, true},
        {"complete without JFIF header", false, true, false, true},
        {"without Huffman tables", false, false, false, true},
        {"not a complete JPEG", true, true, true, false},
    };
    for (const SentJpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.Clear();
        traces.Clear();
        TestStream caseStream;
        EncoderSetup setup{"mjpeg", AV_PIX_FMT_YUVJ422P, 160, 120};
        // The aspect decides whether the encoder writes the JFIF header: 1:1 gives one, 0:1 leaves
        // it out.
        setup.sampleAspect = c.jfif ? AVRational{1, 1} : AVRational{0, 1};
        // Tables that are going to be cut out must be the standard ones, since only those can be
        // put back without knowing the originals.
        setup.standardHuffmanTables = !c.tables;
        auto packets = EncodeTestPictures(setup, 3, &caseStream);
        std::vector<std::uint8_t> sent = BytesOf(packets[1]);
        if (!c.tables) sent = WithoutHuffmanTables(sent);
        if (c.trailingBytes) sent.insert(sent.end(), {0x00, 0x0D, 0x0A});
        const AvPacketPtr packet = MakeDataPacket(sent, AV_PKT_FLAG_KEY);

        CImageSink_Picture caseSink;
        EXPECT_FALSE(caseSink.GetJpegAsSent());  // off by default
        caseSink.SetJpegAsSent(true);
        ASSERT_EQ(caseSink.OpenStream(channel, caseStream.get(), nullptr, nullptr), 0);
        caseSink.OnStartAcquisition();
        EXPECT_EQ(caseSink.PushPacket(packet.get()), E_FAIL);  // the first never is a picture
        EXPECT_EQ(caseSink.PushPacket(packet.get()), 0);
        // What the sink makes of the same packet with the option off.
        CImageSink_Picture encodingSink;
        ASSERT_EQ(encodingSink.OpenStream(channel, caseStream.get(), nullptr, nullptr), 0);
        encodingSink.OnStartAcquisition();
        (void)encodingSink.PushPacket(packet.get());
        (void)encodingSink.PushPacket(packet.get());
        const auto pictures = host.Data();
        // Both sinks deliver to the same host, one picture each after their skipped first push, so
        // the order of the pushes decides: index 0 is from the sink with the option on, index 1
        // from the encoding one.
        ASSERT_EQ(pictures.size(), 2u);
        const std::vector<std::uint8_t>& encoded = pictures[1].bytes;
        const std::vector<std::uint8_t>& delivered = pictures[0].bytes;
        ExpectShowsTestPicture(DecodeJpeg(delivered), 160, 120);
        EXPECT_EQ(caseSink.GetStatistics().transmitted, 1);
        // Each sink traces the size of its own picture. Equal pictures therefore give the same
        // text twice, while a picture handed on has a size of its own and is found once.
        EXPECT_EQ(traces.Matching("- Image size: " + std::to_string(delivered.size())).size(),
                  delivered == encoded ? 2u : 1u);
        // If encoding gave back the very bytes that were sent, the comparisons below could not
        // tell handing on from encoding.
        EXPECT_NE(encoded, sent);
        if (!c.handedOn) {
            EXPECT_EQ(delivered, encoded);
            continue;
        }
        if (c.jfif && c.tables) {
            // Nothing is missing from this JPEG, so it must arrive byte for byte.
            EXPECT_EQ(delivered, sent);
        } else {
            const sinks::JpegLayout layout = sinks::ReadJpegLayout(sent.data(), sent.size());
            std::vector<std::uint8_t> expected;
            // The stream of these cases gives no aspect, so square is what the added header must
            // say. The expected bytes come from the same helpers as the sink's header names, so
            // the density is also read back independently below.
            sinks::AddMissingSegments(sent.data(), sent.size(), layout, {1, 1}, &expected);
            EXPECT_EQ(delivered, expected);
            EXPECT_EQ(ReadJfifHeader(delivered).xDensity, 1);
        }
    }
}

// The packets are complete JPEGs with header and tables, so the only reasons left to encode them
// again are the option being off, for the first picture, and a size other than the stream's
// 160x120, for the second.
TEST_F(PictureSinkTest, JpegAsSentOffOrAnotherSizeEncodesAgain) {
    const EncoderSetup withJfif{"mjpeg", AV_PIX_FMT_YUVJ420P, 160, 120, 10, false,
                                TestPattern::kQuadrants, AVCOL_RANGE_UNSPECIFIED, {1, 1}};
    auto packets = Open(withJfif, 2);
    EncoderSetup smaller = withJfif;
    smaller.width = 96;
    smaller.height = 80;
    auto otherSize = EncodeTestPictures(smaller, 1, nullptr);
    sink.OnStartAcquisition();
    for (auto& packet : packets) (void)sink.PushPacket(packet.get());
    sink.SetJpegAsSent(true);
    (void)sink.PushPacket(otherSize[0].get());
    const auto pictures = Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    // Index 0 comes from the second packet, as the first one is skipped.
    EXPECT_NE(pictures[0].bytes, BytesOf(packets[1]));
    EXPECT_NE(pictures[1].bytes, BytesOf(otherSize[0]));
    ExpectShowsTestPicture(DecodeJpeg(pictures[1].bytes), 96, 80);
}

TEST_F(PictureSinkTest, JpegAsSentKeepsTheSizeLimitAndTheSubstitute) {
    auto packets = Open({"mjpeg", AV_PIX_FMT_YUVJ420P, 160, 120, 10, false, TestPattern::kQuadrants,
                         AVCOL_RANGE_UNSPECIFIED, {1, 1}},
                        2);
    sink.SetJpegAsSent(true);
    sink.OnStartAcquisition();
    // With the option on the limit applies to the JPEG as it was sent, so the packet's own size is
    // the edge to test.
    const std::int32_t sentSize = packets[1]->size;
    SetGrantedSize(sentSize);
    sink.UpdateMaxDataSize();
    (void)sink.PushPacket(packets[0].get());
    (void)sink.PushPacket(packets[1].get());
    SetGrantedSize(sentSize - 1);
    sink.UpdateMaxDataSize();
    (void)sink.PushPacket(packets[1].get());
    const auto pictures = Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].bytes, BytesOf(packets[1]));
    EXPECT_EQ(pictures[1].size, SubstitutePictureSize);
    EXPECT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(traces.Matching("Image not passed to Orvalis").size(), 1u);
    EXPECT_EQ(sink.GetStatistics().droppedTooBig, 1);
    EXPECT_EQ(sink.GetStatistics().transmitted, 1);
    // The refused picture is the same packet as the one that passed, so the largest size is the
    // packet's whichever of them is counted.
    EXPECT_EQ(sink.GetStatistics().largestItem, sentSize);
}

// ChooseEncoderInput is static and needs no stream or host, hence a plain TEST. It has a suite
// name of its own because GoogleTest does not allow TEST and TEST_F in one suite.
TEST(PictureSinkEncoderInput, ExpandsLimitedPlanarYuvKeepsFullRangeAndScalesTheRest) {
    using Input = CImageSink_Picture::EncoderInput;
    const AVColorRange kUnspecified = AVCOL_RANGE_UNSPECIFIED;
    // An unspecified range counts as limited for the plain YUV formats and as full for the YUVJ
    // ones. Higher bit depths and interleaved chroma are scaled but keep their layout, so NV16
    // gives YUVJ422P; YUV410P, grey and RGB go to YUVJ420P.
    const struct {
        AVPixelFormat format;
        AVColorRange range;
        Input expected;
    } cases[] = {
        {AV_PIX_FMT_YUVJ420P, kUnspecified, {AV_PIX_FMT_YUVJ420P, Conversion::kNone}},
        {AV_PIX_FMT_YUVJ422P, kUnspecified, {AV_PIX_FMT_YUVJ422P, Conversion::kNone}},
        {AV_PIX_FMT_YUVJ444P, AVCOL_RANGE_JPEG, {AV_PIX_FMT_YUVJ444P, Conversion::kNone}},
        {AV_PIX_FMT_YUV420P, kUnspecified, {AV_PIX_FMT_YUVJ420P, Conversion::kExpandRange}},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, {AV_PIX_FMT_YUVJ420P, Conversion::kExpandRange}},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, {AV_PIX_FMT_YUVJ420P, Conversion::kNone}},
        {AV_PIX_FMT_YUV422P, kUnspecified, {AV_PIX_FMT_YUVJ422P, Conversion::kExpandRange}},
        {AV_PIX_FMT_YUV422P, AVCOL_RANGE_JPEG, {AV_PIX_FMT_YUVJ422P, Conversion::kNone}},
        {AV_PIX_FMT_YUV444P, kUnspecified, {AV_PIX_FMT_YUVJ444P, Conversion::kExpandRange}},
        {AV_PIX_FMT_YUV420P10LE, kUnspecified, {AV_PIX_FMT_YUVJ420P, Conversion::kScale}},
        {AV_PIX_FMT_YUV422P10LE, kUnspecified, {AV_PIX_FMT_YUVJ422P, Conversion::kScale}},
        {AV_PIX_FMT_YUV444P12LE, kUnspecified, {AV_PIX_FMT_YUVJ444P, Conversion::kScale}},
        {AV_PIX_FMT_NV12, kUnspecified, {AV_PIX_FMT_YUVJ420P, Conversion::kScale}},
        {AV_PIX_FMT_NV16, kUnspecified, {AV_PIX_FMT_YUVJ422P, Conversion::kScale}},
        {AV_PIX_FMT_YUV410P, kUnspecified, {AV_PIX_FMT_YUVJ420P, Conversion::kScale}},
        {AV_PIX_FMT_GRAY8, kUnspecified, {AV_PIX_FMT_YUVJ420P, Conversion::kScale}},
        {AV_PIX_FMT_RGB24, kUnspecified, {AV_PIX_FMT_YUVJ420P, Conversion::kScale}},
    };
    for (const auto& c : cases) {
        const Input input = CImageSink_Picture::ChooseEncoderInput(c.format, c.range);
        EXPECT_EQ(input.encoderFormat, c.expected.encoderFormat)
            << av_get_pix_fmt_name(c.format) << " " << av_color_range_name(c.range);
        EXPECT_EQ(input.conversion, c.expected.conversion)
            << av_get_pix_fmt_name(c.format) << " " << av_color_range_name(c.range);
    }
}

}  // namespace
}  // namespace sinks_test
