#include "ffmpeg/input.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Lookup {
    std::int64_t position;
    std::optional<std::int64_t> ticks;
};

struct ReadTimesCase {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // size, ticks
    std::vector<Lookup> lookups;
};

class ReadTimesCases : public ::testing::TestWithParam<ReadTimesCase> {};

TEST_P(ReadTimesCases, EachByteHasTheTimeOfTheReadThatGaveIt) {
    ffmpeg::ReadTimes times;
    for (const auto& [size, ticks] : GetParam().reads) times.Note(size, ticks);
    for (const Lookup& l : GetParam().lookups) {
        EXPECT_EQ(times.TimeOf(l.position), l.ticks) << "position " << l.position;
    }
}

constexpr std::int64_t kLast = static_cast<std::int64_t>(ffmpeg::ReadTimes::kCapacity);

ReadTimesCase Evicted() {
    // One read more than is kept: the first read's bytes are forgotten.
    ReadTimesCase c{"oldest_read_forgotten", {}, {}};
    for (std::int64_t i = 0; i <= kLast; ++i) c.reads.emplace_back(100, 1000 + i);
    c.lookups = {{0, std::nullopt}, {99, std::nullopt}, {100, 1001}, {kLast * 100 + 99, 1000 + kLast},
                 {(kLast + 1) * 100, std::nullopt}};
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadTimesCases,
    ::testing::Values(
        ReadTimesCase{"nothing_read", {}, {{0, std::nullopt}, {-1, std::nullopt}}},
        ReadTimesCase{"datagrams",
                      {{1316, 10}, {1316, 20}, {500, 35}},
                      {{0, 10}, {1315, 10}, {1316, 20}, {2631, 20}, {2632, 35}, {3131, 35}, {3132, std::nullopt},
                       {-1, std::nullopt}}},
        // A failed or empty read gives no bytes and takes no place.
        ReadTimesCase{"empty_reads", {{10, 1}, {0, 2}, {-5, 3}, {10, 4}}, {{9, 1}, {10, 4}, {19, 4}}},
        Evicted()),
    [](const auto& info) { return std::string(info.param.name); });

std::int64_t SteadyTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}

// An H.264 stream in MPEG-TS, every PES with its length, sent over TCP in two
// parts with a pause between them, cut inside a PES: the demuxer hands that
// packet on only after the pause, but its first bytes came before it. Each
// packet's position must lead to the time its first bytes were read.
TEST(OpenInputTest, APacketHasTheReadTimeOfItsFirstBytesNotOfItsLast) {
    const fs::path file = fs::temp_directory_path() / ("vacq-read-times-" + std::to_string(::getpid()) + ".ts");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 "
                                "-c:v libx264 -preset ultrafast -g 10 -bf 0 -omit_video_pes_length 0 -f mpegts '" +
                                file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<char> stream;
    {
        std::ifstream in(file, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(file);
    ASSERT_GT(stream.size(), 188u * 200);
    // Cut at a TS packet boundary two thirds in, which lies inside some PES.
    const std::size_t cut = stream.size() * 2 / 3 / 188 * 188;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    constexpr auto kPause = std::chrono::milliseconds(400);
    std::atomic<bool> opened{false};
    std::atomic<std::int64_t> pauseEnd{0};
    std::thread camera([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        auto send = [&](std::size_t from, std::size_t to) {
            while (from < to) {
                const ssize_t n = ::send(connection, stream.data() + from, to - from, MSG_NOSIGNAL);
                if (n <= 0) return;
                from += static_cast<std::size_t>(n);
            }
        };
        send(0, cut);
        // The pause comes while the demuxer reads packets, not while it opens.
        for (int i = 0; i < 500 && !opened.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(kPause);
        pauseEnd.store(SteadyTicks());
        send(cut, stream.size());
        ::close(connection);
    });

    const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const AVIOInterruptCB interrupt{nullptr, nullptr};
    int result = 0;
    ffmpeg::AvFormatContextPtr input =
        ffmpeg::OpenInput(url.c_str(), {{"timeout", "5000000"}}, interrupt, &result, &SteadyTicks);
    opened.store(true);
    if (!input) camera.join();
    ASSERT_TRUE(input) << ffmpeg::ErrorText(result);
    const ffmpeg::ReadTimes* times = ffmpeg::ReadTimesOf(input.get());
    if (times == nullptr) camera.join();
    ASSERT_NE(times, nullptr);

    ffmpeg::AvPacketPtr packet = ffmpeg::MakePacket();
    int packets = 0;
    int spanningThePause = 0;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const std::int64_t handedOn = SteadyTicks();
        ++packets;
        const std::optional<std::int64_t> first = times->TimeOf(packet->pos);
        const bool startedBefore = packet->pos < static_cast<std::int64_t>(cut);
        EXPECT_TRUE(first.has_value()) << "packet at " << packet->pos;
        if (first) {
            EXPECT_LE(*first, handedOn);
            if (startedBefore) {
                // (Handed on before the pause ended, it was read before too.)
                if (pauseEnd.load() != 0) {
                    EXPECT_LT(*first, pauseEnd.load()) << "packet at " << packet->pos;
                }
            } else {
                EXPECT_GE(*first, pauseEnd.load()) << "packet at " << packet->pos;
            }
        }
        if (startedBefore && pauseEnd.load() != 0 && handedOn >= pauseEnd.load()) ++spanningThePause;
        av_packet_unref(packet.get());
    }
    camera.join();
    ::close(listener);
    EXPECT_EQ(packets, 30);
    // The packet cut by the pause (and no more than the demuxer holds).
    EXPECT_GE(spanningThePause, 1);
    EXPECT_LE(spanningThePause, 2);
}

// Inputs that are no byte stream open as without a clock, and without one
// nothing is timed.
TEST(OpenInputTest, OnlyByteStreamsOpenedWithAClockAreTimed) {
    const fs::path file = fs::temp_directory_path() / ("vacq-read-times-" + std::to_string(::getpid()) + ".ts");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 5 "
                                "-c:v mpeg2video -f mpegts '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const AVIOInterruptCB interrupt{nullptr, nullptr};
    int result = 0;
    ffmpeg::AvFormatContextPtr input = ffmpeg::OpenInput(file.c_str(), {}, interrupt, &result, &SteadyTicks);
    fs::remove(file);
    ASSERT_TRUE(input) << ffmpeg::ErrorText(result);
    EXPECT_EQ(ffmpeg::ReadTimesOf(input.get()), nullptr);
    // A byte stream that does not open leaves nothing behind (ASan's build
    // sees a leak) and gives FFmpeg's error.
    input = ffmpeg::OpenInput("tcp://127.0.0.1:1", {{"timeout", "1000000"}}, interrupt, &result, &SteadyTicks);
    EXPECT_FALSE(input);
    EXPECT_LT(result, 0);
}

}  // namespace
