/*
 * Measures the CPU time of decoding a video stream and encoding each picture as JPEG.
 * DecodeEncodeFile sends the whole file through a fresh DecodeEncodeLoop in each pass and keeps
 * the median pass. Within a loop, Open must succeed before Push is called; one frame and one
 * packet are reused for all pictures.
 */
#include "bench/decode_encode_loop.h"

#include <algorithm>
#include <chrono>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench/driver_host.h"

namespace bench {
namespace {

// The picture sink's quantiser (1 best ... 31 smallest).
constexpr int kQuantiser = 31;

}  // namespace

// Succeeds without an encoder when the stream's parameters carry no width. Push then opens it from
// the size of the first decoded frame.
bool DecodeEncodeLoop::Open(const AVCodecParameters* parameters) {
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) return false;
    decoder_ = ffmpeg::MakeCodecContext(codec);
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), parameters) < 0) return false;
    decoder_->thread_count = 1;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) return false;
    return parameters->width <= 0 || OpenEncoder(parameters->width, parameters->height);
}

bool DecodeEncodeLoop::OpenEncoder(int width, int height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return false;
    encoder_ = ffmpeg::MakeCodecContext(codec);
    encoder_->width = width;
    encoder_->height = height;
    // H.264's limited-range 4:2:0 goes to the encoder as it is, as in the sink.
    encoder_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    encoder_->time_base = AVRational{1, 1};
    // Fixes the quantiser instead of steering by bit rate; global_quality takes it in lambda
    // units, hence the factor.
    encoder_->flags |= AV_CODEC_FLAG_QSCALE;
    encoder_->global_quality = kQuantiser * FF_QP2LAMBDA;
    if (avcodec_open2(encoder_.get(), codec, nullptr) < 0) {
        // Push takes a non-null encoder_ as ready for use, so one that failed to open must not
        // stay behind.
        encoder_.reset();
        return false;
    }
    return true;
}

int DecodeEncodeLoop::Push(const AVPacket* packet) {
    int pictures = 0;
    if (avcodec_send_packet(decoder_.get(), packet) < 0) return 0;
    while (avcodec_receive_frame(decoder_.get(), frame_.get()) >= 0) {
        if (!encoder_ && !OpenEncoder(frame_->width, frame_->height)) return pictures;
        // With a fixed quantiser the encoder goes by the quality of each frame, so the value the
        // decoder left there is replaced.
        frame_->quality = encoder_->global_quality;
        // The stream's stamps do not fit the encoder's 1/1 time base and are not needed here.
        frame_->pts = AV_NOPTS_VALUE;
        if (avcodec_send_frame(encoder_.get(), frame_.get()) >= 0 &&
            avcodec_receive_packet(encoder_.get(), output_.get()) >= 0) {
            ++pictures;
            bytes_ += output_->size;
            av_packet_unref(output_.get());
        }
        av_frame_unref(frame_.get());
    }
    return pictures;
}

LoopCost DecodeEncodeFile(const std::string& path, int passes) {
    std::vector<LoopCost> costs;
    for (int pass = 0; pass < passes; ++pass) {
        AVFormatContext* input = nullptr;
        if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return {};
        // The clocks start after the file is opened, so probing and demuxing count but the opening
        // does not.
        const double cpuBefore = ProcessCpuSeconds();
        const auto wallBefore = Clock::now();
        LoopCost cost;
        const int video = avformat_find_stream_info(input, nullptr) >= 0
                              ? av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                              : -1;
        DecodeEncodeLoop loop;
        if (video >= 0 && loop.Open(input->streams[video]->codecpar)) {
            ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
            while (av_read_frame(input, packet.get()) >= 0) {
                if (packet->stream_index == video) cost.pictures += loop.Push(packet.get());
                av_packet_unref(packet.get());
            }
        }
        cost.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
        cost.bytes = loop.Bytes();
        cost.wallSeconds = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        avformat_close_input(&input);
        // One pass without a picture voids the whole result; the comparison below also divides by
        // this count.
        if (cost.pictures == 0) return {};
        costs.push_back(cost);
    }
    if (costs.empty()) return {};
    std::sort(costs.begin(), costs.end(), [](const LoopCost& a, const LoopCost& b) {
        return a.cpuSeconds / static_cast<double>(a.pictures) < b.cpuSeconds / static_cast<double>(b.pictures);
    });
    // Three passes give index 1, the middle one; four give index 2, the upper of the two middle
    // ones.
    return costs[costs.size() / 2];
}

}  // namespace bench
