/*
 * Plays a network camera for benchmarks: it encodes synthetic pictures that each carry their own
 * frame number and sends them over UDP on the loopback address. Start opens the encoder and the
 * output and launches a thread that draws, encodes and sends at a steady rate until Stop joins it.
 * The receiving side decodes a picture and passes its luma to ReadFrameNumber, whose result
 * indexes the vectors of capture and send times, so a delay can be worked out per frame. The
 * sending thread writes these times and the byte counts under mutex_, and the getters take the
 * same lock, so they may be called during a run.
 */
#include "bench/stamping_camera.h"

#include <algorithm>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/opt.h>
}

namespace bench {
namespace {

// Luma levels of a 0 and a 1 bit, the ends of limited range and far from the 128 that
// ReadFrameNumber compares with.
constexpr std::uint8_t kBlack = 16;
constexpr std::uint8_t kWhite = 235;

// XORs the four hex digits of a 16-bit number: 0x1234 gives 1^2^3^4 = 4. A single flipped bit
// changes the result, so one misread block is noticed.
int Check(int number) { return (number ^ (number >> 4) ^ (number >> 8) ^ (number >> 12)) & 0xF; }

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

StampingCamera::StampingCamera(StampingCameraOptions options) : options_(options) {}

StampingCamera::~StampingCamera() {
    Stop();
    avcodec_parameters_free(&parameters_);
}

// Stop leaves the parameters allocated, so the pointer stays valid until the destructor frees
// them.
const AVCodecParameters* StampingCamera::Parameters() const { return parameters_; }

bool StampingCamera::Start(std::string* error) {
    const char* encoderName = options_.mjpeg ? "mjpeg" : options_.hevc ? "libx265" : "libx264";
    const AVCodec* codec =
        options_.mjpeg ? avcodec_find_encoder(AV_CODEC_ID_MJPEG) : avcodec_find_encoder_by_name(encoderName);
    if (codec == nullptr) {
        *error = std::string("no ") + encoderName + " encoder in libavcodec";
        return false;
    }
    encoder_ = ffmpeg::MakeCodecContext(codec);
    AVCodecContext* e = encoder_.get();
    e->width = options_.width;
    e->height = options_.height;
    e->pix_fmt = options_.mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    e->time_base = AVRational{1, options_.rateHz};
    e->framerate = AVRational{options_.rateHz, 1};
    e->gop_size = options_.gopSize;
    e->max_b_frames = options_.bFrames;
    // Send measures the CPU time of its own thread only, so work done on encoder worker threads
    // would be missing from senderCpuNs_.
    e->thread_count = 1;
    AVDictionary* codecOptions = nullptr;
    if (options_.mjpeg) {
        e->flags |= AV_CODEC_FLAG_QSCALE;
        // A fixed quantiser, not a bit rate, sets the JPEG size. The value is in lambda units,
        // hence the factor.
        e->global_quality = 5 * FF_QP2LAMBDA;
    } else {
        // A camera's budget: 4 Mbit/s, as the stream of the many-cameras benchmark.
        e->bit_rate = 4'000'000;
        // Peak equals mean, so the buffer below bounds how large one frame can get. It is counted
        // in bits: 400,000 are 50,000 bytes, which fits a datagram of 65,507.
        e->rc_max_rate = 4'000'000;
        // A raw frame must fit one datagram: a smaller buffer keeps key frames below 64 KB.
        e->rc_buffer_size = options_.rawH264 ? 400'000 : 1'000'000;
        av_dict_set(&codecOptions, "preset", "ultrafast", 0);
        if (options_.hevc) {
            // This string asks for 3 B-frames whatever options_.bFrames holds, and for a
            // look-ahead of 5. Packets therefore come out late and not in presentation order,
            // which Send copes with by reading their pts.
            av_dict_set(&codecOptions, "x265-params",
                        "log-level=error:bframes=3:rc-lookahead=5:pools=1:frame-threads=1:scenecut=0", 0);
        } else if (options_.bFrames > 0) {
            // Zero latency would turn the B-frames off.
            av_dict_set(&codecOptions, "profile", "high", 0);
            av_dict_set(&codecOptions, "x264-params",
                        ("sliced-threads=0:scenecut=0:rc-lookahead=5:b-adapt=0:bframes=" +
                         std::to_string(options_.bFrames)).c_str(), 0);
        } else {
            av_dict_set(&codecOptions, "tune", "zerolatency", 0);
            av_dict_set(&codecOptions, "profile", "baseline", 0);
            av_dict_set(&codecOptions, "x264-params", "sliced-threads=0:scenecut=0", 0);
        }
    }
    int r = avcodec_open2(e, codec, &codecOptions);
    av_dict_free(&codecOptions);
    if (r < 0) {
        *error = std::string("cannot open ") + encoderName + ": " + ErrorText(r);
        return false;
    }
    parameters_ = avcodec_parameters_alloc();
    avcodec_parameters_from_context(parameters_, e);

    // A raw frame goes in one datagram; MPEG-TS in datagrams of 7 TS packets.
    const std::string url = "udp://127.0.0.1:" + std::to_string(options_.port) +
                            (options_.rawH264 ? "?pkt_size=65507" : "?pkt_size=1316") + "&localaddr=127.0.0.1";
    const char* format = options_.mjpeg ? "mjpeg" : options_.rawH264 ? "h264" : "mpegts";
    r = avformat_alloc_output_context2(&output_, nullptr, format, url.c_str());
    if (r < 0) {
        *error = "cannot make the output: " + ErrorText(r);
        return false;
    }
    AVStream* stream = avformat_new_stream(output_, nullptr);
    avcodec_parameters_copy(stream->codecpar, parameters_);
    // Only a proposal: writing the header may replace it, as MPEG-TS does with 1/90000. Send
    // therefore rescales to the stream's value and not to the encoder's.
    stream->time_base = e->time_base;
    r = avio_open2(&output_->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
    if (r < 0) {
        *error = "cannot open " + url + ": " + ErrorText(r);
        return false;
    }
    AVDictionary* muxOptions = nullptr;
    if (!options_.mjpeg && !options_.rawH264) {
        // With 1 the muxer leaves the PES length of video at zero, with 0 it writes the length
        // where it fits.
        av_dict_set(&muxOptions, "omit_video_pes_length", options_.writePesLength ? "0" : "1", 0);
    }
    // Every frame leaves at once, not when the output buffer is full.
    av_dict_set(&muxOptions, "flush_packets", "1", 0);
    r = avformat_write_header(output_, &muxOptions);
    av_dict_free(&muxOptions);
    if (r < 0) {
        *error = "cannot start the output: " + ErrorText(r);
        return false;
    }
    stop_.store(false);
    sender_ = std::thread([this] { Send(); });
    return true;
}

void StampingCamera::Stop() {
    stop_.store(true);
    // The thread uses output_, so it must have ended before the trailer is written and the context
    // freed. It looks at stop_ once per frame, so the join can take about a frame interval.
    if (sender_.joinable()) sender_.join();
    if (output_ != nullptr) {
        if (output_->pb != nullptr) {
            av_write_trailer(output_);
            avio_closep(&output_->pb);
        }
        avformat_free_context(output_);
        // Cleared so that a second Stop, such as the destructor's after an explicit one, finds
        // nothing to do.
        output_ = nullptr;
    }
}

void StampingCamera::Draw(AVFrame* frame, int number) {
    // A gradient that moves by two pixels a frame with sensor-like noise, a
    // grey box crossing the picture, and the number's blocks.
    if (noise_.empty()) {
        std::uint32_t seed = 12345;
        // Twice the picture's samples, made once with a fixed seed, so runs see the same noise.
        // Values lie between -6 and 6.
        noise_.resize(static_cast<std::size_t>(frame->width) * frame->height * 2);
        for (auto& n : noise_) {
            seed = seed * 1664525u + 1013904223u;
            n = static_cast<std::int8_t>(static_cast<int>((seed >> 24) % 13) - 6);
        }
    }
    // Each frame starts elsewhere in the table, so the noise is not a still pattern. The offset
    // stays below one picture, and one more picture is read from there, so reading ends inside the
    // table. At 1280x720 frame 1 starts at 506816 and frame 2 at 1013632 - 921600 = 92032.
    const std::size_t offset = (static_cast<std::size_t>(number) * 7919u * 64u) % (noise_.size() / 2);
    const int shift = 2 * number;
    for (int y = 0; y < frame->height; ++y) {
        std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        const std::int8_t* n = noise_.data() + offset + static_cast<std::size_t>(y) * frame->width;
        for (int x = 0; x < frame->width; ++x) {
            // The sum runs from 32 + 0 - 6 = 26 to 32 + 127 + 6 = 165, so it cannot wrap in eight
            // bits.
            row[x] = static_cast<std::uint8_t>(32 + ((x + y / 2 + shift) & 0x7F) + n[x]);
        }
    }
    // The picture must be wider than 160, or the modulo has no valid range. At 1280 the box starts
    // over after 1120 / 8 = 140 frames.
    const int boxX = (number * 8) % (frame->width - 160);
    for (int y = 300; y < 460 && y < frame->height; ++y) {
        std::memset(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0] + boxX, 200, 160);
    }
    // Number in the low 16 bits, check digit above: 0x1234 becomes 0x41234. Numbers repeat after
    // 65536 frames. The blocks are drawn last in luma so that nothing covers them.
    const int value = (number & 0xFFFF) | (Check(number & 0xFFFF) << 16);
    for (int bit = 0; bit < kBits; ++bit) {
        const std::uint8_t level = (value >> bit) & 1 ? kWhite : kBlack;
        for (int y = 0; y < kBlock; ++y) {
            std::memset(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0] + bit * kBlock, level,
                        kBlock);
        }
    }
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < frame->height / 2; ++y) {
            // 128 is neutral chroma, so the picture is grey. Both planes are half size, as 4:2:0
            // has them.
            std::memset(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane], 128,
                        frame->width / 2);
        }
    }
}

void StampingCamera::Send() {
    ffmpeg::AvFramePtr frame = ffmpeg::MakeFrame();
    frame->width = options_.width;
    frame->height = options_.height;
    frame->format = encoder_->pix_fmt;
    av_frame_get_buffer(frame.get(), 0);
    auto threadCpuNs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const std::int64_t cpuStart = threadCpuNs();
    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    // A positive clockPpm makes the camera run fast: 25 Hz with 100 ppm gives about 39,996,000 ns
    // instead of 40,000,000.
    const double intervalNs = 1e9 / options_.rateHz / (1.0 + options_.clockPpm * 1e-6);
    const Clock::time_point start = Clock::now();
    for (int number = options_.firstNumber; !stop_.load(); ++number) {
        // Computed from the start and not from the previous frame, so errors do not add up, and
        // after a slow frame the sleep returns at once until the schedule is met again.
        const Clock::time_point capture =
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::nano>(intervalNs * (number - options_.firstNumber)));
        std::this_thread::sleep_until(capture);
        // The encoder may still hold a reference to the last picture. Drawing over a shared buffer
        // would alter a frame not yet encoded.
        if (av_frame_make_writable(frame.get()) < 0) break;
        Draw(frame.get(), number);
        frame->pts = number - options_.firstNumber;
        if (avcodec_send_frame(encoder_.get(), frame.get()) < 0) break;
        while (avcodec_receive_packet(encoder_.get(), packet.get()) >= 0) {
            // With B-frames or a look-ahead the packet is an earlier frame:
            // its presentation time tells which.
            const int sentNumber = options_.firstNumber + static_cast<int>(packet->pts);
            // Taken from pts before the rescaling below, while one unit is still one frame.
            const Clock::time_point sentCapture =
                start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::nano>(intervalNs * static_cast<double>(packet->pts)));
            if (static_cast<int>(kept_.size()) < options_.keptPackets) {
                ffmpeg::AvPacketPtr copy = ffmpeg::MakePacket();
                // Shares the payload and keeps the encoder's time base, as the rescaling comes
                // later.
                av_packet_ref(copy.get(), packet.get());
                kept_.push_back(std::move(copy));
            }
            const int size = packet->size;
            av_packet_rescale_ts(packet.get(), encoder_->time_base, output_->streams[0]->time_base);
            packet->stream_index = 0;
            const Clock::time_point sent = Clock::now();
            {
                // Recorded before the write, so a receiver that already has the frame also finds
                // its times.
                std::lock_guard lock(mutex_);
                if (sentNumber >= 0) {
                    const auto index = static_cast<std::size_t>(sentNumber);
                    // Indexed by absolute frame number. Entries below firstNumber, and frames not
                    // sent yet, keep a default time point.
                    if (sendTimes_.size() <= index) sendTimes_.resize(index + 1);
                    sendTimes_[index] = sent;
                    if (captureTimes_.size() <= index) captureTimes_.resize(index + 1);
                    captureTimes_[index] = sentCapture;
                }
                bytes_ += size;
                // A PES packet's length field holds 16 bits: larger frames go without it.
                if (size > 65000) ++largeFrames_;
            }
            (void)av_write_frame(output_, packet.get());
            av_packet_unref(packet.get());
        }
        senderCpuNs_.store(threadCpuNs() - cpuStart);
    }
}

std::vector<Clock::time_point> StampingCamera::SendTimes() {
    std::lock_guard lock(mutex_);
    return sendTimes_;
}

std::vector<Clock::time_point> StampingCamera::CaptureTimes() {
    std::lock_guard lock(mutex_);
    return captureTimes_;
}

int StampingCamera::LargeFrames() {
    std::lock_guard lock(mutex_);
    return largeFrames_;
}

double StampingCamera::MeanFrameBytes() {
    std::lock_guard lock(mutex_);
    // Leaves out the unused entries below firstNumber: 150 entries from number 100 count as 50
    // frames. The min keeps the unsigned subtraction from wrapping while little or nothing has
    // been sent.
    const std::size_t frames = sendTimes_.size() - std::min(sendTimes_.size(), static_cast<std::size_t>(options_.firstNumber));
    return frames == 0 ? 0.0 : static_cast<double>(bytes_) / static_cast<double>(frames);
}

int StampingCamera::ReadFrameNumber(const std::uint8_t* luma, int stride, int lowres) {
    // A decoder with lowres halves each side per step, so the blocks shrink alike.
    const int block = kBlock >> lowres;
    int value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        // The block's middle, away from the edges the encoders smear.
        const std::uint8_t* p = luma + static_cast<std::ptrdiff_t>(block / 2) * stride + bit * block + block / 2;
        if (*p > 128) value |= 1 << bit;
    }
    const int number = value & 0xFFFF;
    // Returns -1 when the check digit does not match, so callers must test for it before using the
    // number as an index.
    return (value >> 16) == Check(number) ? number : -1;
}

}  // namespace bench
