// The reader's own framing: JPEG images end at their end-of-image marker,
// however the bytes are cut into packets; MPEG-TS PES packets go on as they
// come, and the pieces of a PES too long for the demuxer's buffer are joined.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ipcamera/complete_frames.h"
#include "ffmpeg/owners.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ipcamera::CompleteFrames;

// A small JPEG as far as its markers go: an APP0 segment whose payload holds
// an end-of-image pair, a table, a start of scan, coded data with a stuffed
// 0xFF, a restart marker and fill bytes before the end of image.
Bytes Jpeg(std::uint8_t tag) {
    return {0xFF, 0xD8,
            0xFF, 0xE0, 0x00, 0x08, 'J', 'F', 0xFF, 0xD9, tag, 0x00,
            0xFF, 0xDB, 0x00, 0x05, 0x01, 0x02, 0x03,
            0xFF, 0xDA, 0x00, 0x04, 0x11, 0x22,
            0x12, 0xFF, 0x00, 0x34, tag, 0xFF, 0xD0, 0x56, 0xFF, 0x00,
            0xFF, 0xFF, 0xD9};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Collected {
    std::vector<Bytes> frames;
    std::vector<const AVPacket*> packets;
    std::vector<std::int64_t> positions;
    std::vector<int> flags;
};

// Pushes `stream` cut into pieces of the given sizes (the rest in one).
Collected PushPieces(CompleteFrames& framer, const Bytes& stream, const std::vector<std::size_t>& cuts,
                     std::int64_t pos = -1) {
    Collected got;
    const CompleteFrames::HandOn handOn = [&](const AVPacket* frame) {
        got.frames.emplace_back(frame->data, frame->data + frame->size);
        got.packets.push_back(frame);
        got.positions.push_back(frame->pos);
        got.flags.push_back(frame->flags);
    };
    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    std::size_t at = 0;
    std::size_t cut = 0;
    while (at < stream.size()) {
        const std::size_t size = cut < cuts.size() ? std::min(cuts[cut++], stream.size() - at) : stream.size() - at;
        EXPECT_EQ(av_new_packet(packet.get(), static_cast<int>(size)), 0);
        std::memcpy(packet->data, stream.data() + at, size);
        packet->pos = pos;
        framer.Push(packet.get(), handOn);
        av_packet_unref(packet.get());
        at += size;
    }
    return got;
}

TEST(CompleteFramesTest, JpegImageEndsAtItsEndOfImageWhereverThePacketsAreCut) {
    const Bytes image = Jpeg(0x42);
    for (std::size_t cut = 1; cut < image.size(); ++cut) {
        CompleteFrames framer;
        framer.UseFraming(CompleteFrames::Framing::kJpegImages);
        const Collected got = PushPieces(framer, image, {cut});
        ASSERT_EQ(got.frames.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(got.frames[0], image) << "cut at " << cut;
        EXPECT_NE(got.flags[0] & AV_PKT_FLAG_KEY, 0);
    }
    // Byte by byte: the image goes on with its last byte, not later.
    CompleteFrames framer;
    framer.UseFraming(CompleteFrames::Framing::kJpegImages);
    const Collected got = PushPieces(framer, image, std::vector<std::size_t>(image.size() - 1, 1));
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], image);
}

TEST(CompleteFramesTest, JpegStreamCases) {
    const Bytes a = Jpeg(1), b = Jpeg(2), c = Jpeg(3);
    const Bytes damaged(a.begin(), a.begin() + 28);  // cut off in its coded data
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
    } cases[] = {
        {"three in one packet", Concat({a, b, c}), {a, b, c}},
        {"bytes before and between images are no picture", Concat({{0x00, 0xFF, 0x12}, a, {0x77, 0xFF}, b}), {a, b}},
        // As FFmpeg's parser cuts it: the damaged image up to the next start.
        {"an image without its end goes on when the next begins", Concat({damaged, b}), {damaged, b}},
        {"an image not yet ended is held", Concat({a, damaged}), {a}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}}) {
            CompleteFrames framer;
            framer.UseFraming(CompleteFrames::Framing::kJpegImages);
            const Collected got =
                PushPieces(framer, c.stream, std::vector<std::size_t>(c.stream.size() / piece + 1, piece));
            EXPECT_EQ(got.frames, c.frames) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(CompleteFramesTest, PesPacketsGoOnAsTheyComeAndPiecesOfOnePesAreJoined) {
    const std::size_t piece = CompleteFrames::kPesPieceSize + 100;
    Bytes big(piece + 5000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes small(3000, 0x33);

    CompleteFrames framer;
    framer.UseFraming(CompleteFrames::Framing::kPesPackets);
    // A PES below the piece size is the packet itself, handed on at once.
    Collected got = PushPieces(framer, small, {}, 100);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], small);
    // A long PES in two pieces with the position of its first TS packet:
    // one frame once the shorter last piece is in.
    got = PushPieces(framer, big, {piece}, 200);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], big);
    EXPECT_EQ(got.positions[0], 200);
    // A first piece followed by another PES: the held one goes on first.
    const Bytes exactly(piece, 0x44);
    got = PushPieces(framer, exactly, {}, 300);
    EXPECT_TRUE(got.frames.empty());
    got = PushPieces(framer, small, {}, 400);
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0], exactly);
    EXPECT_EQ(got.frames[1], small);
    EXPECT_EQ(got.positions[0], 300);
    EXPECT_EQ(got.positions[1], 400);
}

TEST(CompleteFramesTest, PacketsAsReadGoOnUnchanged) {
    CompleteFrames framer;
    EXPECT_EQ(framer.GetFraming(), CompleteFrames::Framing::kAsRead);
    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    ASSERT_EQ(av_new_packet(packet.get(), 10), 0);
    const AVPacket* seen = nullptr;
    framer.Push(packet.get(), [&](const AVPacket* p) { seen = p; });
    EXPECT_EQ(seen, packet.get());
    EXPECT_EQ(CompleteFrames::FramingOf("mpegts"), CompleteFrames::Framing::kPesPackets);
    EXPECT_EQ(CompleteFrames::FramingOf("mjpeg"), CompleteFrames::Framing::kJpegImages);
    EXPECT_EQ(CompleteFrames::FramingOf("rtsp"), CompleteFrames::Framing::kAsRead);
}

}  // namespace
