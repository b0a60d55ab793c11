// Picture sink throughput: frames per second of CImageSink_Picture on one
// input file, demuxing included, as the reading thread runs it. run.sh sets
// the figures beside those of the ffmpeg command on the same file.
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
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
