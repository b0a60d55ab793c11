// The sink's own range expansion: every level, every row length and offset
// the vector code and its tail meet, in place and into another picture, and
// the three chroma layouts.

#include "sinks/range_expansion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ffmpeg/owners.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace sinks_test {
namespace {

// Rounds to the nearest level, halves upward, then clamps, since levels outside 16..235 leave the
// byte range: 17 gives 1.16, so 1, while 236 gives 256.2, so 255.
int IdealLuma(int y) {
    return static_cast<int>(std::clamp(std::floor((y - 16) * 255.0 / 219.0 + 0.5), 0.0, 255.0));
}
// Scales around the neutral level 128, which stays put. The ends are not symmetric: 16 gives
// -127.5 + 128.5 = 1, not 0, while 240 gives exactly 256 and needs the clamp to become 255.
int IdealChroma(int c) {
    return static_cast<int>(
        std::clamp(std::floor((c - 128) * 255.0 / 224.0 + 128.0 + 0.5), 0.0, 255.0));
}

TEST(RangeExpansion, EveryLevelGoesToTheNearestFullRangeLevel) {
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(sinks::ExpandedLuma(static_cast<std::uint8_t>(v)), IdealLuma(v)) << "luma " << v;
        EXPECT_EQ(sinks::ExpandedChroma(static_cast<std::uint8_t>(v)), IdealChroma(v))
            << "chroma " << v;
    }
    // The nominal ends.
    EXPECT_EQ(sinks::ExpandedLuma(16), 0);
    EXPECT_EQ(sinks::ExpandedLuma(235), 255);
    EXPECT_EQ(sinks::ExpandedChroma(128), 128);
    EXPECT_EQ(sinks::ExpandedChroma(240), 255);
}

TEST(RangeExpansion, RowsOfAnyLengthAndOffsetMatchTheLevelsInPlaceOrNot) {
    std::vector<std::uint8_t> source(300);
    // 7 is odd, so any 256 consecutive bytes hold every level once; the rows of 256 and 290
    // therefore take each level through the row functions.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (int offset : {0, 1, 5}) {
        // 0 must write nothing; 15, 16 and 17 lie around a block of 16, and 33 is two such blocks
        // and one byte. The longest row ends at 5 + 290 = 295, leaving bytes behind it to check.
        for (int count : {0, 1, 15, 16, 17, 33, 256, 290}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " count " + std::to_string(count));
            // The 0xAA fill shows any write before or after the row.
            std::vector<std::uint8_t> luma(source.size(), 0xAA), chroma(source.size(), 0xAA);
            sinks::ExpandLumaRow(source.data() + offset, luma.data() + offset, count);
            sinks::ExpandChromaRow(source.data() + offset, chroma.data() + offset, count);
            // A fresh copy for each pass, as expanding in place destroys the input that the
            // expected values are computed from.
            std::vector<std::uint8_t> inPlace(source);
            sinks::ExpandLumaRow(inPlace.data() + offset, inPlace.data() + offset, count);
            // Runs over the whole buffer, not just the row, so that stray writes on either side
            // fail too.
            for (int i = 0; i < static_cast<int>(source.size()); ++i) {
                const bool inside = i >= offset && i < offset + count;
                const std::uint8_t s = source[static_cast<std::size_t>(i)];
                ASSERT_EQ(luma[static_cast<std::size_t>(i)], inside ? IdealLuma(s) : 0xAA) << i;
                ASSERT_EQ(chroma[static_cast<std::size_t>(i)], inside ? IdealChroma(s) : 0xAA) << i;
                ASSERT_EQ(inPlace[static_cast<std::size_t>(i)], inside ? IdealLuma(s) : s) << i;
            }
        }
    }
}

// The content depends only on position, plane and line size, so frames made with the same
// arguments can stand in for one another.
ffmpeg::AvFramePtr FilledFrame(AVPixelFormat format, int width, int height) {
    ffmpeg::AvFramePtr frame = ffmpeg::MakeFrame();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // EXPECT rather than ASSERT: gtest's fatal assertions return without a value and do not
    // compile in a function that returns one.
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(format);
    for (int plane = 0; plane < 3; ++plane) {
        // Negating around the shift rounds up: 23 rows halve to 12, where a plain shift would give
        // 11 and lose the last chroma row.
        const int rows = plane == 0 ? height : -((-height) >> layout->log2_chroma_h);
        for (int y = 0; y < rows; ++y) {
            // Fills the full line size, so the padding beyond the visible width is initialised as
            // well.
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                frame->data[plane][y * frame->linesize[plane] + x] =
                    static_cast<std::uint8_t>(x * 5 + y * 11 + plane * 3);
            }
        }
    }
    return frame;
}

TEST(RangeExpansion, PicturesOfEachChromaLayoutAreExpandedPlaneByPlane) {
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P}) {
        SCOPED_TRACE(av_get_pix_fmt_name(format));
        const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(format);
        // Odd sizes: the last chroma sample covers a single luma column or row.
        const int width = 37, height = 23;
        const ffmpeg::AvFramePtr source = FilledFrame(format, width, height);
        const ffmpeg::AvFramePtr target = FilledFrame(format, width, height);
        const ffmpeg::AvFramePtr inPlace = FilledFrame(format, width, height);
        ASSERT_TRUE(sinks::ExpandLimitedRange(*source, *target));
        ASSERT_TRUE(sinks::ExpandLimitedRange(*inPlace, *inPlace));
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane == 0 ? width : -((-width) >> layout->log2_chroma_w);
            const int h = plane == 0 ? height : -((-height) >> layout->log2_chroma_h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    // Each frame is indexed by its own line size, which may exceed the plane's
                    // width.
                    const int s = source->data[plane][y * source->linesize[plane] + x];
                    const int expected = plane == 0 ? IdealLuma(s) : IdealChroma(s);
                    ASSERT_EQ(target->data[plane][y * target->linesize[plane] + x], expected)
                        << "plane " << plane << " x " << x << " y " << y;
                    // The original samples of this frame are overwritten by now; the identically
                    // filled source supplies the expected value.
                    ASSERT_EQ(inPlace->data[plane][y * inPlace->linesize[plane] + x], expected);
                }
            }
        }
    }
}

TEST(RangeExpansion, OtherFormatsAndMismatchedSizesAreRefused) {
    const ffmpeg::AvFramePtr nv12 = ffmpeg::MakeFrame();
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = 32;
    nv12->height = 16;
    ASSERT_GE(av_frame_get_buffer(nv12.get(), 0), 0);
    // The same frame on both sides rules out a size mismatch, leaving the format as the reason for
    // refusal. The samples are never read here, so they stay unfilled.
    EXPECT_FALSE(sinks::ExpandLimitedRange(*nv12, *nv12));

    const ffmpeg::AvFramePtr source = FilledFrame(AV_PIX_FMT_YUV420P, 32, 16);
    // Same format and height, so only the width differs.
    const ffmpeg::AvFramePtr smaller = FilledFrame(AV_PIX_FMT_YUV420P, 16, 16);
    // A snapshot of the first luma row with its padding: a refused call must leave the target as
    // it was, not partly expanded.
    const std::vector<std::uint8_t> before(smaller->data[0], smaller->data[0] + smaller->linesize[0]);
    EXPECT_FALSE(sinks::ExpandLimitedRange(*source, *smaller));
    EXPECT_EQ(std::vector<std::uint8_t>(smaller->data[0], smaller->data[0] + smaller->linesize[0]),
              before);
}

}  // namespace
}  // namespace sinks_test
