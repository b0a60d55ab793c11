// Picture sink throughput: frames per second of CImageSink_Picture on one
// input file, demuxing included, as the reading thread runs it. run.sh sets
// the figures beside those of the ffmpeg command on the same file. A bare
// decode-and-encode loop shows what the sink adds to that work.
//
//   bench_picture_sink --input=FILE [--input=FILE ...] [benchmark flags]
//   bench_picture_sink --input=FILE ... --save-pictures=DIR
//   bench_picture_sink [benchmark flags]
//
// The second form times nothing: it runs the sink once over each input and
// writes the JPEGs it delivers to DIR/NAME/NNNNN.jpg (NAME the input's file
// name), for run.sh to measure their quality. Without inputs it times the
// limited-to-full range expansion of one picture: the sink's own fast path,
// and libswscale doing the same as the command's auto-inserted scaler.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "bench/bench_support.h"
#include "sinks/image_sink_picture.h"
#include "sinks/range_expansion.h"

namespace {

// Runs the sink over the whole file as the reading thread would; the number
// of pictures handed to the host, or an error text.
std::int64_t RunSink(const std::string& path, CQuorPacket* channel, const char** error) {
    int video = -1;
    bench::InputPtr input = bench::OpenInput(path, &video);
    if (!input) {
        *error = "cannot open input";
        return 0;
    }
    CImageSink_Picture sink;
    if (sink.OpenStream(channel, input->streams[video], nullptr, nullptr) != 0) {
        *error = "cannot open sink";
        return 0;
    }
    sink.OnStartAcquisition();
    const std::int64_t before = bench::Counters().handOffs.load();
    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == video) (void)sink.PushPacket(packet.get());
        av_packet_unref(packet.get());
    }
    return bench::Counters().handOffs.load() - before;
}

void PictureSink(benchmark::State& state, const std::string& path) {
    auto channel = bench::MakeChannel(8388608);
    std::int64_t pictures = 0;
    for (auto _ : state) {
        const char* error = nullptr;
        pictures += RunSink(path, channel.get(), &error);
        if (error != nullptr) {
            state.SkipWithError(error);
            return;
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures),
                                               benchmark::Counter::kIsRate);
    state.counters["pictures"] = static_cast<double>(pictures) / state.iterations();
}

// The least the sink can cost: decode, and encode every frame in the
// decoder's own format at the same fixed quantiser, with nothing around it.
// The levels are left as decoded, as the sink did before it expanded limited
// range: this is the work of that sink. With `expand`, limited range is
// expanded to full first, into a frame of the loop's own (the decoder keeps
// its pictures for reference), as the sink does: the least work of the sink
// as it is. The number of pictures, or an error text.
std::int64_t RunBareLoop(const std::string& path, bool expand, const char** error) {
    int video = -1;
    bench::InputPtr input = bench::OpenInput(path, &video);
    if (!input) {
        *error = "cannot open input";
        return 0;
    }
    const AVCodecParameters* parameters = input->streams[video]->codecpar;
    const AVCodec* decoderCodec = avcodec_find_decoder(parameters->codec_id);
    ffmpeg::AvCodecContextPtr decoder = ffmpeg::MakeCodecContext(decoderCodec);
    avcodec_parameters_to_context(decoder.get(), parameters);
    if (avcodec_open2(decoder.get(), decoderCodec, nullptr) < 0) {
        *error = "cannot open decoder";
        return 0;
    }
    const AVCodec* encoderCodec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    ffmpeg::AvCodecContextPtr encoder = ffmpeg::MakeCodecContext(encoderCodec);
    encoder->width = parameters->width;
    encoder->height = parameters->height;
    encoder->pix_fmt = CImageSink_Picture::ChooseEncoderInput(decoder->pix_fmt, decoder->color_range)
                           .encoderFormat;
    encoder->time_base = AVRational{1, 1};
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    encoder->global_quality = CImageSink_Picture::kEncoderQuantiser * FF_QP2LAMBDA;
    if (avcodec_open2(encoder.get(), encoderCodec, nullptr) < 0) {
        *error = "cannot open encoder";
        return 0;
    }
    ffmpeg::AvFramePtr expanded = ffmpeg::MakeFrame();
    expanded->format = encoder->pix_fmt;
    expanded->width = encoder->width;
    expanded->height = encoder->height;
    if (expand && av_frame_get_buffer(expanded.get(), 0) < 0) {
        *error = "cannot allocate a picture";
        return 0;
    }
    std::int64_t pictures = 0;
    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    ffmpeg::AvPacketPtr output = ffmpeg::MakePacket();
    ffmpeg::AvFramePtr frame = ffmpeg::MakeFrame();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == video && avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
            while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
                AVFrame* picture = frame.get();
                if (expand && sinks::ExpandLimitedRange(*frame, *expanded)) picture = expanded.get();
                picture->quality = encoder->global_quality;
                picture->pts = AV_NOPTS_VALUE;
                if (avcodec_send_frame(encoder.get(), picture) >= 0 &&
                    avcodec_receive_packet(encoder.get(), output.get()) >= 0) {
                    ++pictures;
                    av_packet_unref(output.get());
                }
                av_frame_unref(frame.get());
            }
        }
        av_packet_unref(packet.get());
    }
    return pictures;
}

void BareDecodeEncode(benchmark::State& state, const std::string& path, bool expand) {
    std::int64_t pictures = 0;
    for (auto _ : state) {
        const char* error = nullptr;
        pictures += RunBareLoop(path, expand, &error);
        if (error != nullptr) {
            state.SkipWithError(error);
            return;
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures),
                                               benchmark::Counter::kIsRate);
}

}  // namespace

ffmpeg::AvFramePtr MakePicture(AVPixelFormat format, int width, int height) {
    ffmpeg::AvFramePtr frame = ffmpeg::MakeFrame();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : height / 2;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                frame->data[plane][y * frame->linesize[plane] + x] = static_cast<std::uint8_t>(x + y);
            }
        }
    }
    return frame;
}

// One 4:2:0 picture expanded by the sink's fast path, into a second picture
// (the decoder keeps its reference pictures) or in place.
void RangeExpansion(benchmark::State& state, int width, int height, bool inPlace) {
    ffmpeg::AvFramePtr source = MakePicture(AV_PIX_FMT_YUV420P, width, height);
    ffmpeg::AvFramePtr target = MakePicture(AV_PIX_FMT_YUVJ420P, width, height);
    for (auto _ : state) {
        (void)sinks::ExpandLimitedRange(*source, inPlace ? *source : *target);
        benchmark::ClobberMemory();
    }
}

// The same expansion by libswscale, YUV420P to YUVJ420P.
void RangeExpansionBySwscale(benchmark::State& state, int width, int height) {
    ffmpeg::AvFramePtr source = MakePicture(AV_PIX_FMT_YUV420P, width, height);
    ffmpeg::AvFramePtr target = MakePicture(AV_PIX_FMT_YUVJ420P, width, height);
    ffmpeg::SwsContextPtr scaler(sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height,
                                               AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr,
                                               nullptr));
    for (auto _ : state) {
        sws_scale(scaler.get(), source->data, source->linesize, 0, height, target->data,
                  target->linesize);
        benchmark::ClobberMemory();
    }
}

// The sink's own cost per picture, demuxing left out: the file's packets are
// read beforehand and pushed from memory. For motion-JPEG inputs, once with
// every picture decoded and encoded again and once handed on as sent.
void PushPerPicture(benchmark::State& state, const std::string& path, bool jpegAsSent) {
    int video = -1;
    bench::InputPtr input = bench::OpenInput(path, &video);
    if (!input) {
        state.SkipWithError("cannot open input");
        return;
    }
    std::vector<ffmpeg::AvPacketPtr> packets;
    for (;;) {
        ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
        if (av_read_frame(input.get(), packet.get()) < 0) break;
        if (packet->stream_index == video) packets.push_back(std::move(packet));
    }
    auto channel = bench::MakeChannel(8388608);
    std::int64_t pictures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CImageSink_Picture sink;
        sink.SetJpegAsSent(jpegAsSent);
        if (sink.OpenStream(channel.get(), input->streams[video], nullptr, nullptr) != 0) {
            state.SkipWithError("cannot open sink");
            return;
        }
        sink.OnStartAcquisition();
        const std::int64_t before = bench::Counters().handOffs.load();
        state.ResumeTiming();
        for (const auto& packet : packets) (void)sink.PushPacket(packet.get());
        pictures += bench::Counters().handOffs.load() - before;
    }
    state.counters["per_picture"] = benchmark::Counter(
        static_cast<double>(pictures), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["pictures"] = static_cast<double>(pictures) / state.iterations();
}

// Writes the sink's pictures of each input to folder/NAME/; 0 on success.
int SavePictures(const std::vector<std::string>& inputs, const std::string& folder) {
    auto channel = bench::MakeChannel(8388608);
    for (const std::string& path : inputs) {
        const std::string target = folder + "/" + bench::BaseName(path);
        std::filesystem::create_directories(target);
        bench::SaveHandOffsTo(target);
        const char* error = nullptr;
        const std::int64_t pictures = RunSink(path, channel.get(), &error);
        bench::SaveHandOffsTo("");
        if (error != nullptr) {
            std::cerr << path << ": " << error << "\n";
            return 1;
        }
        std::cout << bench::BaseName(path) << " " << pictures << "\n";
    }
    return 0;
}

int main(int argc, char** argv) {
    const auto inputs = bench::TakeInputs(&argc, argv);
    bench::InstallCountingHost();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--save-pictures=", 16) == 0) {
            return SavePictures(inputs, argv[i] + 16);
        }
    }
    if (inputs.empty()) {
        for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            benchmark::RegisterBenchmark(("RangeExpansion/" + size).c_str(), RangeExpansion, width,
                                         height, false)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("RangeExpansionInPlace/" + size).c_str(), RangeExpansion,
                                         width, height, true)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("RangeExpansionBySwscale/" + size).c_str(),
                                         RangeExpansionBySwscale, width, height)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (const std::string& path : inputs) {
        if (bench::BaseName(path).rfind("mjpeg", 0) == 0) {
            for (const bool asSent : {false, true}) {
                benchmark::RegisterBenchmark(
                    ((asSent ? "PushJpegAsSent/" : "PushEncodedAgain/") + bench::BaseName(path)).c_str(),
                    PushPerPicture, path, asSent)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.5);
            }
        }
        benchmark::RegisterBenchmark(("PictureSink/" + bench::BaseName(path)).c_str(), PictureSink,
                                     path)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BareDecodeEncode/" + bench::BaseName(path)).c_str(),
                                     BareDecodeEncode, path, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BareDecodeExpandEncode/" + bench::BaseName(path)).c_str(),
                                     BareDecodeEncode, path, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    // One untimed pass of each over every input first: each is timed over a
    // single pass, and whichever ran first would otherwise pay alone for
    // the libraries' first use (code paged in, symbols bound, caches cold).
    {
        auto channel = bench::MakeChannel(8388608);
        for (const std::string& path : inputs) {
            const char* error = nullptr;
            (void)RunSink(path, channel.get(), &error);
            (void)RunBareLoop(path, false, &error);
            (void)RunBareLoop(path, true, &error);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
