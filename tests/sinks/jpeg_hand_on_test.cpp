// Reading whether a packet is a whole baseline JPEG, and the segments added
// to one before it is handed on.

#include "sinks/jpeg_hand_on.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "tests/sinks/media.h"

namespace sinks_test {
namespace {

// Copies the data, so the bytes can be changed or kept after the packet has gone.
std::vector<std::uint8_t> Bytes(const ffmpeg::AvPacketPtr& packet) {
    return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

// Makes one 96 x 64 picture. The aspect decides about the JFIF header: 1:1 gives a picture with
// one, 0:1 a picture without. Standard tables are needed wherever the tables are taken out later,
// because only those can be put back without knowing the picture.
std::vector<std::uint8_t> TestJpeg(AVPixelFormat format, bool standardTables, AVRational aspect) {
    EncoderSetup setup{"mjpeg", format, 96, 64};
    setup.standardHuffmanTables = standardTables;
    setup.sampleAspect = aspect;
    auto packets = EncodeTestPictures(setup, 1, nullptr);
    return Bytes(packets.at(0));
}

sinks::JpegLayout Layout(const std::vector<std::uint8_t>& jpeg) {
    return sinks::ReadJpegLayout(jpeg.data(), jpeg.size());
}

TEST(JpegLayout, WholeBaselinePicturesWithAndWithoutTheirTablesAreComplete) {
    const auto jpeg = TestJpeg(AV_PIX_FMT_YUVJ422P, false, {1, 1});
    sinks::JpegLayout layout = Layout(jpeg);
    EXPECT_TRUE(layout.complete);
    EXPECT_EQ(layout.width, 96);
    EXPECT_EQ(layout.height, 64);
    EXPECT_FALSE(layout.lacksHuffmanTables);
    EXPECT_TRUE(layout.hasJfif);
    EXPECT_FALSE(sinks::NeedsSegments(layout));

    // The opposite of the first picture: without Huffman tables and without a JFIF header. It is
    // still complete, because both can be added.
    layout = Layout(WithoutHuffmanTables(TestJpeg(AV_PIX_FMT_YUVJ420P, true, {0, 1})));
    EXPECT_TRUE(layout.complete);
    EXPECT_TRUE(layout.lacksHuffmanTables);
    EXPECT_FALSE(layout.hasJfif);
    EXPECT_TRUE(sinks::NeedsSegments(layout));
    // The RTP/JPEG depacketiser ends each picture with its end marker twice:
    // complete all the same, and the picture ends at the first one.
    auto twice = jpeg;
    for (int i = 0; i < 2; ++i) twice.insert(twice.end(), {0xFF, 0xD9});
    layout = Layout(twice);
    EXPECT_TRUE(layout.complete);
    // The end is the offset just behind the first end marker, so the repeated markers are not part
    // of the picture.
    EXPECT_EQ(layout.end, jpeg.size());
    EXPECT_EQ(Layout(jpeg).end, jpeg.size());
}

TEST(JpegLayout, CutDamagedOrNonBaselinePicturesAreNotComplete) {
    const auto jpeg = TestJpeg(AV_PIX_FMT_YUVJ420P, false, {1, 1});
    ASSERT_TRUE(Layout(jpeg).complete);
    // The baseline start-of-frame marker. From its offset, the marker takes bytes 0 and 1, the
    // length 2 and 3, and the sample precision byte 4. The cases below change or cut at these
    // places.
    const std::uint8_t sofMarker[2] = {0xFF, 0xC0};
    const auto sof = std::search(jpeg.begin(), jpeg.end(), sofMarker, sofMarker + 2);
    ASSERT_NE(sof, jpeg.end());
    const auto sofAt = static_cast<std::size_t>(sof - jpeg.begin());

    std::map<std::string, std::vector<std::uint8_t>> cases;
    cases["cut in the scan"] = std::vector<std::uint8_t>(jpeg.begin(), jpeg.end() - 40);
    cases["no end marker"] = std::vector<std::uint8_t>(jpeg.begin(), jpeg.end() - 2);
    cases["bytes after the end"] = jpeg;
    // One stray byte is enough to refuse a picture, while a repeated end marker is not.
    cases["bytes after the end"].push_back(0);
    cases["bytes after a repeated end"] = jpeg;
    cases["bytes after a repeated end"].insert(cases["bytes after a repeated end"].end(), {0xFF, 0xD9, 0x00});
    cases["progressive"] = jpeg;
    // Turns the baseline marker FF C0 into FF C2, the one for progressive pictures.
    cases["progressive"][sofAt + 1] = 0xC2;
    cases["12 bits"] = jpeg;
    cases["12 bits"][sofAt + 4] = 12;
    // Ends two bytes after the frame header's length field, so that length points beyond the data.
    cases["segment longer than the packet"] = std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(sofAt + 6));
    cases["no start marker"] = std::vector<std::uint8_t>(jpeg.begin() + 2, jpeg.end());
    cases["empty"] = {};
    cases["not a JPEG"] = std::vector<std::uint8_t>(500, 0x5A);
    // Tables defined for luminance only, while the chrominance scans need theirs.
    {
        const auto standard = sinks::StandardHuffmanTables();
        // Takes 4 bytes of marker and length, then two tables, each with 1 byte for class and id,
        // 16 counts and its symbols, 12 and 162 of them. That makes 212 bytes.
        std::vector<std::uint8_t> lumaOnly(standard.begin(), standard.begin() + 4 + 17 + 12 + 17 + 162);
        // The length field must match the shortened segment. It counts itself but not the marker,
        // so it becomes 212 - 2 = 210, high byte first.
        lumaOnly[2] = static_cast<std::uint8_t>((lumaOnly.size() - 2) >> 8);
        lumaOnly[3] = static_cast<std::uint8_t>((lumaOnly.size() - 2) & 0xFF);
        auto stripped = WithoutHuffmanTables(TestJpeg(AV_PIX_FMT_YUVJ420P, true, {1, 1}));
        // Behind the two bytes of the start marker, where a segment may stand.
        stripped.insert(stripped.begin() + 2, lumaOnly.begin(), lumaOnly.end());
        cases["tables in part"] = stripped;
    }
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(Layout(bytes).complete) << name;
    }
    // A null pointer must be refused even when the size claims that there is data.
    EXPECT_FALSE(sinks::ReadJpegLayout(nullptr, 10).complete);
}

// (class, id) -> the table's counts and symbols, from every DHT segment.
std::map<int, std::vector<std::uint8_t>> HuffmanTables(const std::vector<std::uint8_t>& jpeg) {
    std::map<int, std::vector<std::uint8_t>> tables;
    // Skips the start marker, which has no length field.
    std::size_t pos = 2;
    // Stops at the first scan (DA), because the coded data behind it is not divided into segments
    // with lengths.
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA) {
        const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        if (jpeg[pos + 1] == 0xC4) {
            // One segment may hold several tables, so this walks on until the segment's length is
            // used up.
            for (std::size_t at = pos + 4; at < pos + 2 + length;) {
                std::size_t symbols = 0;
                // The 16 counts say how many codes there are of each length from 1 to 16 bits.
                // Their sum is the number of symbols that follow.
                for (int i = 1; i <= 16; ++i) symbols += jpeg[at + static_cast<std::size_t>(i)];
                // The key is the byte that holds class and id. The value starts behind it and
                // covers the 16 counts and the symbols. A table with 12 symbols takes 17 + 12 = 29
                // bytes in all.
                tables[jpeg[at]] = std::vector<std::uint8_t>(
                    jpeg.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    jpeg.begin() + static_cast<std::ptrdiff_t>(at + 17 + symbols));
                at += 17 + symbols;
            }
        }
        pos += 2 + length;
    }
    return tables;
}

TEST(JpegHandOn, AddedTablesAreTheStandardOnesThatFfmpegWritesToo) {
    const auto ffmpegTables = HuffmanTables(TestJpeg(AV_PIX_FMT_YUVJ420P, true, {1, 1}));
    // HuffmanTables starts reading at offset 2, so the bare segments need a start marker in front.
    std::vector<std::uint8_t> ours = {0xFF, 0xD8};
    ours.insert(ours.end(), sinks::StandardHuffmanTables().begin(),
                sinks::StandardHuffmanTables().end());
    // Two classes, DC and AC, each for luminance and chrominance.
    ASSERT_EQ(ffmpegTables.size(), 4u);
    // Compares maps, so it does not matter how the tables are spread over segments.
    EXPECT_EQ(HuffmanTables(ours), ffmpegTables);
}

TEST(JpegHandOn, MissingTablesAndJfifHeaderAreAddedAndTheRestKeptAsSent) {
    const auto sent = WithoutHuffmanTables(TestJpeg(AV_PIX_FMT_YUVJ422P, true, {0, 1}));
    const sinks::JpegLayout layout = Layout(sent);
    ASSERT_TRUE(layout.complete);
    std::vector<std::uint8_t> out;
    sinks::AddMissingSegments(sent.data(), sent.size(), layout, {4, 3}, &out);

    const sinks::JpegLayout added = Layout(out);
    EXPECT_TRUE(added.complete);
    EXPECT_FALSE(added.lacksHuffmanTables);
    EXPECT_TRUE(added.hasJfif);
    // JFIF 1.02, no units, 4:3.
    const std::vector<std::uint8_t> jfif = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0,
                                            1, 2, 0, 0, 4, 0, 3, 0, 0};
    // The header must stand directly behind the start marker. Its 2 marker bytes and the length of
    // 16 make 18 bytes, from offset 2 up to 20.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 2, out.begin() + 20), jfif);
    // Everything after the added segments is the picture as sent.
    EXPECT_EQ(std::vector<std::uint8_t>(out.end() - static_cast<std::ptrdiff_t>(sent.size() - layout.firstScanOffset), out.end()),
              std::vector<std::uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(layout.firstScanOffset), sent.end()));
    // The sizes add up exactly, so nothing but the header and the tables was added and nothing was
    // lost.
    EXPECT_EQ(out.size(), sent.size() + jfif.size() + sinks::StandardHuffmanTables().size());
    // An independent decoder shows the picture.
    const RgbPicture picture = DecodeJpeg(out);
    ASSERT_EQ(picture.width, 96);
    for (int q = 0; q < 4; ++q) {
        // JPEG loses detail, so the mean colour of each quadrant only has to be near the one
        // drawn. Wrong tables could pass the layout checks but would spoil the colours here.
        EXPECT_LT(ColourDistance(picture.QuadrantMean(q), kQuadrantColours[q]), 16.0) << q;
    }
}

}  // namespace
}  // namespace sinks_test
