/*
 * Plays a camera for end-to-end tests: it draws frames that carry their own number as black and
 * white blocks, encodes them with libx264 or MJPEG, and sends them over UDP to a loopback port.
 * Open has to succeed before Send, which draws, encodes and writes one frame per call using the
 * encoder, frame and packet that Open allocated. Close ends the stream and releases them, and the
 * destructor calls it. ReadNumber works apart from that state: it decodes a JPEG and recovers the
 * number from the same block layout, so a test can tell which frame came through.
 */
#include "numbered_camera.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace e2e {

namespace {

constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;

}  // namespace

NumberedCamera::NumberedCamera(Kind kind, std::uint16_t port, int gopSize)
    : kind_(kind), port_(port), gopSize_(gopSize) {}

NumberedCamera::~NumberedCamera() { Close(); }

void NumberedCamera::Close() {
    if (output_ != nullptr) {
        // pb stays null until avio_open succeeds, so after an Open that stopped earlier only the
        // context is freed.
        if (output_->pb != nullptr) {
            av_write_trailer(output_);
            avio_closep(&output_->pb);
        }
        avformat_free_context(output_);
        output_ = nullptr;
    }
    // These calls accept null and reset the pointers, so Close can run twice or after a partial
    // Open.
    avcodec_free_context(&encoder_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

bool NumberedCamera::Open(std::string* error) {
    const bool h264 = kind_ == Kind::kH264Ts;
    const AVCodec* codec = h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) {
        *error = h264 ? "FFmpeg has no libx264 encoder" : "FFmpeg has no MJPEG encoder";
        return false;
    }
    encoder_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (encoder_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        *error = "out of memory";
        return false;
    }
    encoder_->width = kWidth;
    encoder_->height = kHeight;
    encoder_->time_base = AVRational{1, 25};
    encoder_->framerate = AVRational{25, 1};
    encoder_->pix_fmt = h264 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P;
    encoder_->gop_size = gopSize_;
    // Without B-frames packets leave in input order, and no frame waits for a later one.
    encoder_->max_b_frames = 0;
    encoder_->thread_count = 1;
    AVDictionary* options = nullptr;
    if (h264) {
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        // With scene cut detection off, a change of picture adds no keyframe, which leaves the
        // spacing to gopSize_.
        const std::string x264 = "keyint_min=" + std::to_string(gopSize_) + ":scenecut=0";
        av_dict_set(&options, "x264-params", x264.c_str(), 0);
    } else {
        encoder_->flags |= AV_CODEC_FLAG_QSCALE;
        encoder_->global_quality = 5 * FF_QP2LAMBDA;
    }
    const char* format = h264 ? "mpegts" : "mjpeg";
    // 1316 bytes is seven 188-byte transport stream packets per datagram.
    const std::string url = "udp://127.0.0.1:" + std::to_string(port_) + "?pkt_size=1316&localaddr=127.0.0.1";
    if (avformat_alloc_output_context2(&output_, nullptr, format, url.c_str()) < 0 || output_ == nullptr) {
        av_dict_free(&options);
        *error = "no output context";
        return false;
    }
    // The encoder reads this flag while opening, so the output context has to exist before
    // avcodec_open2.
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder_, codec, &options) < 0) {
        av_dict_free(&options);
        *error = "the encoder does not open";
        return false;
    }
    av_dict_free(&options);
    AVStream* stream = avformat_new_stream(output_, nullptr);
    if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder_) < 0) {
        *error = "no output stream";
        return false;
    }
    // Only a hint: writing the header may replace it, which is why Send rescales timestamps to the
    // stream's own time base.
    stream->time_base = encoder_->time_base;
    if (avio_open(&output_->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
        *error = "cannot open " + url;
        return false;
    }
    // Every frame leaves whole at once.
    output_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* muxerOptions = nullptr;
    // With the length in the PES header, a receiver can tell where a frame ends without waiting
    // for the next one.
    if (h264) av_dict_set(&muxerOptions, "omit_video_pes_length", "0", 0);
    const int header = avformat_write_header(output_, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (header < 0) {
        *error = "cannot write the stream header";
        return false;
    }
    frame_->format = encoder_->pix_fmt;
    frame_->width = kWidth;
    frame_->height = kHeight;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        *error = "no frame buffer";
        return false;
    }
    return true;
}

bool NumberedCamera::Send(int number) {
    // The encoder may still hold a reference to the previous picture; this gives the frame its own
    // buffer before drawing.
    if (encoder_ == nullptr || output_ == nullptr || av_frame_make_writable(frame_) < 0) return false;
    // A moving gradient, so that the frames differ beyond their number.
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
        // Luma stays within 40 to 199. For x = 10, y = 20, number = 50 the sum is 180, which wraps
        // to 20 and gives 60.
        for (int x = 0; x < kWidth; ++x) row[x] = static_cast<std::uint8_t>(40 + ((x + y + number * 3) % 160));
    }
    // Bit 0 is the leftmost block, and the row below holds the inverse. Number 5 gives white,
    // black, white, then black on top. Bits from kBits up are not drawn.
    for (int bit = 0; bit < kBits; ++bit) {
        const bool one = ((number >> bit) & 1) != 0;
        for (int y = 0; y < 2 * kBlock; ++y) {
            const bool complement = y >= kBlock;
            std::uint8_t* row = frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
            std::memset(row + bit * kBlock, (one != complement) ? kWhite : kBlack, kBlock);
        }
    }
    // Chroma 128 is neutral, so the picture is grey.
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < kHeight / 2; ++y) {
            std::memset(frame_->data[plane] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[plane], 128,
                        kWidth / 2);
        }
    }
    // The number doubles as the timestamp in 1/25 s units, so numbers must rise from call to call;
    // 50 means two seconds.
    frame_->pts = number;
    if (avcodec_send_frame(encoder_, frame_) < 0) return false;
    // Stays false if the encoder returns no packet; otherwise it reflects the last write.
    bool sent = false;
    while (avcodec_receive_packet(encoder_, packet_) >= 0) {
        av_packet_rescale_ts(packet_, encoder_->time_base, output_->streams[0]->time_base);
        packet_->stream_index = 0;
        sent = av_write_frame(output_, packet_) >= 0;
        av_packet_unref(packet_);
    }
    avio_flush(output_->pb);
    return sent;
}

// Returns -1 if the image does not decode, is too small for the blocks, or breaks the complement
// rule.
int NumberedCamera::ReadNumber(const std::vector<std::uint8_t>& jpeg) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int number = -1;
    if (decoder != nullptr && packet != nullptr && frame != nullptr && avcodec_open2(decoder, codec, nullptr) >= 0 &&
        av_new_packet(packet, static_cast<int>(jpeg.size())) == 0) {
        std::memcpy(packet->data, jpeg.data(), jpeg.size());
        if (avcodec_send_packet(decoder, packet) >= 0 && avcodec_receive_frame(decoder, frame) >= 0 &&
            frame->width >= kBits * kBlock && frame->height >= 2 * kBlock) {
            number = 0;
            for (int bit = 0; bit < kBits && number >= 0; ++bit) {
                // Sampling the block's centre keeps away from edges blurred by compression.
                const int x = bit * kBlock + kBlock / 2;
                const std::uint8_t top = frame->data[0][static_cast<std::ptrdiff_t>(kBlock / 2) * frame->linesize[0] + x];
                const std::uint8_t bottom =
                    frame->data[0][static_cast<std::ptrdiff_t>(kBlock + kBlock / 2) * frame->linesize[0] + x];
                const bool one = top > 128;
                // A flat grey area reads the same in both rows and is rejected here instead of
                // passing for a number.
                if (one == (bottom > 128)) number = -1;  // the complement does not hold
                else if (one) number |= 1 << bit;
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return number;
}

}  // namespace e2e
