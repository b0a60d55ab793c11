// Picture sink throughput: frames per second of CImageSink_Picture on one
// input file, demuxing included, as the reading thread runs it. run.sh sets
// the figures beside those of the ffmpeg command on the same file. A bare
// decode-and-encode loop shows what the sink adds to that work.
//
//   bench_picture_sink --input=FILE [--input=FILE ...] [benchmark flags]

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "sinks/image_sink_picture.h"

namespace {

void PictureSink(benchmark::State& state, const std::string& path) {
    auto channel = bench::MakeChannel(8388608);
    std::int64_t pictures = 0;
    for (auto _ : state) {
        int video = -1;
        bench::InputPtr input = bench::OpenInput(path, &video);
        if (!input) {
            state.SkipWithError("cannot open input");
            return;
        }
        CImageSink_Picture sink;
        if (sink.OpenStream(channel.get(), input->streams[video], nullptr, nullptr) != 0) {
            state.SkipWithError("cannot open sink");
            return;
        }
        sink.OnStartAcquisition();
        const std::int64_t before = bench::Counters().handOffs.load();
        sinks::AvPacketPtr packet = sinks::MakePacket();
        while (av_read_frame(input.get(), packet.get()) >= 0) {
            if (packet->stream_index == video) (void)sink.PushPacket(packet.get());
            av_packet_unref(packet.get());
        }
        pictures += bench::Counters().handOffs.load() - before;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures),
                                               benchmark::Counter::kIsRate);
    state.counters["pictures"] = static_cast<double>(pictures) / state.iterations();
}

// The least the sink can cost: decode, and encode every frame in the
// decoder's own format at the same fixed quantiser, with nothing around it.
void BareDecodeEncode(benchmark::State& state, const std::string& path) {
    std::int64_t pictures = 0;
    for (auto _ : state) {
        int video = -1;
        bench::InputPtr input = bench::OpenInput(path, &video);
        if (!input) {
            state.SkipWithError("cannot open input");
            return;
        }
        const AVCodecParameters* parameters = input->streams[video]->codecpar;
        const AVCodec* decoderCodec = avcodec_find_decoder(parameters->codec_id);
        sinks::AvCodecContextPtr decoder = sinks::MakeCodecContext(decoderCodec);
        avcodec_parameters_to_context(decoder.get(), parameters);
        if (avcodec_open2(decoder.get(), decoderCodec, nullptr) < 0) {
            state.SkipWithError("cannot open decoder");
            return;
        }
        const AVCodec* encoderCodec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        sinks::AvCodecContextPtr encoder = sinks::MakeCodecContext(encoderCodec);
        encoder->width = parameters->width;
        encoder->height = parameters->height;
        encoder->pix_fmt = CImageSink_Picture::ChooseEncoderInput(decoder->pix_fmt, decoder->color_range)
                               .encoderFormat;
        encoder->time_base = AVRational{1, 1};
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = CImageSink_Picture::kEncoderQuantiser * FF_QP2LAMBDA;
        if (avcodec_open2(encoder.get(), encoderCodec, nullptr) < 0) {
            state.SkipWithError("cannot open encoder");
            return;
        }
        sinks::AvPacketPtr packet = sinks::MakePacket();
        sinks::AvPacketPtr output = sinks::MakePacket();
        sinks::AvFramePtr frame = sinks::MakeFrame();
        while (av_read_frame(input.get(), packet.get()) >= 0) {
            if (packet->stream_index == video && avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
                while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
                    frame->quality = encoder->global_quality;
                    frame->pts = AV_NOPTS_VALUE;
                    if (avcodec_send_frame(encoder.get(), frame.get()) >= 0 &&
                        avcodec_receive_packet(encoder.get(), output.get()) >= 0) {
                        ++pictures;
                        av_packet_unref(output.get());
                    }
                    av_frame_unref(frame.get());
                }
            }
            av_packet_unref(packet.get());
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures),
                                               benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    const auto inputs = bench::TakeInputs(&argc, argv);
    bench::InstallCountingHost();
    for (const std::string& path : inputs) {
        benchmark::RegisterBenchmark(("PictureSink/" + bench::BaseName(path)).c_str(), PictureSink,
                                     path)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BareDecodeEncode/" + bench::BaseName(path)).c_str(),
                                     BareDecodeEncode, path)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
