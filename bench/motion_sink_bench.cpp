// Motion sink cost per packet against a bare reading loop on the same file:
//   BareLoop        av_read_frame and immediate unreferencing
//   MotionSink      the same loop handing every packet to CImageSink_Motion
//   PlainReferences the loop holding a reference per packet of the current
//                   group and releasing the whole group at the next key frame
//   NodeCopies      the loop copying each packet into a per-node buffer that
//                   is reused from group to group
// The last two are the alternatives the sink's chain was measured against.
//
//   bench_motion_sink --input=FILE [--input=FILE ...] [benchmark flags]

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "sinks/image_sink_motion.h"

namespace {

// Large enough that every group is kept whole, as the plain references are.
constexpr std::int32_t kMaxDataSize = 1 << 30;

// Page faults of the calling thread so far.
long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

template <typename PerPacket>
void ReadLoop(benchmark::State& state, const std::string& path, PerPacket&& perPacket) {
    std::int64_t packets = 0;
    long faults = 0;
    std::chrono::steady_clock::duration inside{};
    for (auto _ : state) {
        // Opening probes the stream by decoding; only the reading is timed.
        state.PauseTiming();
        int video = -1;
        bench::InputPtr input = bench::OpenInput(path, &video);
        state.ResumeTiming();
        if (!input) {
            state.SkipWithError("cannot open input");
            return;
        }
        // On a thread of its own, as the connector's reading thread: its
        // allocations come from another arena than the main thread's.
        std::thread reader([&] {
            const long faultsBefore = MinorFaults();
            ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
            while (av_read_frame(input.get(), packet.get()) >= 0) {
                if (packet->stream_index == video) {
                    const auto start = std::chrono::steady_clock::now();
                    perPacket(input->streams[video], packet.get());
                    inside += std::chrono::steady_clock::now() - start;
                    ++packets;
                }
                av_packet_unref(packet.get());
            }
            faults += MinorFaults() - faultsBefore;
        });
        reader.join();
    }
    // Time spent in the per-packet step itself, the rest being the reading.
    state.counters["inside_ns"] =
        packets > 0 ? std::chrono::duration<double, std::nano>(inside).count() /
                          static_cast<double>(packets)
                    : 0.0;
    state.counters["faults_per_packet"] =
        packets > 0 ? static_cast<double>(faults) / static_cast<double>(packets) : 0.0;
    state.counters["per_packet"] = benchmark::Counter(
        static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BareLoop(benchmark::State& state, const std::string& path) {
    ReadLoop(state, path, [](AVStream*, AVPacket*) {});
}

void MotionSink(benchmark::State& state, const std::string& path) {
    auto channel = bench::MakeChannel(kMaxDataSize);
    std::unique_ptr<CImageSink_Motion> sink;
    ReadLoop(state, path, [&](AVStream* stream, AVPacket* packet) {
        if (!sink) {
            sink = std::make_unique<CImageSink_Motion>();
            std::unique_ptr<MotionFormatBlock> block;
            std::int32_t blockSize = 0;
            (void)sink->OpenStream(channel.get(), stream, &block, &blockSize);
            sink->UpdateMaxDataSize();
            sink->OnStartAcquisition();
        }
        (void)sink->PushPacket(packet);
    });
    if (sink) (void)sink->OnFinishAcquisition(false);
}

void PlainReferences(benchmark::State& state, const std::string& path) {
    std::vector<ffmpeg::AvPacketPtr> held;
    std::size_t used = 0;
    ReadLoop(state, path, [&](AVStream*, AVPacket* packet) {
        if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
            for (std::size_t i = 0; i < used; ++i) av_packet_unref(held[i].get());
            used = 0;
        }
        if (used == held.size()) held.push_back(ffmpeg::MakePacket());
        (void)av_packet_ref(held[used++].get(), packet);
    });
}

void NodeCopies(benchmark::State& state, const std::string& path) {
    std::vector<std::vector<std::uint8_t>> nodes;
    std::size_t used = 0;
    ReadLoop(state, path, [&](AVStream*, AVPacket* packet) {
        if ((packet->flags & AV_PKT_FLAG_KEY) != 0) used = 0;
        if (used == nodes.size()) nodes.emplace_back();
        nodes[used++].assign(packet->data, packet->data + packet->size);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto inputs = bench::TakeInputs(&argc, argv);
    bench::InstallCountingHost();
    for (const std::string& path : inputs) {
        const std::string name = bench::BaseName(path);
        for (auto [variant, function] :
             {std::pair{"BareLoop", &BareLoop}, {"MotionSink", &MotionSink},
              {"PlainReferences", &PlainReferences}, {"NodeCopies", &NodeCopies}}) {
            benchmark::RegisterBenchmark((std::string(variant) + "/" + name).c_str(), function,
                                         path)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
