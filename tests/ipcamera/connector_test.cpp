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
#include <memory>
#include <thread>

#include "driver/node_factory.h"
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

}  // namespace
