#pragma once

// Media for the sink tests, made in the test with FFmpeg's own encoders: a
// known test picture (four flat coloured quadrants, or black beside white),
// encoded packets with the stream that describes them, and a JPEG decoder to
// check what the sinks delivered: libjpeg-turbo's djpeg, independent of
// FFmpeg, so that a picture only FFmpeg would show right does not pass.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/owners.h"
#include "tests/support/jpeg_check.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

extern "C" {
#include <libavformat/avformat.h>
}

namespace sinks_test {

struct Rgb {
    double r, g, b;
};

// The quadrant colours: top left, top right, bottom left, bottom right.
extern const Rgb kQuadrantColours[4];

struct AvFormatContextFree {
    void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};

// An AVStream as a demuxer would give it, with its owning context.
class TestStream {
public:
    TestStream();
    AVStream* get() const { return stream_; }
    AVCodecParameters* parameters() const { return stream_->codecpar; }

private:
    std::unique_ptr<AVFormatContext, AvFormatContextFree> context_;
    AVStream* stream_ = nullptr;
};

enum class TestPattern {
    kQuadrants,   // kQuadrantColours
    kBlackWhite,  // left half black, right half white
};

struct EncoderSetup {
    std::string encoder;          // FFmpeg encoder name: "libx264", "mpeg4", "mjpeg"
    AVPixelFormat pixelFormat;    // what the encoder is given
    int width = 160;
    int height = 120;
    int gopSize = 10;
    bool globalHeader = false;    // codec extra data instead of in-band headers
    TestPattern pattern = TestPattern::kQuadrants;
    // What the encoder is told of the levels; limited range unless it says
    // full range (AVCOL_RANGE_JPEG) or the format is a full-range one.
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVRational sampleAspect{0, 1};  // 0/1: none given
    // MJPEG only: the standard Huffman tables instead of ones made per picture.
    bool standardHuffmanTables = false;
};

// The packet's bytes without its Huffman table segments, as motion-JPEG
// cameras send their pictures (shared with the other test folders).
using testing_support::WithoutHuffmanTables;

// Encodes frameCount copies of the test picture. Also fills the stream's
// codec parameters (with extra data where the encoder has it) and its frame
// rate (25/1).
std::vector<ffmpeg::AvPacketPtr> EncodeTestPictures(const EncoderSetup& setup, int frameCount,
                                                   TestStream* stream);

// A decoded picture as RGB24.
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    // Mean colour of the rectangle.
    Rgb Mean(int x0, int y0, int x1, int y1) const;
    // Mean colour of quadrant q without a margin of a quarter of its size.
    Rgb QuadrantMean(int q) const;
};

// Decodes a JPEG with djpeg; an empty picture (and a test failure naming the
// cause) when it does not decode or djpeg is missing.
RgbPicture DecodeJpeg(const std::vector<std::uint8_t>& jpeg);
// The pixel format FFmpeg's MJPEG decoder reports for the JPEG.
AVPixelFormat JpegPixelFormat(const std::vector<std::uint8_t>& jpeg);

// Largest difference of one channel between two colours.
double ColourDistance(const Rgb& a, const Rgb& b);

// A packet holding the bytes, with the flags.
ffmpeg::AvPacketPtr MakeDataPacket(const std::vector<std::uint8_t>& bytes, int flags);

}  // namespace sinks_test
