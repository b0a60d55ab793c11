// IP cameras end to end: the built driver, loaded as a host loads it, records
// real cameras on this machine (the ffmpeg command and the RTSP server).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_camera.h"
#include "hostile_rtsp_server.h"
#include "numbered_camera.h"
#include "host/driver_library.h"
#include "platform/text.h"
#include "ports.h"
#include "rtsp_server.h"
#include "tcp_camera.h"
#include "udp_relay.h"
#include "vlc_rtsp_server.h"
#include "tests/support/recording_host.h"
#include "platform/win32/types.h"
#include "video_acquisition/driver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::DataCall;
using testing_support::RecordingHost;
using testing_support::TraceRecorder;

constexpr std::int32_t kPicture = 4098;
constexpr std::int32_t kMotion = 4100;

// One IP camera system of the configuration file.
struct Camera {
    std::string name;
    int id = 0;                 // the channel's id: the packet id of its hand-offs
    int transport = 1;          // 0 TCP, 1 UDP
    std::uint16_t port = 0;
    std::string accessName = {};  // RTSP path without the leading slash
    std::int32_t dataType = kPicture;
    double sampleRate = 25.0;
    int gopSize = 32;
    bool authentication = false;
    std::string login = {};
    std::string password = {};
    bool automaticRate = false;
    bool jpegAsSent = false;
    int timeStamps = -1;  // "timeStamps"; -1: not written
};

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string SystemXml(const Camera& c) {
    auto parameter = [](const std::string& name, const char* type, const std::string& value) {
        return "<Parameter name=\"" + name + "\" type=\"" + type + "\" value=\"" + Escape(value) + "\"/>\n";
    };
    std::string xml = "<System type=\"16\" subtype=\"3\" id=\"" + std::to_string(c.id + 1000) +
                      "\" name=\"" + c.name + "\" active=\"1\">\n";
    xml += parameter("ipAddress", "VT_UI4", "2130706433");
    if (c.authentication) {
        xml += parameter("enableAuthentication", "VT_BOOL", "-1");
        xml += parameter("loginName", "VT_BSTR", c.login);
        xml += parameter("password", "VT_BSTR", c.password);
    }
    if (c.automaticRate) xml += parameter("automaticSampleRate", "VT_BOOL", "-1");
    xml += "<Connector type=\"21\" subtype=\"3\" id=\"" + std::to_string(c.id + 2000) + "\" name=\"" +
           c.name + " stream\" active=\"1\">\n";
    xml += parameter("transportProtocol", "VT_UI2", std::to_string(c.transport));
    xml += parameter("portNumber", "VT_UI2", std::to_string(c.port));
    if (!c.accessName.empty()) xml += parameter("accessName", "VT_BSTR", c.accessName);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", c.sampleRate);
    xml += "<Packet type=\"48\" subtype=\"2\" id=\"" + std::to_string(c.id) + "\" name=\"" + c.name +
           " video\" active=\"1\" sampleRate=\"" + rate + "\" dataType=\"" + std::to_string(c.dataType) + "\">\n";
    xml += parameter("gopSize", "VT_UI4", std::to_string(c.gopSize));
    if (c.jpegAsSent) xml += parameter("jpegAsSent", "VT_BOOL", "-1");
    if (c.timeStamps >= 0) xml += parameter("timeStamps", "VT_UI1", std::to_string(c.timeStamps));
    xml += "</Packet>\n</Connector>\n</System>\n";
    return xml;
}

std::vector<DataCall> Of(const std::vector<DataCall>& calls, int packetId) {
    std::vector<DataCall> out;
    for (const auto& call : calls) {
        if (call.packetId == packetId) out.push_back(call);
    }
    return out;
}

bool IsJpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF &&
           bytes[bytes.size() - 1] == 0xD9;
}

// Prints the RTSP server's output when the test has failed (declared after
// the server, so that it runs while the server's output is still there): a
// failure seen only on another machine then shows what the server said.
class ServerOutputOnFailure {
public:
    explicit ServerOutputOnFailure(peers::RtspServer& server) : server_(server) {}
    ~ServerOutputOnFailure() {
        if (::testing::Test::HasFailure()) {
            std::printf("RTSP server (%s):\n%s\n", server_.Running() ? "running" : "ended",
                        server_.Output().c_str());
        }
    }
    ServerOutputOnFailure(const ServerOutputOnFailure&) = delete;
    ServerOutputOnFailure& operator=(const ServerOutputOnFailure&) = delete;

private:
    peers::RtspServer& server_;
};

class IPCameraEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(library_.Load(VACQ_DRIVER_PATH, &error)) << error;
        driver_.SetCallbacks(&RecordingHost::OnData, &RecordingHost::OnMessage, &RecordingHost::OnStatus, 0);
        dir_ = fs::temp_directory_path() /
               ("vacq-ipcam-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        ASSERT_EQ(driver_.InitDriver(7, u"trace=none", buffer_), S_OK);
    }

    void TearDown() override {
        driver_.ExitDriver(buffer_);
        fs::remove_all(dir_);
        // What the driver said, for a failure seen only on another machine.
        if (HasFailure()) {
            for (const auto& m : host_.Messages()) std::printf("message %d: %s\n", m.severity, m.text.c_str());
            for (const auto& line : traces_.Lines()) {
                if (line.text.find("Image size") != std::string::npos) continue;
                std::printf("trace %d %s: %s\n", static_cast<int>(line.level), line.source.c_str(), line.text.c_str());
            }
        }
    }

    std::u16string Write(const std::vector<Camera>& cameras) {
        const fs::path path = dir_ / "cameras.xml";
        std::ofstream file(path);
        file << "<?xml version=\"1.0\"?>\n<Configuration driver=\"" << VACQ_DRIVER_IDENTITY_GUID << "\">\n";
        for (const Camera& c : cameras) {
            file << SystemXml(c);
            if (c.dataType == kMotion) host_.ExpectMotion(c.id);
        }
        file << "</Configuration>\n";
        return platform::Utf8ToUtf16(path.string());
    }

    // Initialises, prepares, starts, records for the time, stops and finishes.
    void Record(const std::u16string& path, std::chrono::milliseconds duration,
                const std::function<void()>& during = {}) {
        ASSERT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
        ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
        ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
        const auto end = Clock::now() + duration;
        if (during) during();
        std::this_thread::sleep_until(end);
        ASSERT_EQ(driver_.StopAcquisition(buffer_), S_OK);
        ASSERT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
    }

    std::vector<std::string> Messages(std::int32_t severity) {
        std::vector<std::string> texts;
        for (const auto& m : host_.Messages()) {
            if (m.severity == severity) texts.push_back(m.text);
        }
        return texts;
    }

    static void ExpectIncreasingStamps(const std::vector<DataCall>& calls, const std::string& what) {
        for (std::size_t i = 1; i < calls.size(); ++i) {
            EXPECT_GE(calls[i].timeStamp, calls[i - 1].timeStamp) << what << " hand-off " << i;
        }
    }

    vacq::DriverLibrary library_;
    const vacq::DriverEntryPoints& driver_ = library_.Api();
    RecordingHost host_;
    TraceRecorder traces_;
    fs::path dir_;
    char16_t buffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
};

peers::FfmpegCamera UdpCamera(peers::CameraKind kind, int gop = 25) {
    peers::CameraOptions options;
    options.kind = kind;
    options.port = peers::FreeUdpPort();
    options.gopSize = gop;
    return peers::FfmpegCamera(options);
}

TEST_F(IPCameraEndToEndTest, EveryKindOfCameraDeliversPictures) {
    peers::FfmpegCamera h264 = UdpCamera(peers::CameraKind::H264UdpTs);
    peers::FfmpegCamera mpeg4 = UdpCamera(peers::CameraKind::Mpeg4UdpTs);
    peers::FfmpegCamera mjpeg = UdpCamera(peers::CameraKind::MjpegUdp);
    peers::RtspServer rtsp;
    const ServerOutputOnFailure rtspOutput(rtsp);
    for (peers::FfmpegCamera* camera : {&h264, &mpeg4, &mjpeg}) camera->Start();
    rtsp.Start();

    const std::string path(peers::RtspServer::kH264Path);
    const std::string mjpegPath(peers::RtspServer::kMjpegPath);
    const std::string authPath(peers::RtspServer::kAuthPath);
    // A camera that moved its stream to another path of its own address and
    // port: the redirect is followed with the login.
    peers::HostileRtspServer moved("127.0.0.1");
    moved.Start();
    moved.Serve("/old", peers::HostileRtspServer::Redirect{moved.Url(authPath)});
    moved.Serve(authPath, peers::HostileRtspServer::PassThrough{rtsp.Port()});
    std::vector<Camera> cameras = {
        {.name = "H264 UDP", .id = 11, .port = h264.Port()},
        {.name = "MPEG4 UDP", .id = 12, .port = mpeg4.Port()},
        {.name = "MJPEG UDP", .id = 13, .port = mjpeg.Port()},
        {.name = "RTSP TCP", .id = 15, .transport = 0, .port = rtsp.Port(), .accessName = path.substr(1)},
        {.name = "RTSP MJPEG UDP", .id = 16, .port = rtsp.Port(), .accessName = mjpegPath.substr(1)},
        {.name = "RTSP login", .id = 17, .transport = 0, .port = rtsp.Port(), .accessName = authPath.substr(1),
         .authentication = true, .login = rtsp.Options().user, .password = rtsp.Options().password},
        {.name = "RTSP login moved", .id = 18, .transport = 0, .port = moved.Port(), .accessName = "old",
         .authentication = true, .login = rtsp.Options().user, .password = rtsp.Options().password},
    };
    Record(Write(cameras), std::chrono::seconds(4));
    EXPECT_GE(moved.AuthorizationHeaders(), 1) << "the login went along to the camera's own address";

    const auto calls = host_.Data();
    for (const Camera& c : cameras) {
        const auto pictures = Of(calls, c.id);
        // 25 pictures a second for 4 s, less the start; no burst of what
        // the camera sent before the start.
        EXPECT_GE(pictures.size(), 80u) << c.name;
        EXPECT_LE(pictures.size(), 125u) << c.name;
        if (pictures.size() < 80u || pictures.size() > 125u) {
            for (const auto& line : traces_.Lines()) {
                if (line.text.find(c.name) != std::string::npos) std::printf("trace: %s\n", line.text.c_str());
            }
        }
        for (const auto& p : pictures) {
            ASSERT_TRUE(IsJpeg(p.bytes)) << c.name;
            ASSERT_EQ(p.size, static_cast<std::int32_t>(p.bytes.size())) << c.name;
        }
        ExpectIncreasingStamps(pictures, c.name);
    }
    EXPECT_TRUE(Messages(MS_ERROR).empty()) << Messages(MS_ERROR).front();
    // The password reaches FFmpeg only.
    for (const auto& line : traces_.Lines()) {
        EXPECT_EQ(line.text.find(rtsp.Options().password), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(peers::PercentEncode(rtsp.Options().password)), std::string::npos) << line.text;
    }
    for (const auto& m : host_.Messages()) EXPECT_EQ(m.text.find(rtsp.Options().password), std::string::npos);
    for (const auto& s : host_.StatusCalls()) {
        if (s.text) {
            EXPECT_EQ(s.text->find(rtsp.Options().password), std::string::npos);
        }
    }
}

// A TCP camera on its own: among cameras whose opening takes seconds (raw
// MJPEG is probed for 5 s) its stream waits that long in the buffers, and
// after skipping it the reader has been seen to wait about 2 s for live data.
TEST_F(IPCameraEndToEndTest, TcpCameraDeliversPictures) {
    peers::TcpCamera tcp;
    tcp.Start();
    const Camera c{.name = "H264 TCP", .id = 14, .transport = 0, .port = tcp.Port()};
    Record(Write({c}), std::chrono::seconds(4));
    const auto pictures = Of(host_.Data(), c.id);
    EXPECT_GE(pictures.size(), 80u);
    EXPECT_LE(pictures.size(), 125u);
    ExpectIncreasingStamps(pictures, c.name);
}

TEST_F(IPCameraEndToEndTest, GroupsOfPicturesHoldTheSendersKeyFrameSpacing) {
    peers::FfmpegCamera h264 = UdpCamera(peers::CameraKind::H264UdpTs, 10);
    peers::FfmpegCamera mjpeg = UdpCamera(peers::CameraKind::MjpegUdp);
    h264.Start();
    mjpeg.Start();
    std::vector<Camera> cameras = {
        {.name = "H264 groups", .id = 21, .port = h264.Port(), .dataType = kMotion, .gopSize = 10},
        {.name = "MJPEG groups", .id = 22, .port = mjpeg.Port(), .dataType = kMotion},
    };
    Record(Write(cameras), std::chrono::seconds(4));

    const auto groups = Of(host_.Data(), 21);
    ASSERT_GE(groups.size(), 8u);
    // Every group but the last, handed at the finish, holds one key frame
    // spacing of the sender.
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) EXPECT_EQ(groups[i].frameCount, 10) << "group " << i;
    ExpectIncreasingStamps(groups, "H.264 groups");

    const auto single = Of(host_.Data(), 22);
    EXPECT_GE(single.size(), 80u) << "MJPEG: a group per picture";
    for (const auto& g : single) EXPECT_EQ(g.frameCount, 1);
}

// End-of-image markers in the entropy-coded part of a JPEG and after it (a
// 0xFF there is always stuffed or a restart marker, so FF D9 is a marker).
int EndOfImageMarkers(const std::vector<std::uint8_t>& bytes) {
    std::size_t i = 0;
    while (i + 1 < bytes.size() && !(bytes[i] == 0xFF && bytes[i + 1] == 0xDA)) ++i;
    int markers = 0;
    for (; i + 1 < bytes.size(); ++i) markers += bytes[i] == 0xFF && bytes[i + 1] == 0xD9 ? 1 : 0;
    return markers;
}

// A motion-JPEG camera's pictures reach the host as the camera sent them
// when the channel asks for it, and are encoded again otherwise: raw JPEGs
// over UDP, and an RTSP camera, whose depacketiser ends each picture with a
// second end-of-image marker (handed on with one).
TEST_F(IPCameraEndToEndTest, JpegAsSentHandsOnTheCamerasOwnPictures) {
    peers::FfmpegCamera asSent = UdpCamera(peers::CameraKind::MjpegUdp);
    peers::FfmpegCamera encoded = UdpCamera(peers::CameraKind::MjpegUdp);
    peers::RtspServer rtsp;
    const ServerOutputOnFailure rtspOutput(rtsp);
    asSent.Start();
    encoded.Start();
    rtsp.Start();
    const std::string path = std::string(peers::RtspServer::kMjpegPath).substr(1);
    struct Case {
        const char* kind;
        Camera asSent;
        Camera encoded;
    };
    const Case cases[] = {
        {"raw MJPEG over UDP", {.name = "As sent", .id = 71, .port = asSent.Port(), .jpegAsSent = true},
         {.name = "Encoded", .id = 72, .port = encoded.Port()}},
        {"RTSP motion JPEG",
         {.name = "RTSP as sent", .id = 73, .transport = 0, .port = rtsp.Port(), .accessName = path,
          .jpegAsSent = true},
         {.name = "RTSP encoded", .id = 74, .transport = 0, .port = rtsp.Port(), .accessName = path}},
    };
    std::vector<Camera> cameras;
    for (const Case& c : cases) {
        cameras.push_back(c.asSent);
        cameras.push_back(c.encoded);
    }
    Record(Write(cameras), std::chrono::seconds(3));
    auto meanSize = [&](const Camera& camera) {
        const auto pictures = Of(host_.Data(), camera.id);
        EXPECT_GE(pictures.size(), 50u) << camera.name;
        double sum = 0;
        for (const auto& p : pictures) {
            EXPECT_TRUE(IsJpeg(p.bytes)) << camera.name;
            EXPECT_EQ(EndOfImageMarkers(p.bytes), 1) << camera.name;
            sum += static_cast<double>(p.bytes.size());
        }
        return pictures.empty() ? 0.0 : sum / static_cast<double>(pictures.size());
    };
    for (const Case& c : cases) {
        const double sent = meanSize(c.asSent);
        const double again = meanSize(c.encoded);
        std::printf("%s: mean JPEG size as sent %.0f bytes, encoded again %.0f bytes\n", c.kind, sent, again);
        EXPECT_GT(std::abs(sent - again), 0.2 * again) << c.kind << ": two different encodings";
    }
}

TEST_F(IPCameraEndToEndTest, AutomaticSampleRateMeasuresTheSendersRate) {
    peers::CameraOptions options;
    options.kind = peers::CameraKind::H264UdpTs;
    options.port = peers::FreeUdpPort();
    options.rateHz = 20;
    peers::FfmpegCamera camera(options);
    camera.Start();
    const Camera c{.name = "Measured", .id = 31, .port = camera.Port(), .dataType = kMotion,
                   .automaticRate = true};
    ASSERT_EQ(driver_.InitHardware(Write({c}).c_str(), buffer_), S_OK);
    const auto lines = traces_.Matching("frame rate determined by reading 21 frames");
    ASSERT_EQ(lines.size(), 1u);
    const auto at = lines[0].find("fps2: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(lines[0].substr(at + 6)), 20.0, 1.5) << lines[0];
}

TEST_F(IPCameraEndToEndTest, CameraThatRestartsDuringARecordingDeliversAgain) {
    peers::FfmpegCamera udp = UdpCamera(peers::CameraKind::H264UdpTs);
    peers::TcpCamera tcp;
    udp.Start();
    tcp.Start();
    std::vector<Camera> cameras = {
        {.name = "UDP reboot", .id = 41, .port = udp.Port()},
        {.name = "TCP reboot", .id = 42, .transport = 0, .port = tcp.Port()},
    };
    Clock::time_point back;
    Record(Write(cameras), std::chrono::seconds(26), [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        udp.Stop();
        tcp.Stop();
        // Longer than the UDP input's 10 s time-out: reads fail for good.
        std::this_thread::sleep_for(std::chrono::seconds(12));
        udp.Start();
        tcp.Start();
        back = Clock::now();
    });
    const auto calls = host_.Data();
    for (const Camera& c : cameras) {
        const auto pictures = Of(calls, c.id);
        ASSERT_FALSE(pictures.empty()) << c.name;
        // Pictures during the last 7 s: the camera was back for 10 s.
        const std::int64_t last = pictures.back().timeStamp;
        const auto lateCount = std::count_if(pictures.begin(), pictures.end(), [&](const DataCall& p) {
            return p.timeStamp > last - 7 * 10'000'000LL;
        });
        EXPECT_GE(lateCount, 100) << c.name << ": delivering again after the camera's return";
        EXPECT_EQ(traces_.Matching(c.name + " stream: Video stream lost").size(), 1u) << c.name;
        EXPECT_GE(traces_.Matching(c.name + " stream: Video stream open again").size(), 1u) << c.name;
    }
}

// Cameras that are not there, and RTSP servers that answer as no camera
// should: a redirect to another address that asks for the login, a redirect
// loop, a description of 200 MB. Each is reported not available, the trace
// says why, and the login never leaves for another address.
TEST_F(IPCameraEndToEndTest, CameraThatCannotBeOpenedIsReportedNotAvailable) {
    const std::uint16_t closed = peers::FreeTcpPort();
    const std::string login = "user";
    const std::string password = "p@ss:w/rd";
    peers::HostileRtspServer hostile("127.0.0.1");
    peers::HostileRtspServer elsewhere("127.0.0.3");
    hostile.Start();
    elsewhere.Start();
    // The other address takes the camera's login: sent there, it would work.
    elsewhere.Serve("/cam", peers::HostileRtspServer::SilentStream{}, login + ":" + password);
    hostile.Serve("/elsewhere", peers::HostileRtspServer::Redirect{elsewhere.Url("/cam")});
    hostile.Serve("/loop", peers::HostileRtspServer::Redirect{hostile.Url("/loop")});
    hostile.Serve("/huge", peers::HostileRtspServer::LargeReply{200'000'000});
    std::vector<Camera> cameras = {
        {.name = "Nobody TCP", .id = 51, .transport = 0, .port = closed},
        {.name = "Nobody RTSP", .id = 52, .transport = 0, .port = closed, .accessName = "live"},
        {.name = "Redirected elsewhere", .id = 53, .transport = 0, .port = hostile.Port(), .accessName = "elsewhere",
         .authentication = true, .login = login, .password = password},
        {.name = "Redirect loop", .id = 54, .transport = 0, .port = hostile.Port(), .accessName = "loop",
         .authentication = true, .login = login, .password = password},
        {.name = "Huge description", .id = 55, .transport = 0, .port = hostile.Port(), .accessName = "huge"},
    };
    const auto before = Clock::now();
    EXPECT_EQ(driver_.InitHardware(Write(cameras).c_str(), buffer_), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(20));
    const auto errors = Messages(MS_ERROR);
    ASSERT_EQ(errors.size(), cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        EXPECT_NE(errors[i].find(cameras[i].name), std::string::npos) << errors[i];
    }

    EXPECT_EQ(elsewhere.AuthorizationHeaders(), 0);
    EXPECT_EQ(elsewhere.Connections(), 1);
    const std::string from = "RTSP: " + hostile.Url("/elsewhere");
    EXPECT_EQ(traces_.Matching(from + " redirects (302) to " + elsewhere.Url("/cam") +
                               ", another address: followed without the credentials")
                  .size(),
              1u);
    EXPECT_EQ(traces_.Matching(elsewhere.Url("/cam") + " (reached by 1 redirect(s) from " + hostile.Url("/elsewhere") +
                               "): Server returned 401 Unauthorized")
                  .size(),
              1u);
    EXPECT_EQ(traces_.Matching("Redirect loop stream: Error").size(), 1u);
    EXPECT_EQ(traces_.Matching("Redirected more than 5 times: a redirect loop").size(), 1u);
    EXPECT_EQ(traces_.Matching(hostile.Url("/loop") + ": redirected more than 5 times").size(), 1u);
    EXPECT_EQ(traces_.Matching("Huge description stream: Error").size(), 1u);
    EXPECT_EQ(traces_.Matching(hostile.Url("/huge") + ": a reply of the server announces 200000000 bytes").size(), 1u);
    // One opening each: the loop's one connection and five redirects, the
    // others one connection.
    EXPECT_EQ(hostile.Connections(), 1 + 6 + 1);
    for (const auto& line : traces_.Lines()) {
        EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(peers::PercentEncode(password)), std::string::npos) << line.text;
    }
}

// Through a recording the same servers cost a few connections an opening
// and no more memory than a reply may take; the camera that is away is asked
// again on the reconnection pauses.
TEST_F(IPCameraEndToEndTest, HostileRtspServersCostBoundedConnectionsAndBytesThroughARecording) {
    peers::HostileRtspServer hostile("127.0.0.1");
    hostile.Start();
    peers::HostileRtspServer huge("127.0.0.1");
    huge.Start();
    hostile.Serve("/loop", peers::HostileRtspServer::Redirect{hostile.Url("/loop")});
    huge.Serve("/huge", peers::HostileRtspServer::LargeReply{200'000'000});
    const std::vector<Camera> cameras = {
        {.name = "Redirect loop", .id = 56, .transport = 0, .port = hostile.Port(), .accessName = "loop"},
        {.name = "Huge description", .id = 57, .transport = 0, .port = huge.Port(), .accessName = "huge"},
    };
    Record(Write(cameras), std::chrono::seconds(3));
    hostile.Stop();
    huge.Stop();
    // The initialisation and the preparation open each camera once; in 3 s
    // the pauses between attempts (1 s, 2 s, each +-20 %) leave room for at
    // most three more.
    const int openings = huge.Connections();
    EXPECT_GE(openings, 2);
    EXPECT_LE(openings, 5);
    EXPECT_GE(hostile.Connections(), 6 * 2);
    EXPECT_LE(hostile.Connections(), 6 * 5);
    // The kernel's socket buffers take a few MB an opening (of 200 MB
    // offered); none of it is read.
    EXPECT_LT(huge.BytesSent(), openings * (std::int64_t{8} << 20)) << openings << " openings";
    EXPECT_TRUE(host_.Data().empty());
}

TEST_F(IPCameraEndToEndTest, StopDuringABlockedReadReturnsWithinTheInterruptBound) {
    peers::FfmpegCamera camera = UdpCamera(peers::CameraKind::H264UdpTs);
    camera.Start();
    const Camera c{.name = "Silent", .id = 61, .port = camera.Port()};
    ASSERT_EQ(driver_.InitHardware(Write({c}).c_str(), buffer_), S_OK);
    ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    ASSERT_TRUE(host_.WaitForData([](const auto& calls) { return !calls.empty(); }, std::chrono::seconds(5)));
    camera.Stop();  // the reader now blocks in a read that gets nothing
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto before = Clock::now();
    EXPECT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(400));
    EXPECT_TRUE(traces_.Matching("could not be stopped").empty());
}

// A link on loopback between a UDP camera and the driver: every datagram is
// held back 0 to maxDelayMs (order kept). During a stall all are lost, or,
// with keep, held and sent when the stall ends at four times the pace they
// came (a camera that bursts its backlog).
class UdpRelay {
public:
    UdpRelay(std::uint16_t toPort, int maxDelayMs) : toPort_(toPort), maxDelayMs_(maxDelayMs) {
        in_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        out_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        int size = 4 << 20;
        (void)::setsockopt(in_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        EXPECT_EQ(::bind(in_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        (void)::getsockname(in_, reinterpret_cast<sockaddr*>(&address), &length);
        fromPort_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~UdpRelay() {
        stop_ = true;
        thread_.join();
        ::close(in_);
        ::close(out_);
    }
    std::uint16_t Port() const { return fromPort_; }  // the camera sends here
    void Stall(bool on, bool keep = false) {
        keep_ = keep;
        stalled_ = on;
    }

private:
    void Run() {
        std::mt19937 random(7);
        std::vector<std::pair<Clock::time_point, std::vector<char>>> queue;
        Clock::time_point last = Clock::now();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(toPort_);
        std::vector<char> buffer(65536);
        std::vector<std::pair<Clock::time_point, std::vector<char>>> held;
        Clock::time_point heldFrom{};
        while (!stop_) {
            if (!stalled_ && !held.empty()) {
                const auto now = Clock::now();
                for (auto& [came, bytes] : held) {
                    last = std::max(last, now + (came - heldFrom) / 4);
                    queue.emplace_back(last, std::move(bytes));
                }
                held.clear();
            }
            pollfd fd{in_, POLLIN, 0};
            if (::poll(&fd, 1, 1) > 0) {
                const ssize_t n = ::recv(in_, buffer.data(), buffer.size(), 0);
                if (n > 0 && stalled_ && keep_) {
                    if (held.empty()) heldFrom = Clock::now();
                    held.emplace_back(Clock::now(), std::vector<char>(buffer.begin(), buffer.begin() + n));
                } else if (n > 0 && !stalled_) {
                    const auto delay = std::chrono::microseconds(
                        maxDelayMs_ > 0 ? random() % (maxDelayMs_ * 1000 + 1) : 0);
                    last = std::max(last, Clock::now() + delay);
                    queue.emplace_back(last, std::vector<char>(buffer.begin(), buffer.begin() + n));
                }
            }
            std::size_t sent = 0;
            const auto now = Clock::now();
            while (sent < queue.size() && queue[sent].first <= now) {
                (void)::sendto(out_, queue[sent].second.data(), queue[sent].second.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++sent;
            }
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(sent));
        }
    }

    std::uint16_t toPort_;
    std::uint16_t fromPort_ = 0;
    int maxDelayMs_;
    int in_ = -1;
    int out_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> keep_{false};
    std::thread thread_;
};

// Two H.264 cameras over UDP, each behind a relay of its own, for a channel
// with arrival stamps beside one with capture time stamps.
struct RelayedCameras {
    RelayedCameras() {
        arrivalCamera.Start();
        captureCamera.Start();
    }
    static peers::CameraOptions Options(std::uint16_t port) {
        peers::CameraOptions options;
        options.kind = peers::CameraKind::H264UdpTs;
        options.port = port;
        return options;
    }
    // Stalls (or releases) both links; `keep` holds the datagrams for a burst.
    void Stall(bool on, bool keep = false) {
        arrivalRelay.Stall(on, keep);
        captureRelay.Stall(on, keep);
    }

    const std::uint16_t arrivalPort = peers::FreeUdpPort();  // the driver reads here
    const std::uint16_t capturePort = peers::FreeUdpPort();
    UdpRelay arrivalRelay{arrivalPort, 0};
    UdpRelay captureRelay{capturePort, 0};
    peers::FfmpegCamera arrivalCamera{Options(arrivalRelay.Port())};
    peers::FfmpegCamera captureCamera{Options(captureRelay.Port())};
};

std::vector<std::int64_t> Intervals(const std::vector<DataCall>& pictures, std::int64_t from) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        if (pictures[i - 1].timeStamp >= from) out.push_back(pictures[i].timeStamp - pictures[i - 1].timeStamp);
    }
    return out;
}

// A camera behind a link that delays its datagrams by 0-40 ms: with capture
// time stamps the pictures keep the camera's 40 ms spacing within 2 ms (99 %),
// once the stamp model has settled.
TEST_F(IPCameraEndToEndTest, CaptureTimeStampsKeepTheCamerasSpacingThroughAJitteringLink) {
    const std::uint16_t driverPort = peers::FreeUdpPort();
    UdpRelay relay(driverPort, 40);
    peers::CameraOptions options;
    options.kind = peers::CameraKind::H264UdpTs;
    options.port = relay.Port();
    peers::FfmpegCamera camera(options);
    camera.Start();
    const Camera channel{.name = "Jitter", .id = 51, .port = driverPort, .timeStamps = 1};
    Record(Write({channel}), std::chrono::seconds(24));
    const auto pictures = Of(host_.Data(), channel.id);
    ASSERT_GT(pictures.size(), 400u);
    ExpectIncreasingStamps(pictures, channel.name);
    // Judged from 14 s after the first picture on.
    auto intervals = Intervals(pictures, pictures.front().timeStamp + 14 * 10'000'000LL);
    ASSERT_GT(intervals.size(), 150u);
    std::vector<std::int64_t> errors;
    for (std::int64_t interval : intervals) errors.push_back(std::llabs(interval - 400'000));
    std::sort(errors.begin(), errors.end());
    const std::int64_t p99 = errors[errors.size() * 99 / 100];
    EXPECT_LE(p99, 20'000) << "p99 of |interval - 40 ms| in 100 ns ticks";
    std::printf("capture time stamps through 0-40 ms of jitter: p99 |interval - 40 ms| = %.2f ms, "
                "max %.2f ms, %zu intervals\n",
                p99 / 1e4, errors.back() / 1e4, errors.size());
    EXPECT_EQ(traces_.Matching("'Jitter video' time stamps: capture time, source stream clock").size(), 1u);
}

// The link stalls longer than the reader's 10 s time-out: the stream is
// declared lost and opened again. The pictures the demuxer held through the
// stall keep the time they arrived, so the stall leaves one gap in the stamps,
// of its own length, in either mode.
TEST_F(IPCameraEndToEndTest, AStallLeavesOneGapInTheStamps) {
    RelayedCameras link;
    const std::vector<Camera> cameras = {
        {.name = "Stall arrival", .id = 61, .port = link.arrivalPort, .timeStamps = 0},
        {.name = "Stall capture", .id = 62, .port = link.capturePort, .timeStamps = 1},
    };
    constexpr auto kStall = std::chrono::seconds(12);
    Record(Write(cameras), std::chrono::seconds(21), [&] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        link.Stall(true);
        std::this_thread::sleep_for(kStall);
        link.Stall(false);
    });
    for (const Camera& c : cameras) {
        const auto pictures = Of(host_.Data(), c.id);
        ASSERT_GT(pictures.size(), 100u) << c.name;
        ExpectIncreasingStamps(pictures, c.name);
        std::vector<std::int64_t> gaps;
        for (std::int64_t interval : Intervals(pictures, 0)) {
            if (interval > 10'000'000) gaps.push_back(interval);
        }
        ASSERT_EQ(gaps.size(), 1u) << c.name << ": " << (gaps.size() > 1 ? gaps[1] / 1e7 : 0.0) << " s";
        // The stall, and up to the reopening's pause and the next key frame.
        EXPECT_GE(gaps[0], 115'000'000) << c.name;
        EXPECT_LE(gaps[0], 160'000'000) << c.name;
        std::printf("%s: one gap of %.2f s for a 12 s stall\n", c.name.c_str(), gaps[0] / 1e7);
        EXPECT_EQ(traces_.Matching(c.name + " stream: Video stream lost").size(), 1u) << c.name;
    }
}

// The link holds the stream for 5 s, longer than the reader waits for a video
// packet, then bursts the backlog. The reader opens the stream again; its
// stream time carries on, so with capture time stamps the backlog keeps the
// camera's 40 ms spacing while arrival stamps show the burst.
TEST_F(IPCameraEndToEndTest, ABacklogAfterAReopeningKeepsTheCamerasSpacing) {
    RelayedCameras link;
    const std::vector<Camera> cameras = {
        {.name = "Burst arrival", .id = 63, .port = link.arrivalPort, .timeStamps = 0},
        {.name = "Burst capture", .id = 64, .port = link.capturePort, .timeStamps = 1},
    };
    Record(Write(cameras), std::chrono::seconds(14), [&] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        link.Stall(true, true);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        link.Stall(false);
    });
    for (const Camera& c : cameras) {
        const auto pictures = Of(host_.Data(), c.id);
        ASSERT_GT(pictures.size(), 100u) << c.name;
        ExpectIncreasingStamps(pictures, c.name);
        EXPECT_EQ(traces_.Matching(c.name + " stream: No video packet for").size(), 1u) << c.name;
    }
    const auto arrival = Of(host_.Data(), 63);
    const auto capture = Of(host_.Data(), 64);
    // Arrival stamps: the backlog came at once, many pictures within a few ms.
    std::size_t crowded = 0;
    for (std::size_t i = 1; i < arrival.size(); ++i) {
        if (arrival[i].timeStamp - arrival[i - 1].timeStamp < 100'000) ++crowded;
    }
    EXPECT_GE(crowded, 10u) << "the link sent no burst";
    // Capture time stamps: no interval shorter than the camera's spacing
    // allows (a backlog stamped on arrival, or re-anchored on a late frame,
    // would crowd them), one gap for the frames lost to the reopening.
    std::size_t shortIntervals = 0;
    for (std::size_t i = 1; i < capture.size(); ++i) {
        if (capture[i].timeStamp - capture[i - 1].timeStamp < 300'000) ++shortIntervals;
    }
    EXPECT_EQ(shortIntervals, 0u);
    EXPECT_TRUE(traces_.Matching("'Burst capture video' stamps re-anchored").empty());
    EXPECT_EQ(traces_.Matching("'Burst capture video' stream opened again").size(), 1u);
    std::printf("backlog after a 5 s stall: %zu arrival intervals under 10 ms, %zu capture intervals under 30 ms\n",
                crowded, shortIntervals);
}

// An RTSP camera's sender reports give its clock: from the first report on the
// pictures are stamped by it, so that they keep the sender's own spacing.
TEST_F(IPCameraEndToEndTest, RtspSenderReportsStampThePicturesByTheSendersClock) {
    peers::RtspServer rtsp;
    const ServerOutputOnFailure rtspOutput(rtsp);
    rtsp.Start();
    const std::string path(peers::RtspServer::kH264Path);
    const Camera channel{.name = "Sender", .id = 71, .transport = 0, .port = rtsp.Port(),
                         .accessName = path.substr(1), .timeStamps = 1};
    Record(Write({channel}), std::chrono::seconds(10));
    const auto pictures = Of(host_.Data(), channel.id);
    ASSERT_GT(pictures.size(), 150u);
    ExpectIncreasingStamps(pictures, channel.name);
    ASSERT_EQ(traces_.Matching("'Sender video' stamps from the sender clock from frame").size(), 1u);
    EXPECT_EQ(traces_.Matching("'Sender video' time stamps: capture time, source sender clock").size(), 1u);
    // The last 4 s, well after the first report.
    auto intervals = Intervals(pictures, pictures.back().timeStamp - 4 * 10'000'000LL);
    ASSERT_GT(intervals.size(), 80u);
    std::vector<std::int64_t> errors;
    for (std::int64_t interval : intervals) errors.push_back(std::llabs(interval - 400'000));
    std::sort(errors.begin(), errors.end());
    EXPECT_LE(errors[errors.size() * 99 / 100], 20'000) << "p99 of |interval - 40 ms| in 100 ns ticks";
    std::printf("sender clock stamps: p99 |interval - 40 ms| = %.3f ms\n", errors[errors.size() * 99 / 100] / 1e4);
}

// Cameras that send an audio track beside the video, after it or before it:
// the skip of what waited before the start times the video track alone, so
// the recording has its pictures from the first second.
TEST_F(IPCameraEndToEndTest, RtspCamerasWithAnAudioTrackDeliverFromTheFirstSecond) {
    peers::RtspServer rtsp;
    const ServerOutputOnFailure rtspOutput(rtsp);
    rtsp.Start();
    const std::string after = std::string(peers::RtspServer::kH264AudioPath).substr(1);
    const std::string first = std::string(peers::RtspServer::kAudioH264Path).substr(1);
    std::vector<Camera> cameras = {
        {.name = "Audio after TCP", .id = 81, .transport = 0, .port = rtsp.Port(), .accessName = after},
        {.name = "Audio after UDP", .id = 82, .port = rtsp.Port(), .accessName = after},
        {.name = "Audio first TCP", .id = 83, .transport = 0, .port = rtsp.Port(), .accessName = first},
    };
    Record(Write(cameras), std::chrono::seconds(4));
    for (const Camera& c : cameras) {
        const auto pictures = Of(host_.Data(), c.id);
        std::printf("%s: %zu pictures in 4 s (25 sent a second)\n", c.name.c_str(), pictures.size());
        // Skipping the first 2 s would leave at most 50.
        EXPECT_GE(pictures.size(), 80u) << c.name;
        EXPECT_LE(pictures.size(), 125u) << c.name;
    }
    EXPECT_TRUE(Messages(MS_ERROR).empty());
    EXPECT_TRUE(rtsp.Running()) << "the RTSP server ended during the recording";
}

// A camera that is not there when the recording is prepared is opened again
// during the recording, like a lost one, and delivers once it appears.
TEST_F(IPCameraEndToEndTest, CameraAwayAtThePreparationDeliversOnceItAppears) {
    peers::TcpCamera tcp;
    tcp.Start();  // once, for its port; away again until 3 s into the recording
    tcp.Stop();
    peers::RtspServer rtsp;
    const ServerOutputOnFailure rtspOutput(rtsp);
    rtsp.Start();
    rtsp.Stop();
    const std::string path = std::string(peers::RtspServer::kH264Path).substr(1);
    std::vector<Camera> cameras = {
        {.name = "Late TCP", .id = 91, .transport = 0, .port = tcp.Port()},
        {.name = "Late RTSP", .id = 92, .transport = 0, .port = rtsp.Port(), .accessName = path},
    };
    Clock::time_point back;
    Clock::time_point end;
    Record(Write(cameras), std::chrono::seconds(11), [&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        tcp.Start();
        rtsp.Start();
        back = Clock::now();
        end = back + std::chrono::seconds(8);
    });
    end = std::min(end, Clock::now());
    for (const Camera& c : cameras) {
        const auto pictures = Of(host_.Data(), c.id);
        EXPECT_EQ(traces_.Matching(c.name + " stream: Video stream opened during the acquisition").size(), 1u)
            << c.name;
        ASSERT_GE(pictures.size(), 25u) << c.name << ": delivering once the camera is there";
        const double deliveringS = static_cast<double>(pictures.back().timeStamp - pictures.front().timeStamp) / 1e7;
        const double thereS = std::chrono::duration<double>(end - back).count();
        std::printf("%s: %zu pictures; delivering %.1f s of the %.1f s it was there (recovered after ~%.1f s)\n",
                    c.name.c_str(), pictures.size(), deliveringS, thereS, thereS - deliveringS);
        // The camera is asked about 1, 3 and 7 s in (pauses of 1, 2 and 4 s,
        // each +-20 %): one that comes 3 s in may wait for the third
        // attempt, at most 5.4 s later.
        EXPECT_LT(thereS - deliveringS, 6.5) << c.name;
        ExpectIncreasingStamps(pictures, c.name);
        for (const auto& p : pictures) ASSERT_TRUE(IsJpeg(p.bytes)) << c.name;
    }
}

// A server that describes a video track, accepts SETUP and PLAY and sends
// nothing: the stream never counts as open.
TEST_F(IPCameraEndToEndTest, ServerThatSendsNoVideoIsNotAvailable) {
    peers::RtspServer rtsp;
    const ServerOutputOnFailure rtspOutput(rtsp);
    rtsp.Start();
    ASSERT_NE(rtsp.SilentPort(), 0);
    const Camera c{.name = "Silent RTSP", .id = 93, .transport = 0, .port = rtsp.SilentPort(), .accessName = "live"};
    EXPECT_EQ(driver_.InitHardware(Write({c}).c_str(), buffer_), S_OK);
    const auto errors = Messages(MS_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Silent RTSP"), std::string::npos) << errors[0];
    EXPECT_FALSE(traces_.Matching("Silent RTSP stream: No video arrived").empty());
    EXPECT_TRUE(traces_.Matching("Video stream opened").empty()) << "no stream of size 0 x 0";
}

// Damaged MPEG-TS datagrams (bits flipped) of another recording arrive at a
// healthy camera's port for 3 s. A flipped packet identifier makes the
// demuxer see a new track, whose packets it held back with every video packet
// behind them until it knew the track's format: the channel fell silent for
// tens of seconds, then burst. Pictures flow on during and after the damage.
TEST_F(IPCameraEndToEndTest, DamagedDatagramsDoNotSilenceTheCamera) {
    const std::string clip = (dir_ / "clip.ts").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 "
                           "-preset ultrafast -g 25 -f mpegts " + clip).c_str()),
              0)
        << "ffmpeg (Debian package ffmpeg) makes the damaged recording";
    const std::uint16_t port = peers::FreeUdpPort();
    peers::CameraOptions healthy;
    healthy.port = port;
    peers::FfmpegCamera camera(healthy);
    camera.Start();
    const Camera c{.name = "Damaged", .id = 101, .port = port};
    int damaged = 0;
    Record(Write({c}), std::chrono::seconds(9), [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        damaged = peers::SendDamagedFile(port, "127.0.0.1", clip, 8, 2, 3000);
    });
    const auto pictures = Of(host_.Data(), c.id);
    ASSERT_FALSE(pictures.empty());
    const std::int64_t last = pictures.back().timeStamp;
    const auto late = std::count_if(pictures.begin(), pictures.end(),
                                    [&](const DataCall& p) { return p.timeStamp > last - 3 * 10'000'000LL; });
    std::printf("damaged input: %zu pictures in 9 s, %lld in the last 3 s (75 sent); %d damaged datagrams\n",
                pictures.size(), static_cast<long long>(late), damaged);
    EXPECT_GT(damaged, 300);
    EXPECT_GE(late, 60) << "pictures flow again after the damage";
    EXPECT_LE(late, 85) << "no burst of held pictures";
    EXPECT_TRUE(traces_.Matching("No video packet for").empty()) << "the video was never held up";
}

// Cameras behind a relay that loses, repeats, reorders or delays datagrams:
// damaged pictures are still delivered and counted, and a datagram that
// comes twice or late makes no extra picture.
TEST_F(IPCameraEndToEndTest, DatagramFaultsAreCountedAndMakeNoExtraPictures) {
    struct Case {
        const char* name;
        peers::RelayFaults faults;
        bool damages;  // the decoder must see damage
        // 100 sent in 4 s and a few at the edges. A repeated datagram that
        // starts a frame ends the frame begun by its first copy early: the
        // whole frame after that damaged half has the same stamp and is not
        // handed on (counted as a repeat).
        std::size_t maxPictures;
        // Groups of pictures: every frame of every group counts as a picture.
        // Groups keep FFmpeg's parser framing, so no repeat is dropped there:
        // a group holds the camera's 25 frames and the few its repeats made.
        // Groups come whole, at the next key frame: 4 s hold 3 complete
        // groups of the camera's, or 4 when the key frames fall just inside
        // (92-94 frames against 117-119 seen). So the bound counts 4, and no
        // group may hold more than its share.
        std::int32_t dataType = kPicture;
    };
    constexpr std::size_t kMaxFramesInAGroup = 25 + 8;
    const Case cases[] = {
        {"Loss 3", {.loss = 0.03}, true, 112},
        {"Repeats 10", {.duplicate = 0.10}, false, 112},
        {"Reorder 3", {.reorder = 0.03}, true, 112},
        {"Delay 80", {.delayMs = 80}, false, 112},
        {"Repeats 10 groups", {.duplicate = 0.10}, false, 4 * kMaxFramesInAGroup, kMotion},
    };
    std::vector<std::unique_ptr<peers::UdpRelay>> relays;
    std::vector<std::unique_ptr<peers::FfmpegCamera>> senders;
    std::vector<Camera> cameras;
    int id = 111;
    for (const Case& c : cases) {
        const std::uint16_t port = peers::FreeUdpPort();
        relays.push_back(std::make_unique<peers::UdpRelay>(port));
        relays.back()->SetFaults(c.faults);
        relays.back()->Start();
        peers::CameraOptions options;
        options.port = relays.back()->Port();
        senders.push_back(std::make_unique<peers::FfmpegCamera>(options));
        senders.back()->Start();
        cameras.push_back({.name = c.name, .id = id++, .port = port, .dataType = c.dataType});
    }
    Record(Write(cameras), std::chrono::seconds(4));
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const auto calls = Of(host_.Data(), cameras[i].id);
        std::vector<DataCall> pictures;
        for (const DataCall& call : calls) {
            if (cameras[i].dataType == kPicture) pictures.push_back(call);
            EXPECT_LE(call.frames.size(), kMaxFramesInAGroup) << cameras[i].name << ": no burst in a group";
            for (const auto& frame : call.frames) {
                DataCall picture{};
                picture.bytes = frame;
                pictures.push_back(picture);
            }
        }
        // The line comes only when there is something to count.
        const auto lines = traces_.Matching("'" + cameras[i].name + " video' damaged pictures ");
        ASSERT_LE(lines.size(), 1u) << cameras[i].name;
        long long damaged = 0;
        long long repeats = 0;
        if (!lines.empty()) {
            (void)std::sscanf(lines[0].substr(lines[0].find("damaged pictures ")).c_str(),
                              "damaged pictures %lld - repeated pictures dropped %lld", &damaged, &repeats);
        }
        const auto counts = relays[i]->Counts();
        std::printf("%s: %zu pictures delivered in 4 s (25 sent a second); damaged %lld, repeats dropped %lld; "
                    "relay: %lld datagrams, %lld lost, %lld repeated, %lld reordered\n",
                    cameras[i].name.c_str(), pictures.size(), damaged, repeats,
                    static_cast<long long>(counts.received), static_cast<long long>(counts.lost),
                    static_cast<long long>(counts.duplicated), static_cast<long long>(counts.reordered));
        EXPECT_LE(pictures.size(), cases[i].maxPictures) << cameras[i].name << ": no burst of extra pictures";
        EXPECT_GE(pictures.size(), 60u) << cameras[i].name;
        if (cases[i].damages) {
            EXPECT_GT(damaged, 0) << cameras[i].name << ": damage is counted";
        }
        if (cases[i].faults.duplicate > 0 && cameras[i].dataType == kPicture) {
            EXPECT_GT(repeats, 0) << cameras[i].name << ": the frames that came again are counted";
        }
        if (cameras[i].dataType == kPicture) {
            for (const auto& p : pictures) ASSERT_TRUE(IsJpeg(p.bytes)) << cameras[i].name;
        }
    }
}

// A UDP camera's port reads the configured camera's datagrams only: another
// sender's stream (here a whole recording sent from 127.0.0.2) becomes no
// pictures.
TEST_F(IPCameraEndToEndTest, UdpPortReadsOnlyTheConfiguredCamerasDatagrams) {
    const std::string clip = (dir_ / "other.ts").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 "
                           "-preset ultrafast -g 25 -f mpegts " + clip).c_str()),
              0)
        << "ffmpeg (Debian package ffmpeg) makes the other sender's recording";
    peers::FfmpegCamera camera = UdpCamera(peers::CameraKind::H264UdpTs);
    camera.Start();
    const Camera c{.name = "Filtered", .id = 121, .port = camera.Port()};
    int injected = 0;
    Record(Write({c}), std::chrono::seconds(4), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        injected = peers::SendDamagedFile(camera.Port(), "127.0.0.2", clip, 0, 3, 2500);
    });
    const auto pictures = Of(host_.Data(), c.id);
    std::printf("source filter: %zu pictures in 4 s (25 sent a second by the camera), %d datagrams from "
                "another sender\n",
                pictures.size(), injected);
    EXPECT_GT(injected, 300);
    EXPECT_GE(pictures.size(), 80u);
    EXPECT_LE(pictures.size(), 105u) << "the other sender's pictures were recorded";
}

// A server that takes RTSP over UDP only answers SETUP over TCP with 461
// Unsupported transport: the connector tries UDP once and records.
TEST_F(IPCameraEndToEndTest, RefusedRtspTransportFallsBackToTheOther) {
    peers::RtspServer rtsp;
    const ServerOutputOnFailure rtspOutput(rtsp);
    rtsp.Start();
    const std::string path = std::string(peers::RtspServer::kUdpOnlyPath).substr(1);
    const Camera c{.name = "UDP only", .id = 131, .transport = 0, .port = rtsp.Port(), .accessName = path};
    Record(Write({c}), std::chrono::seconds(4));
    const auto pictures = Of(host_.Data(), c.id);
    std::printf("transport fallback: %zu pictures in 4 s\n", pictures.size());
    EXPECT_GE(pictures.size(), 70u);
    EXPECT_FALSE(traces_.Matching("UDP only stream: The server refused RTSP over tcp; trying udp").empty());
}

// VLC's RTSP output, a server the house did not write. It takes RTP over
// UDP only: a camera configured for TCP is refused (461) and records over
// UDP after one more try; one configured for UDP records at once.
TEST_F(IPCameraEndToEndTest, VlcRtspOutputIsRecordedWhateverTheConfiguredTransport) {
    peers::VlcRtspServer vlc;
    vlc.Start();
    const std::string path = std::string(peers::VlcRtspServer::kPath).substr(1);
    const std::vector<Camera> cameras = {
        {.name = "VLC TCP", .id = 141, .transport = 0, .port = vlc.Port(), .accessName = path},
        {.name = "VLC UDP", .id = 142, .transport = 1, .port = vlc.Port(), .accessName = path},
    };
    Record(Write(cameras), std::chrono::seconds(4));
    for (const Camera& c : cameras) {
        const auto pictures = Of(host_.Data(), c.id);
        std::printf("%s: %zu pictures in 4 s (25 sent a second)\n", c.name.c_str(), pictures.size());
        // From the next key frame on (one a second), and no burst.
        EXPECT_GE(pictures.size(), 65u) << c.name << "\nVLC's output:\n" << vlc.Output();
        EXPECT_LE(pictures.size(), 110u) << c.name;
        for (const auto& p : pictures) ASSERT_TRUE(IsJpeg(p.bytes)) << c.name;
    }
    EXPECT_FALSE(traces_.Matching("VLC TCP stream: The server refused RTSP over tcp; trying udp").empty());
    EXPECT_TRUE(traces_.Matching("VLC UDP stream: The server refused").empty());
}

}  // namespace

namespace numbered {

constexpr int kPictureH264 = 81;
constexpr int kPictureMjpeg = 82;
constexpr int kGroupsH264 = 83;
constexpr int kLockstepFrames = 30;
constexpr int kTrailingFrames = 5;
constexpr int kFreshStart = 10000;
constexpr auto kFrameInterval = std::chrono::milliseconds(40);
constexpr auto kFirstPictureWait = std::chrono::seconds(15);
// Generous: the picture of a complete frame normally takes a few ms.
constexpr auto kPictureWait = std::chrono::seconds(5);

struct Recorded {
    std::map<int, std::vector<std::uint8_t>> pictures[2];  // by frame number: H.264, MJPEG
    std::vector<int> order[2];                             // frame numbers as handed on
    std::vector<DataCall> groups;
    int lockstepFrames = 0;
    int lockstepMisses = 0;  // frames whose picture had not come when the next was sent
};

}  // namespace numbered

// Cameras whose frames carry their number: with the reader handing on each
// frame as soon as it is complete, every picture reaches the host before the
// camera sends its next frame; and the pictures and groups are the same, in
// content and number, as with FFmpeg's framing, which waits for the next
// frame to begin.
TEST_F(IPCameraEndToEndTest, PicturesLeaveBeforeTheNextFrameAndMatchTheFramingOfBefore) {
    using namespace numbered;
    const int ids[2] = {kPictureH264, kPictureMjpeg};
    auto count = [&](int id) { return Of(host_.Data(), id).size(); };

    auto record = [&](bool atNextStart, Recorded* out) {
        host_.Clear();
        const std::uint16_t ports[3] = {peers::FreeUdpPort(), peers::FreeUdpPort(), peers::FreeUdpPort()};
        auto makeCameras = [&] {
            std::vector<std::unique_ptr<e2e::NumberedCamera>> made;
            made.push_back(std::make_unique<e2e::NumberedCamera>(e2e::NumberedCamera::Kind::kH264Ts, ports[0], 10));
            made.push_back(std::make_unique<e2e::NumberedCamera>(e2e::NumberedCamera::Kind::kMjpegRaw, ports[1], 1));
            made.push_back(std::make_unique<e2e::NumberedCamera>(e2e::NumberedCamera::Kind::kH264Ts, ports[2], 10));
            return made;
        };
        auto all = makeCameras();
        std::string error;
        for (auto& camera : all) ASSERT_TRUE(camera->Open(&error)) << "numbered camera: " << error;
        const std::vector<Camera> cameras = {
            {.name = "Numbered H264", .id = kPictureH264, .port = ports[0]},
            {.name = "Numbered MJPEG", .id = kPictureMjpeg, .port = ports[1]},
            {.name = "Numbered groups", .id = kGroupsH264, .port = ports[2], .dataType = kMotion, .gopSize = 10},
        };
        const std::u16string path = Write(cameras);

        // The cameras send at their rate while the streams open, until both
        // picture channels have handed on a picture.
        std::atomic<bool> paced{true};
        std::atomic<int> next{0};
        std::thread pacer([&] {
            while (paced.load()) {
                const int n = next.fetch_add(1);
                for (auto& camera : all) (void)camera->Send(n);
                std::this_thread::sleep_for(kFrameInterval);
            }
        });
        if (atNextStart) ::setenv("VACQ_FRAMES_AT_NEXT_START", "1", 1);
        const bool started = driver_.InitHardware(path.c_str(), buffer_) == S_OK &&
                             driver_.PrepareAcquisition(buffer_) == S_OK &&
                             driver_.StartAcquisition(buffer_) == S_OK;
        ::unsetenv("VACQ_FRAMES_AT_NEXT_START");
        const bool pictures = started && host_.WaitForData(
            [&](const std::vector<DataCall>& calls) {
                return !Of(calls, kPictureH264).empty() && !Of(calls, kPictureMjpeg).empty();
            }, kFirstPictureWait);
        paced.store(false);
        pacer.join();
        ASSERT_TRUE(started);
        ASSERT_TRUE(pictures) << "no pictures from the numbered cameras";

        // The compared frames come from fresh encoders, numbered from
        // kFreshStart and opening with a key frame: the same bytes in both
        // recordings however long the openings took.
        all = makeCameras();
        for (auto& camera : all) ASSERT_TRUE(camera->Open(&error)) << "numbered camera: " << error;
        next.store(kFreshStart);
        // Frame by frame: after each frame the test waits for its picture
        // (the framing of before hands it on only with the next frame, so
        // there the cameras keep their rate instead).
        for (int i = 0; i < kLockstepFrames; ++i) {
            const int n = next.fetch_add(1);
            const std::size_t before[2] = {count(ids[0]), count(ids[1])};
            for (auto& camera : all) ASSERT_TRUE(camera->Send(n));
            if (atNextStart) {
                std::this_thread::sleep_for(kFrameInterval);
                continue;
            }
            ++out->lockstepFrames;
            const bool both = host_.WaitForData(
                [&](const std::vector<DataCall>& calls) {
                    return Of(calls, ids[0]).size() > before[0] && Of(calls, ids[1]).size() > before[1];
                }, kPictureWait);
            if (!both) ++out->lockstepMisses;
        }
        for (int i = 0; i < kTrailingFrames; ++i) {
            const int n = next.fetch_add(1);
            for (auto& camera : all) (void)camera->Send(n);
            std::this_thread::sleep_for(kFrameInterval);
        }
        std::this_thread::sleep_for(4 * kFrameInterval);
        ASSERT_EQ(driver_.StopAcquisition(buffer_), S_OK);
        ASSERT_EQ(driver_.FinishAcquisition(buffer_), S_OK);

        const auto calls = host_.Data();
        for (int k = 0; k < 2; ++k) {
            for (const auto& p : Of(calls, ids[k])) {
                const int number = e2e::NumberedCamera::ReadNumber(p.bytes);
                out->order[k].push_back(number);
                out->pictures[k][number] = p.bytes;
            }
        }
        out->groups = Of(calls, kGroupsH264);
    };

    Recorded now, before;
    record(false, &now);
    if (HasFatalFailure()) return;
    record(true, &before);
    if (HasFatalFailure()) return;

    EXPECT_EQ(now.lockstepMisses, 0) << "of " << now.lockstepFrames << " frames sent one by one";
    const char* names[2] = {"H.264 MPEG-TS", "MJPEG"};
    for (int k = 0; k < 2; ++k) {
        for (const Recorded* run : {&now, &before}) {
            const auto& order = run->order[k];
            ASSERT_GE(order.size(), static_cast<std::size_t>(kLockstepFrames)) << names[k];
            // Every frame once, in order: no gap, no repeat, no unreadable
            // picture; the fresh frames from their first on.
            const auto fresh = std::find(order.begin(), order.end(), kFreshStart);
            ASSERT_NE(fresh, order.end()) << names[k];
            for (std::size_t i = 1; i < order.size(); ++i) {
                if (order.begin() + static_cast<std::ptrdiff_t>(i) == fresh) continue;
                EXPECT_EQ(order[i], order[i - 1] + 1) << names[k] << (run == &now ? " now" : " before") << " at " << i;
            }
            // The last frame waits for a next one only with the framing of before.
            EXPECT_GE(order.back(), kFreshStart + kLockstepFrames + kTrailingFrames - 2) << names[k];
        }
        // The frames both recordings handed on are the same pictures.
        int common = 0;
        for (const auto& [number, bytes] : now.pictures[k]) {
            const auto other = before.pictures[k].find(number);
            if (other == before.pictures[k].end()) continue;
            ++common;
            EXPECT_TRUE(other->second == bytes) << names[k] << " frame " << number;
        }
        EXPECT_GE(common, kLockstepFrames + kTrailingFrames - 1)
            << names[k] << ": frames " << now.order[k].front() << " to " << now.order[k].back() << ", before "
            << before.order[k].front() << " to " << before.order[k].back();
    }
    // Groups: each whole group of one recording is the same group in the other.
    int matched = 0;
    for (const auto& group : now.groups) {
        if (group.frameCount != 10) continue;
        for (const auto& other : before.groups) {
            if (other.frameCount != 10 || other.frames.front() != group.frames.front()) continue;
            ++matched;
            EXPECT_TRUE(other.frames == group.frames);
        }
    }
    EXPECT_GE(matched, 1);
}
