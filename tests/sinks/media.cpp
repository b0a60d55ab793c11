/*
 * Paints a flat test picture, encodes it with FFmpeg into packets plus a described stream, and
 * measures the colours of JPEGs decoded again. EncodeTestPictures lets TestPicture draw in RGB and
 * convert, sends that one frame repeatedly with rising time stamps, and gathers the packets
 * through Drain. On the way back DecodeJpeg yields an RgbPicture, whose QuadrantMean can be held
 * against kQuadrantColours with ColourDistance. Failed encoding steps throw, while a JPEG that
 * does not decode comes back as an empty picture or AV_PIX_FMT_NONE, so callers must check the
 * result.
 */
#include "tests/sinks/media.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
}

namespace sinks_test {

// TestPicture indexes this as 2 for the lower half plus 1 for the right half, the same numbering
// as q in QuadrantMean, so the order must not change.
const Rgb kQuadrantColours[4] = {
    {200, 40, 40},   // red
    {40, 170, 60},   // green
    {40, 70, 210},   // blue
    {220, 200, 70},  // yellow
};

// The context owns the stream and frees it with itself, so stream_ is only a borrowed pointer. The
// video type is set here for tests that fill in the parameters by hand and never encode.
TestStream::TestStream() : context_(avformat_alloc_context()) {
    if (!context_) throw std::runtime_error("avformat_alloc_context");
    stream_ = avformat_new_stream(context_.get(), nullptr);
    if (stream_ == nullptr) throw std::runtime_error("avformat_new_stream");
    stream_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
}

namespace {

// Draws in RGB24, where colours can be written directly, and leaves the conversion to the
// encoder's format to swscale. Both sides have the same size, so nothing is scaled.
ffmpeg::AvFramePtr TestPicture(int width, int height, AVPixelFormat format, TestPattern pattern,
                              AVColorRange range) {
    ffmpeg::AvFramePtr rgb = ffmpeg::MakeFrame();
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = width;
    rgb->height = height;
    // Format and size must be set before this call, which derives the plane sizes from them.
    if (av_frame_get_buffer(rgb.get(), 0) < 0) throw std::runtime_error("rgb buffer");
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            static constexpr Rgb kBlack{0, 0, 0};
            static constexpr Rgb kWhite{255, 255, 255};
            // In a 160x120 picture the point (100, 80) gives 2 + 1 = 3, yellow. With an odd width
            // or height the right or lower half is one pixel larger.
            const Rgb& c = pattern == TestPattern::kBlackWhite
                               ? (x >= width / 2 ? kWhite : kBlack)
                               : kQuadrantColours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            // Rows may be padded for alignment, so the row offset uses linesize and not width * 3.
            std::uint8_t* p = rgb->data[0] + y * rgb->linesize[0] + x * 3;
            p[0] = static_cast<std::uint8_t>(c.r);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.b);
        }
    }
    ffmpeg::AvFramePtr out = ffmpeg::MakeFrame();
    out->format = format;
    out->width = width;
    out->height = height;
    if (av_frame_get_buffer(out.get(), 0) < 0) throw std::runtime_error("picture buffer");
    ffmpeg::SwsContextPtr sws(sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height,
                                            format, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) throw std::runtime_error("sws_getContext");
    if (range == AVCOL_RANGE_JPEG) {
        // Full-range levels in a format whose name does not say so.
        int* inverseTable = nullptr;
        int* table = nullptr;
        int sourceFull = 0, targetFull = 0, brightness = 0, contrast = 0, saturation = 0;
        sws_getColorspaceDetails(sws.get(), &inverseTable, &sourceFull, &table, &targetFull,
                                 &brightness, &contrast, &saturation);
        // The settings just read go back unchanged except the target range, 1 for full; otherwise
        // the levels would be squeezed into the limited range.
        sws_setColorspaceDetails(sws.get(), inverseTable, sourceFull, table, 1, brightness,
                                 contrast, saturation);
    }
    sws_scale(sws.get(), rgb->data, rgb->linesize, 0, height, out->data, out->linesize);
    return out;
}

// Takes packets until the encoder returns a negative code: EAGAIN when it wants another frame,
// AVERROR_EOF once it has been flushed.
void Drain(AVCodecContext* encoder, std::vector<ffmpeg::AvPacketPtr>& packets) {
    for (;;) {
        ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
        if (avcodec_receive_packet(encoder, packet.get()) < 0) return;
        packets.push_back(std::move(packet));
    }
}

}  // namespace

std::vector<ffmpeg::AvPacketPtr> EncodeTestPictures(const EncoderSetup& setup, int frameCount,
                                                   TestStream* stream) {
    const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoder.c_str());
    if (codec == nullptr) throw std::runtime_error("no encoder " + setup.encoder);
    ffmpeg::AvCodecContextPtr encoder = ffmpeg::MakeCodecContext(codec);
    encoder->width = setup.width;
    encoder->height = setup.height;
    encoder->pix_fmt = setup.pixelFormat;
    // One tick is one frame, so the loop index below can serve directly as the time stamp.
    encoder->time_base = AVRational{1, 25};
    encoder->framerate = AVRational{25, 1};
    encoder->gop_size = setup.gopSize;
    // Without B-frames the packets leave in picture order, which lets tests match packet n to
    // picture n.
    encoder->max_b_frames = 0;
    encoder->thread_count = 1;
    encoder->color_range = setup.range;
    encoder->sample_aspect_ratio = setup.sampleAspect;
    if (setup.globalHeader) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Both named encoders are set to run fast and without look-ahead. The last branch serves the
    // others, such as mjpeg, mpeg4 and png, with a fixed quantiser of 3 expressed in lambda units.
    if (setup.encoder == "libx264") {
        av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
        av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
    } else if (setup.encoder == "libvpx-vp9") {
        av_opt_set(encoder->priv_data, "deadline", "realtime", 0);
        av_opt_set(encoder->priv_data, "cpu-used", "8", 0);
        av_opt_set(encoder->priv_data, "lag-in-frames", "0", 0);
    } else {
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = 3 * FF_QP2LAMBDA;
        // 4:2:0 to 4:4:4 with limited range is not standard JPEG.
        encoder->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        if (setup.standardHuffmanTables) av_opt_set(encoder->priv_data, "huffman", "default", 0);
    }
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0) {
        throw std::runtime_error("cannot open encoder " + setup.encoder);
    }
    // Full range can come from the setup or from a YUVJ format. Either way the pixels must be
    // converted to it and the frame marked with it, or the levels and their label would disagree.
    const bool fullRange = setup.range == AVCOL_RANGE_JPEG ||
                           setup.pixelFormat == AV_PIX_FMT_YUVJ420P ||
                           setup.pixelFormat == AV_PIX_FMT_YUVJ422P ||
                           setup.pixelFormat == AV_PIX_FMT_YUVJ444P;
    ffmpeg::AvFramePtr picture =
        TestPicture(setup.width, setup.height, setup.pixelFormat, setup.pattern,
                    fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_UNSPECIFIED);
    if (fullRange) picture->color_range = AVCOL_RANGE_JPEG;
    picture->sample_aspect_ratio = setup.sampleAspect;
    std::vector<ffmpeg::AvPacketPtr> packets;
    for (int i = 0; i < frameCount; ++i) {
        // The frame's buffers are reference counted, so the same picture can be sent again with
        // only a new time stamp.
        picture->pts = i;
        if (avcodec_send_frame(encoder.get(), picture.get()) < 0) {
            throw std::runtime_error("send_frame");
        }
        Drain(encoder.get(), packets);
    }
    // A null frame starts the flush; the second Drain then collects what the encoder still held.
    avcodec_send_frame(encoder.get(), nullptr);
    Drain(encoder.get(), packets);
    if (stream != nullptr) {
        // Copied only after the encoder is open, because the extra data does not exist before. The
        // frame rate set next belongs to the stream, not to its codec parameters.
        avcodec_parameters_from_context(stream->parameters(), encoder.get());
        stream->get()->r_frame_rate = AVRational{25, 1};
    }
    return packets;
}

// Each early return leaves width 0 and no pixels. Only a failed temporary file or a missing djpeg
// adds a test failure here; for a JPEG that djpeg rejects, the caller has to look at the size.
RgbPicture DecodeJpeg(const std::vector<std::uint8_t>& jpeg) {
    RgbPicture out;
    // djpeg reads a file of ours and writes a binary PPM to its output.
    char path[] = "/tmp/vacq-sink-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a temporary file for djpeg";
        return out;
    }
    const bool written = write(fd, jpeg.data(), jpeg.size()) == static_cast<ssize_t>(jpeg.size());
    close(fd);
    std::vector<std::uint8_t> ppm;
    // Stays -1 after a short write or a failed popen, so both take the same failure path as a
    // djpeg error.
    int status = -1;
    if (written) {
        const std::string command = std::string("djpeg -ppm ") + path + " 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            std::uint8_t chunk[65536];
            std::size_t n = 0;
            while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) ppm.insert(ppm.end(), chunk, chunk + n);
            status = pclose(pipe);
        }
    }
    // pclose has waited for djpeg by now, so the file is no longer needed.
    unlink(path);
    if (status != 0) {
        // 127 is the shell's exit status for a command it cannot find.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
            ADD_FAILURE() << "djpeg not found: install libjpeg-turbo-progs (make deps)";
        }
        return out;
    }
    // "P6" width height maxval, each followed by one blank, then the pixels.
    int width = 0, height = 0, maxValue = 0, headerLength = 0;
    // A string copy gives sscanf the terminator it needs, and 64 bytes are ample for the header.
    const std::string header(ppm.begin(), ppm.begin() + std::min<std::size_t>(ppm.size(), 64));
    if (std::sscanf(header.c_str(), "P6 %d %d %d%n", &width, &height, &maxValue, &headerLength) != 3 ||
        maxValue != 255) {
        return out;
    }
    const std::size_t pixelBytes = static_cast<std::size_t>(width) * height * 3;
    // For "P6", "64 48" and "255" on three lines, %n reports 12, and the blank after 255 puts the
    // first pixel at 13. The output must then hold at least 13 + 9216 bytes.
    const std::size_t start = static_cast<std::size_t>(headerLength) + 1;
    if (ppm.size() < start + pixelBytes) return out;
    out.width = width;
    out.height = height;
    out.pixels.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start),
                      ppm.begin() + static_cast<std::ptrdiff_t>(start + pixelBytes));
    return out;
}

// One packet is enough since each motion-JPEG picture stands alone. The format is read from the
// decoded frame, not from the context.
AVPixelFormat JpegPixelFormat(const std::vector<std::uint8_t>& jpeg) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    ffmpeg::AvCodecContextPtr decoder = ffmpeg::MakeCodecContext(codec);
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return AV_PIX_FMT_NONE;
    ffmpeg::AvPacketPtr packet = MakeDataPacket(jpeg, AV_PKT_FLAG_KEY);
    ffmpeg::AvFramePtr frame = ffmpeg::MakeFrame();
    if (avcodec_send_packet(decoder.get(), packet.get()) < 0 ||
        avcodec_receive_frame(decoder.get(), frame.get()) < 0) {
        return AV_PIX_FMT_NONE;
    }
    return static_cast<AVPixelFormat>(frame->format);
}

// The rectangle excludes x1 and y1 and must lie inside the picture, as the index is not checked.
// An empty rectangle gives black instead of dividing by zero.
Rgb RgbPicture::Mean(int x0, int y0, int x1, int y1) const {
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            r += p[0];
            g += p[1];
            b += p[2];
            ++n;
        }
    }
    if (n == 0) return {0, 0, 0};
    return {r / n, g / n, b / n};
}

// For 160x120 and q = 3 the quadrant starts at (80, 60), and the mean covers x 100 to 139 and y 75
// to 104. The margin keeps colours that bleed over the edges out of the result.
Rgb RgbPicture::QuadrantMean(int q) const {
    const int w = width / 2;
    const int h = height / 2;
    const int x0 = (q % 2) * w;
    const int y0 = (q / 2) * h;
    return Mean(x0 + w / 4, y0 + h / 4, x0 + w - w / 4, y0 + h - h / 4);
}

// (200, 40, 40) against (190, 45, 40) gives 10, the largest difference and not the sum.
double ColourDistance(const Rgb& a, const Rgb& b) {
    return std::max({std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
}


// The packet owns a reference-counted copy of the bytes, with the zeroed padding FFmpeg's decoders
// expect behind them. The flags are set after av_new_packet because that call resets the fields.
ffmpeg::AvPacketPtr MakeDataPacket(const std::vector<std::uint8_t>& bytes, int flags) {
    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
        throw std::runtime_error("av_new_packet");
    }
    // An empty vector may return a null pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->flags = flags;
    return packet;
}

}  // namespace sinks_test

namespace {
// The encoders' statistics would bury the test output.
[[maybe_unused]] const bool kQuietFfmpeg = [] {
    // Runs during static initialisation, ahead of the tests; errors are still printed.
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();
}  // namespace
