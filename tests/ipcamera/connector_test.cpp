// The FFmpeg stream connector in this process, against cameras on
// 127.0.0.1: bounded measurement, prompt ends of blocked calls, the reading
// thread against the host's thread (also under ThreadSanitizer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "driver/node_factory.h"
#include "ffmpeg/log_route.h"
#include "ffmpeg/quiet_log.h"
#include "ipcamera/node_types.h"
#include "ffmpeg_camera.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"
#include "ports.h"
#include "tcp_camera.h"
#include "tests/support/recording_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 that takes connections and never says a word.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "silent server: cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// FFmpeg's error lines as the driver's log route passes them on (the
// thread's quiet openings held back), for the life of the object.
class FfmpegLines {
public:
    FfmpegLines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        ffmpeg::RouteLog(&Line);
    }
    ~FfmpegLines() { ffmpeg::UnrouteLog(); }
    std::size_t Matching(const std::string& fragment) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        }));
    }

private:
    static void Line(void* avClass, int level, const char* format, va_list args) {
        if (level > AV_LOG_ERROR || ffmpeg::QuietLog::HoldBack()) return;
        std::string text(512, '\0');
        int prefix = 1;
        av_log_format_line2(avClass, level, format, args, text.data(), static_cast<int>(text.size()), &prefix);
        text.resize(std::strlen(text.c_str()));
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(text));
    }
    static inline std::mutex mutex_;
    static inline std::vector<std::string> lines_;
};

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipcamera::RegisterNodeTypes();
    }
    void TearDown() override {
        configuration_.Clear();
        driver::ClearNodeTypes();
    }

    // An IP camera system at 127.0.0.1 with one connector and one channel.
    CVideoConnectorIPCamera* AddCamera(std::int32_t transport, std::uint16_t port,
                                       std::uint16_t dataType = DT_PICTURE_DYNAMIC) {
        auto* system = dynamic_cast<CVideoSystemIPCamera*>(configuration_.AddSystem(16, VST_IPCAMERA));
        auto* connector = dynamic_cast<CVideoConnectorIPCamera*>(system->AddChildNode(21, VST_IPCAMERA));
        auto* channel = dynamic_cast<CVideoChannelIPCamera*>(connector->AddChildNode(48, VST_IPCAMERA_CHANNEL));
        channel->SetDataType(dataType);
        (void)channel->SetSampleRate(25.0, 0);
        connector->transportProtocol = transport;
        connector->portNumber = port;
        return connector;
    }

    // Waits until the host got n packets of the channel, at most `within`.
    bool Delivered(std::int32_t id, std::size_t n, std::chrono::milliseconds within) {
        return host_.WaitForData(
            [&](const auto& calls) {
                return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
                           return c.packetId == id;
                       })) >= n;
            },
            within);
    }
    bool WaitForTrace(const std::string& fragment, std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        while (traces_.Matching(fragment).empty()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    testing_support::RecordingHost host_;
    testing_support::TraceRecorder traces_;
    CVideoConfiguration configuration_;
};

TEST_F(ConnectorTest, FrameRateMeasurementOfAStreamThatStopsEndsAtItsBound) {
    peers::CameraOptions options;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera camera(options);
    camera.Start();
    CVideoConnectorIPCamera* connector = AddCamera(1, options.port);
    ASSERT_EQ(connector->InitHardware(nullptr), S_OK);
    camera.Stop();
    connector->SetFrameRateBounds(1000, 100);
    const auto before = Clock::now();
    EXPECT_EQ(connector->DetermineFrameRate(), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(connector->GetFrameRate(), -1.0);
    EXPECT_EQ(traces_.Matching("frame rate not determined").size(), 1u);
}

// Regression: a connector deleted during a blocked opening held the host
// until FFmpeg's own time-out.
TEST_F(ConnectorTest, DestroyingAConnectorEndsABlockedOpeningAtOnce) {
    SilentServer server;
    CVideoConnectorIPCamera* connector = AddCamera(0, server.Port());
    connector->SetInitWaitMs(300);
    ASSERT_EQ(connector->ParalellStart_InitHardware(nullptr), S_OK);
    EXPECT_EQ(connector->ParalellWaitFor_InitHardware(nullptr), E_FAIL) << "the opening blocks";
    const auto before = Clock::now();
    configuration_.Clear();
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
}

// Regression (a data race under TSan): the initialisation whose wait gave up
// on a server that never answers went on, then closed the stream and released
// the sink while the host's thread stopped and finished the acquisition. The
// wait now ends it; the acquisition steps that follow find a connector at rest.
TEST_F(ConnectorTest, AcquisitionAfterAnInitialisationWaitThatGaveUp) {
    SilentServer server;
    CVideoConnectorIPCamera* connector = AddCamera(0, server.Port());
    connector->SetInitWaitMs(300);
    connector->SetReconnectPauseMs(50);
    ASSERT_EQ(connector->ParalellStart_InitHardware(nullptr), S_OK);
    const auto before = Clock::now();
    EXPECT_EQ(connector->ParalellWaitFor_InitHardware(nullptr), E_FAIL) << "the opening blocks";
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1500));
    EXPECT_FALSE(connector->IsInputOpen());
    // The reader tries the silent server again meanwhile; every step returns.
    EXPECT_EQ(connector->PrepareAcquisition(nullptr), S_OK);
    EXPECT_EQ(connector->StartAcquisition(nullptr), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stopping = Clock::now();
    (void)connector->StopAcquisition(nullptr);
    (void)connector->FinishAcquisition(nullptr);
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(2000));
    configuration_.Clear();
}

// The reader delivers, loses the camera, opens it again and delivers again;
// the host's thread stops, finishes and closes meanwhile.
TEST_F(ConnectorTest, ReaderLosesTheCameraReconnectsAndStops) {
    peers::TcpCamera camera;
    camera.Start();
    CVideoConnectorIPCamera* connector = AddCamera(0, camera.Port());
    connector->SetReconnectPauseMs(200);
    ASSERT_EQ(connector->InitHardware(nullptr), S_OK);
    const CVideoChannelIPCamera* channel = connector->GetBoundChannel();
    ASSERT_NE(channel, nullptr);
    const std::int32_t id = channel->GetId();
    auto delivered = [&](std::size_t n) {
        return host_.WaitForData(
            [&](const auto& calls) {
                return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
                           return c.packetId == id;
                       })) >= n;
            },
            std::chrono::seconds(15));
    };
    ASSERT_EQ(connector->PrepareAcquisition(nullptr), S_OK);
    ASSERT_EQ(connector->StartAcquisition(nullptr), S_OK);
    ASSERT_TRUE(delivered(10));

    camera.Stop();  // the reader sees the end of the stream
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (traces_.Matching("Video stream lost").empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(traces_.Matching("Video stream lost").size(), 1u);
    host_.Clear();
    camera.Start();  // back on the same port
    ASSERT_TRUE(delivered(10)) << "delivering again after the camera's return";
    EXPECT_GE(connector->GetReconnectCount(), 1);
    EXPECT_EQ(traces_.Matching("Error 0x").size(), 1u) << "the first read error alone is traced";

    const auto before = Clock::now();
    EXPECT_EQ(connector->StopAcquisition(nullptr), S_OK);
    EXPECT_EQ(connector->FinishAcquisition(nullptr), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(400));
    EXPECT_EQ(connector->CloseInput(), S_OK);
    EXPECT_EQ(connector->GetBoundChannel(), nullptr);
    EXPECT_FALSE(connector->IsInputOpen());
}

// A stop request reaches a read that blocks (a UDP camera gone silent, its
// input's own time-out 10 s away) through the interrupt callback: the stop
// returns within the interrupt's poll, the reader's worker has ended, and the
// finish that follows does not wait.
TEST_F(ConnectorTest, StopEndsAReadBlockedOnASilentCameraThroughTheInterrupt) {
    peers::CameraOptions options;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera camera(options);
    camera.Start();
    CVideoConnectorIPCamera* connector = AddCamera(1, options.port);
    ASSERT_EQ(connector->InitHardware(nullptr), S_OK);
    ASSERT_EQ(connector->PrepareAcquisition(nullptr), S_OK);
    ASSERT_EQ(connector->StartAcquisition(nullptr), S_OK);
    ASSERT_TRUE(host_.WaitForData([](const auto& calls) { return calls.size() >= 5; }, std::chrono::seconds(10)));
    EXPECT_FALSE(connector->ReaderStopped());
    camera.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reader now waits for data

    const auto before = Clock::now();
    EXPECT_EQ(connector->StopAcquisition(nullptr), S_OK);
    const auto stopTook = Clock::now() - before;
    EXPECT_TRUE(connector->ReaderStopped());
    EXPECT_LT(stopTook, std::chrono::milliseconds(1500)) << "the read waited for its own time-out";
    EXPECT_TRUE(traces_.Matching("could not be stopped").empty());
    EXPECT_EQ(connector->FinishAcquisition(nullptr), S_OK);
    EXPECT_TRUE(traces_.Matching("Video stream lost").empty()) << "a stop is no loss of the stream";
}

// The pauses between reconnection attempts: 1, 2, 4, 8, 8 ... seconds,
// spread by a fifth either way, never above the longest.
TEST(ReconnectPauseTest, DoublesFromTheFirstToTheLongestWithinItsJitter) {
    struct Case {
        std::int32_t attempt;
        double spread;
        std::uint32_t expectedMs;
    };
    const Case cases[] = {
        {1, 0.0, 1000},  {2, 0.0, 2000},  {3, 0.0, 4000},  {4, 0.0, 8000},   {5, 0.0, 8000},
        {40, 0.0, 8000}, {1, -1.0, 800},  {1, 1.0, 1200},  {2, 0.5, 2200},   {3, -1.0, 3200},
        {4, -1.0, 6400}, {4, 1.0, 8000},  {9, -0.5, 7200}, {1, 7.0, 1200},   {0, 0.0, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CVideoConnectorFFmpeg::ReconnectPause(c.attempt, 1000, 8000, c.spread), c.expectedMs)
            << "attempt " << c.attempt << ", spread " << c.spread;
    }
    EXPECT_EQ(CVideoConnectorFFmpeg::ReconnectPause(3, 100, 800, 0.0), 400u) << "lowered by a test";
    EXPECT_GE(CVideoConnectorFFmpeg::ReconnectPause(1, 0, 0, -1.0), 1u);
}

// A camera away for a few seconds: the reader asks again on the growing
// pauses (not once per first pause), traces the first failed opening in
// full and the others not at all, counts the attempts when the camera is
// back, and delivers again.
TEST_F(ConnectorTest, CameraAwayIsAskedAgainOnGrowingPausesAndTracedOnce) {
    FfmpegLines ffmpegLines;
    peers::TcpCamera camera;
    camera.Start();
    CVideoConnectorIPCamera* connector = AddCamera(0, camera.Port());
    // 100, 200, 400, 800, 800 ... ms (+-20 %)
    connector->SetReconnectPauseMs(100);
    connector->SetReconnectPauseMaxMs(800);
    ASSERT_EQ(connector->InitHardware(nullptr), S_OK);
    const std::int32_t id = connector->GetBoundChannel()->GetId();
    ASSERT_EQ(connector->PrepareAcquisition(nullptr), S_OK);
    ASSERT_EQ(connector->StartAcquisition(nullptr), S_OK);
    ASSERT_TRUE(Delivered(id, 10, std::chrono::seconds(15)));

    camera.Stop();
    ASSERT_TRUE(WaitForTrace("Video stream lost", std::chrono::seconds(5)));
    const auto lost = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    host_.Clear();
    const auto away = Clock::now() - lost;
    camera.Start();
    ASSERT_TRUE(WaitForTrace("open again after", std::chrono::seconds(5)));
    ASSERT_TRUE(Delivered(id, 10, std::chrono::seconds(10))) << "delivering again after the camera's return";

    // 3.5 s away: the attempts ended at 0.1, 0.3, 0.7, 1.5, 2.3, 3.1 s
    // (+-20 %), the next came after the return. A fixed pause of 100 ms
    // would make about 35.
    const auto line = traces_.Matching("open again after");
    ASSERT_EQ(line.size(), 1u);
    const auto at = line[0].find("after ");
    const int attempts = std::atoi(line[0].c_str() + at + 6);
    std::printf("away %lld ms: %d attempt(s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(away).count()), attempts);
    EXPECT_GE(attempts, 4) << line[0];
    EXPECT_LE(attempts, 9) << line[0] << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(away).count()
                           << " ms away";
    EXPECT_EQ(traces_.Matching("avformat_open_input").size(), 1u) << "the first failed opening alone is traced";
    EXPECT_EQ(ffmpegLines.Matching("Connection to tcp://127.0.0.1"), 1u)
        << "FFmpeg's lines of the first failed opening alone";
    EXPECT_EQ(connector->StopAcquisition(nullptr), S_OK);
    EXPECT_EQ(connector->FinishAcquisition(nullptr), S_OK);
}

// A stop ends the reader's pause between attempts at once, however long.
TEST_F(ConnectorTest, StopEndsThePauseBetweenReconnectionAttemptsAtOnce) {
    peers::TcpCamera camera;
    camera.Start();
    CVideoConnectorIPCamera* connector = AddCamera(0, camera.Port());
    connector->SetReconnectPauseMs(5000);
    ASSERT_EQ(connector->InitHardware(nullptr), S_OK);
    const std::int32_t id = connector->GetBoundChannel()->GetId();
    ASSERT_EQ(connector->PrepareAcquisition(nullptr), S_OK);
    ASSERT_EQ(connector->StartAcquisition(nullptr), S_OK);
    ASSERT_TRUE(Delivered(id, 5, std::chrono::seconds(15)));
    camera.Stop();
    ASSERT_TRUE(WaitForTrace("Video stream lost", std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the pause of 4-6 s
    const auto before = Clock::now();
    EXPECT_EQ(connector->StopAcquisition(nullptr), S_OK);
    EXPECT_EQ(connector->FinishAcquisition(nullptr), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
    EXPECT_TRUE(traces_.Matching("avformat_open_input").empty()) << "no attempt was made";
}

// A TCP camera prepared while other cameras take seconds to open: the reader
// drains it until the start (counted with the skipped backlog), and its
// pictures flow at once after the start. The camera streams live with a
// small send buffer, as cameras do: a socket left full would make it drop
// datagrams, and the first pictures after the start would be old ones, then
// damaged ones until its next key frame.
TEST_F(ConnectorTest, CameraPreparedLongBeforeTheStartDeliversFromTheStart) {
    peers::TcpCamera camera({}, peers::TcpBacklog::kDropped);
    camera.Start();
    CVideoConnectorIPCamera* connector = AddCamera(0, camera.Port());
    ASSERT_EQ(connector->InitHardware(nullptr), S_OK);
    const std::int32_t id = connector->GetBoundChannel()->GetId();
    ASSERT_EQ(connector->PrepareAcquisition(nullptr), S_OK);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the other cameras open
    EXPECT_TRUE(host_.Data().empty()) << "nothing goes to the host before the start";
    const auto start = Clock::now();
    ASSERT_EQ(connector->StartAcquisition(nullptr), S_OK);
    ASSERT_TRUE(Delivered(id, 1, std::chrono::seconds(5)));
    const auto first = Clock::now() - start;
    std::printf("first picture %lld ms after the start\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()));
    EXPECT_LT(first, std::chrono::milliseconds(1200)) << "the first picture waited for the backlog";
    // 25 pictures a second from the start: no burst of old ones, no gap.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto calls = host_.Data();
    const auto count = std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.packetId == id; });
    EXPECT_GE(count, 35) << "pictures after 2 s";
    EXPECT_LE(count, 70) << "old pictures came as a burst";
    const auto skipped = traces_.Matching("received before the start of the acquisition were skipped");
    ASSERT_EQ(skipped.size(), 1u);
    const std::string& text = skipped[0];
    const std::size_t end = text.find(" video packets");
    const std::size_t begin = text.find_last_not_of("0123456789", end - 1) + 1;
    std::printf("%s; %lld pictures in the 2 s after the first\n", text.c_str(), static_cast<long long>(count));
    EXPECT_GE(std::atoi(text.substr(begin, end - begin).c_str()), 50) << text;
    EXPECT_EQ(connector->StopAcquisition(nullptr), S_OK);
    EXPECT_EQ(connector->FinishAcquisition(nullptr), S_OK);
    std::printf("the camera dropped %lld datagrams\n", static_cast<long long>(camera.Dropped()));
    // Without the draining about 100 are dropped; a reader starved of the
    // processor on a loaded machine may leave a few.
    EXPECT_LE(camera.Dropped(), 10) << "the reader left the camera's socket full";
    for (const std::string& line : traces_.Matching("damaged pictures")) ADD_FAILURE() << line;
}

}  // namespace
