// vacq's commands that build configurations and find cameras, run with the
// driver built beside it: add-ipcamera, add-extender, cameras and detect.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "extender_simulator.h"
#include "ffmpeg_camera.h"
#include "ports.h"
#include "udp_relay.h"
#include "tests/host/vacq_process.h"

namespace {

namespace fs = std::filesystem;
using vacq_test::RunVacq;

class DriverCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vacq-add-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        ASSERT_EQ(Run({"new", "cameras.xml"}).exitCode, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    vacq_test::RunResult Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--driver", VACQ_DRIVER_PATH, "--trace", (dir_ / "t.log").string()});
        // No local camera unless a test names a file of virtual ones.
        return RunVacq(arguments, dir_.string(), {"VACQ_VIRTUAL_CAMERAS="});
    }
    void WriteFile(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    std::string File() {
        std::ifstream in(dir_ / "cameras.xml");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string Parameter(const std::string& name, const std::string& type, const std::string& value) {
        return "<Parameter name=\"" + name + "\" type=\"" + type + "\" value=\"" + value + "\"";
    }

    fs::path dir_;
};

TEST_F(DriverCommandsTest, RtspUrlWithEncodedLoginBecomesParametersAndAnOwnerOnlyFile) {
    const auto result = Run({"add-ipcamera", "cameras.xml", "rtsp://us%20er:p%40ss%3Aw%2Frd@localhost:8554/live/main",
                             "--name", "Gate", "--motion", "--gop-size", "10", "--auto-rate"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string file = File();
    for (const std::string& expected :
         {Parameter("ipAddress", "VT_UI4", "2130706433"), Parameter("enableAuthentication", "VT_BOOL", "true"),
          Parameter("loginName", "VT_BSTR", "us er"), Parameter("password", "VT_BSTR", "p@ss:w/rd"),
          Parameter("automaticSampleRate", "VT_BOOL", "true"), Parameter("transportProtocol", "VT_UI2", "0"),
          Parameter("portNumber", "VT_UI2", "8554"), Parameter("accessName", "VT_BSTR", "live/main"),
          Parameter("gopSize", "VT_UI4", "10"), std::string("dataType=\"4100\"")}) {
        EXPECT_NE(file.find(expected), std::string::npos) << expected << "\n" << file;
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "cameras.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a file with a password is its owner's alone";
}

TEST_F(DriverCommandsTest, PlainStreamsTakeTransportAndPort) {
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600", "--name", "Yard"}).exitCode, 0);
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "tcp://127.0.0.1:5601"}).exitCode, 0);
    const std::string file = File();
    EXPECT_NE(file.find(Parameter("transportProtocol", "VT_UI2", "1")), std::string::npos) << file;
    EXPECT_NE(file.find(Parameter("portNumber", "VT_UI2", "5601")), std::string::npos) << file;
    EXPECT_NE(file.find("dataType=\"4098\""), std::string::npos);
    EXPECT_EQ(file.find("accessName"), std::string::npos);
    EXPECT_EQ(file.find("password"), std::string::npos);
}

// An RTSP camera's transport is chosen with --transport; a plain stream's
// scheme names its own, and a --transport against it is refused.
TEST_F(DriverCommandsTest, TransportOptionChoosesTheRtspTransport) {
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "rtsp://127.0.0.1:8554/live", "--transport", "udp"}).exitCode, 0);
    EXPECT_NE(File().find(Parameter("transportProtocol", "VT_UI2", "1")), std::string::npos) << File();
    const std::string before = File();
    const auto wrong = Run({"add-ipcamera", "cameras.xml", "tcp://127.0.0.1:5601", "--transport", "udp"});
    EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
    EXPECT_NE(wrong.err.find("its scheme names the transport"), std::string::npos) << wrong.err;
    const auto unknown = Run({"add-ipcamera", "cameras.xml", "rtsp://127.0.0.1:8554/live", "--transport", "http"});
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_NE(unknown.err.find("--transport needs tcp or udp"), std::string::npos) << unknown.err;
    EXPECT_EQ(File(), before);
}

TEST_F(DriverCommandsTest, UrlsThatCannotBeUsedLeaveTheFileUnchanged) {
    const std::string before = File();
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"http://127.0.0.1/x", "unknown scheme"},
        {"127.0.0.1:554", "no scheme"},
        {"rtsp://127.0.0.1:554", "needs the stream's path"},
        {"udp://127.0.0.1", "needs a port"},
        {"tcp://127.0.0.1:70000", "not a number from 1 to 65535"},
        {"tcp://127.0.0.1:80/path", "has no path"},
        {"udp://user@127.0.0.1:5600", "only RTSP URLs carry a login"},
        {"rtsp://a:b%4@127.0.0.1/live", "broken percent-encoding"},
    };
    for (const auto& c : cases) {
        const auto result = Run({"add-ipcamera", "cameras.xml", c.url});
        EXPECT_EQ(result.exitCode, 1) << c.url;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.url << ": " << result.err;
    }
    EXPECT_EQ(File(), before);
}

TEST_F(DriverCommandsTest, AddExtenderWritesTheDeviceSystemWithOneConnectorAndChannelPerStream) {
    const auto result = Run({"add-extender", "cameras.xml", "127.0.0.1", "--streams", "3", "--name", "Box", "--motion",
                             "--description-port", "7000", "--command-port", "7001", "--first-stream-port", "6000"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("3 streams (UDP ports 6000 to 6002)"), std::string::npos) << result.out;
    const std::string file = File();
    for (const std::string& expected :
         {std::string("subtype=\"807\" id=\"1\" name=\"Box\""), Parameter("ipAddress", "VT_UI4", "2130706433"),
          Parameter("deviceAddress", "VT_UI4", "2130706433"), Parameter("descriptionPort", "VT_UI2", "7000"),
          Parameter("commandPort", "VT_UI2", "7001"), Parameter("firstStreamPort", "VT_UI2", "6000"),
          std::string("name=\"Box stream 3\""), std::string("name=\"Box video 3\"")}) {
        EXPECT_NE(file.find(expected), std::string::npos) << expected << "\n" << file;
    }
    std::size_t connectors = 0;
    for (std::size_t at = file.find("<Connector type=\"21\" subtype=\"807\""); at != std::string::npos;
         at = file.find("<Connector type=\"21\" subtype=\"807\"", at + 1)) {
        ++connectors;
    }
    EXPECT_EQ(connectors, 3u);
    EXPECT_EQ(file.find("dataType=\"4098\""), std::string::npos) << "--motion: every channel takes groups";

    // Without port options the driver's defaults stand: no port parameter.
    ASSERT_EQ(Run({"add-extender", "cameras.xml", "localhost"}).exitCode, 0);
    const std::string second = File().substr(file.size() - std::string("</Configuration>\n").size());
    EXPECT_NE(second.find("name=\"Video extender stream 1\""), std::string::npos) << second;
    EXPECT_EQ(second.find("Port\""), std::string::npos) << second;
}

TEST_F(DriverCommandsTest, AddExtenderRefusesWhatItCannotUseAndLeavesTheFileUnchanged) {
    const std::string before = File();
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        const char* reason;
    } cases[] = {
        {{"127.0.0.1"}, 2, "needs CONFIG and DEVICE-ADDRESS"},
        {{"cameras.xml", ""}, 1, "cannot find an IPv4 address"},
        {{"cameras.xml", "127.0.0.1", "--streams", "0"}, 2, "--streams needs a whole number from 1 to 64"},
        {{"cameras.xml", "127.0.0.1", "--streams", "65"}, 2, "--streams needs a whole number from 1 to 64"},
        {{"cameras.xml", "127.0.0.1", "--command-port", "0"}, 2, "needs a port number from 1 to 65535"},
        {{"cameras.xml", "127.0.0.1", "--streams", "2", "--first-stream-port", "65535"}, 2, "beyond port 65535"},
        {{"cameras.xml", "127.0.0.1", "--auto-rate"}, 2, "is an option of add-ipcamera, not of add-extender"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"add-extender"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = Run(arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.reason;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.reason << ": " << result.err;
    }
    EXPECT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600", "--streams", "2"}).exitCode, 2);
    EXPECT_EQ(File(), before);
}

// Two consecutive free UDP ports on 127.0.0.1; 0 when none were found.
std::uint16_t FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = peers::FreeUdpPort();
        if (port != 0 && port < 65535 && peers::FreeUdpPort() == port + 1) return port;
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = peers::FreeUdpPort();
        if (port != 0 && port < 65535) return port;  // the next one is most likely free too
    }
    return 0;
}

TEST_F(DriverCommandsTest, ExtenderAddedByVacqIsStartedAndRecordedFromTheDevice) {
    peers::ExtenderSimulator device;
    device.Start();
    const std::uint16_t firstStreamPort = FreePortPair();
    ASSERT_NE(firstStreamPort, 0);
    device.StartStream(firstStreamPort);
    device.StartStream(static_cast<std::uint16_t>(firstStreamPort + 1));

    ASSERT_EQ(Run({"add-extender", "cameras.xml", "127.0.0.1", "--name", "Box", "--streams", "2",
                   "--description-port", std::to_string(device.DescriptionPort()), "--command-port",
                   std::to_string(device.CommandPort()), "--first-stream-port", std::to_string(firstStreamPort)})
                  .exitCode,
              0);
    const auto result = Run({"record", "cameras.xml", "--seconds", "3", "--out", "run"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    const auto sequence = device.Sequence();
    ASSERT_GE(sequence.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + 3),
              (std::vector<std::string>{"description", "getStatus", "startMeasurement"}));
    for (const char* channel : {"run/3_Box_video_1", "run/5_Box_video_2"}) {
        std::size_t pictures = 0;
        for (const auto& entry : fs::directory_iterator(dir_ / channel)) {
            pictures += entry.path().extension() == ".jpg" ? 1 : 0;
        }
        EXPECT_GE(pictures, 25u) << channel << " (25 fps for 3 s)\n" << result.out;
    }
}

// Damaged pictures are delivered all the same; the summary says how many,
// per channel: a camera behind a relay that loses datagrams has some, a
// clean one beside it none.
TEST_F(DriverCommandsTest, RecordSummaryCountsEachChannelsDamagedPictures) {
    const std::uint16_t lossyPort = peers::FreeUdpPort();
    peers::UdpRelay relay(lossyPort);
    relay.SetFaults({.loss = 0.03});
    relay.Start();
    peers::CameraOptions options;
    options.port = relay.Port();
    peers::FfmpegCamera lossy(options);
    lossy.Start();
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera clean(options);
    clean.Start();
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:" + std::to_string(lossyPort), "--name", "Lossy"})
                  .exitCode,
              0);
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:" + std::to_string(options.port), "--name",
                   "Clean"})
                  .exitCode,
              0);
    const auto result = Run({"record", "cameras.xml", "--seconds", "4", "--out", "run"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::printf("relay lost %lld of %lld datagrams\n%s", static_cast<long long>(relay.Counts().lost),
                static_cast<long long>(relay.Counts().received), result.out.c_str());

    // "  3 \"Lossy video\" (picture, run/3_Lossy_video): 97 frames, ..., 0 dropped, 14 damaged"
    auto summaryLine = [&](const std::string& name) {
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"" + name + "\" (") != std::string::npos) return line;
        }
        return std::string();
    };
    const std::string lossyLine = summaryLine("Lossy video");
    const std::string cleanLine = summaryLine("Clean video");
    ASSERT_FALSE(lossyLine.empty()) << result.out;
    ASSERT_FALSE(cleanLine.empty()) << result.out;
    const std::size_t damagedAt = lossyLine.find(" damaged");
    ASSERT_NE(damagedAt, std::string::npos) << "damage is counted: " << lossyLine;
    const long damaged = std::stol(lossyLine.substr(lossyLine.rfind(", ", damagedAt) + 2));
    EXPECT_GT(damaged, 0) << lossyLine;
    EXPECT_EQ(cleanLine.find("damaged"), std::string::npos) << cleanLine;

    // The channel's summary file has the same figure, for the report.
    std::string folder;
    for (const auto& entry : fs::directory_iterator(dir_ / "run")) {
        if (entry.path().filename().string().find("Lossy") != std::string::npos) folder = entry.path();
    }
    std::ifstream file(fs::path(folder) / "summary.txt");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("\ndamaged=" + std::to_string(damaged) + "\n"), std::string::npos) << text.str();
}

// Ctrl-C while the driver waits for an RTSP camera that accepts the
// connection and never answers: vacq says what it waits for and ends at
// once; record asks the camera no more after the signal.
TEST_F(DriverCommandsTest, CtrlCWhileTheDriverWaitsForASilentCameraEndsVacqAtOnce) {
    // Listening, never accepting: the system completes the connection and
    // nothing ever answers the camera's requests.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/live";
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", url, "--name", "Gate"}).exitCode, 0);

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"init", "cameras.xml"},
          std::vector<std::string>{"record", "cameras.xml", "--seconds", "5", "--out", "run"}}) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> arguments = {"--driver", VACQ_DRIVER_PATH};
        arguments.insert(arguments.end(), command.begin(), command.end());
        vacq_test::VacqProcess process;
        ASSERT_TRUE(process.Start(arguments, dir_.string(), {"VACQ_VIRTUAL_CAMERAS="}));
        ASSERT_TRUE(process.WaitForOutput("status: Initializing 'Gate stream'", std::chrono::seconds(30)));
        const auto interrupted = std::chrono::steady_clock::now();
        process.Signal(SIGINT);
        const vacq_test::RunResult result = process.Finish(std::chrono::seconds(60));
        const auto took = std::chrono::steady_clock::now() - interrupted;
        ASSERT_FALSE(result.timedOut);
        std::printf("%s: ended %.3f s after Ctrl-C\n", command[0].c_str(),
                    std::chrono::duration<double>(took).count());
        // The camera's own time-out is 10 s; a loaded machine may take a
        // moment to schedule vacq.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(result.exitCode, 130) << result.out << result.err;
        EXPECT_NE(result.out.find("interrupted: InitHardware is still waiting (last status: Initializing "
                                  "'Gate stream')"),
                  std::string::npos)
            << result.out;
        // Preparing would name the system and open the stream again.
        EXPECT_EQ(result.out.find("status: Gate\n"), std::string::npos) << result.out;
    }
    ::close(silent);
}

// Two virtual cameras, the second without a device path and with a current
// format that is none of its capabilities.
constexpr const char* kTwoCameras = R"({"cameras": [
  {"friendlyName": "Desk Camera", "devicePath": "usb#vid_1234&pid_0001#7",
   "capabilities": [{"subtype": "YUY2", "width": 640, "height": 480, "fps": 30},
                    {"subtype": "RGB24", "width": 352, "height": 288, "interval": 400000}]},
  {"friendlyName": "Grabber", "crossbar": true,
   "current": {"subtype": "MJPG", "width": 1280, "height": 720, "fps": 50},
   "capabilities": [{"subtype": "RGB24", "width": 320, "height": 240, "fps": 10},
                    {"subtype": "YUY2", "width": 800, "height": 600, "interval": 0}]}
]})";

TEST_F(DriverCommandsTest, CamerasListsEachDeviceWithItsFormatsAndTheCurrentOne) {
    WriteFile("cams.json", kTwoCameras);
    const auto result = Run({"--virtual-cameras", "cams.json", "cameras"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = vacq_test::Lines(result.out);
    const std::vector<std::string> expected = {
        "2 local cameras:",
        "1. \"Desk Camera\", identity usb#vid_1234&pid_0001#7",
        "   YUY2    640 x 480    30.00 fps  (current)",
        "   RGB24   352 x 288    25.00 fps",
        "2. \"Grabber\", no identity, analog crossbar",
        "   RGB24   320 x 240    10.00 fps",
        "   YUY2    800 x 600   no frame rate",
        "   current: MJPG   1280 x 720    50.00 fps",
    };
    EXPECT_EQ(lines, expected) << result.out;

    const auto none = Run({"cameras"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_NE(none.out.find("no local camera found"), std::string::npos) << none.out;
    EXPECT_EQ(Run({"cameras", "extra"}).exitCode, 2);
}

TEST_F(DriverCommandsTest, DetectListsOnlyTheCamerasItAddedWithIdentitySizeAndRate) {
    WriteFile("cams.json", kTwoCameras);
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600", "--name", "Yard"}).exitCode, 0);
    const auto first = Run({"--virtual-cameras", "cams.json", "detect", "cameras.xml"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const auto lines = vacq_test::Lines(first.out);
    const auto added = std::find(lines.begin(), lines.end(), "added 2 cameras:");
    ASSERT_NE(added, lines.end()) << first.out;
    ASSERT_GE(lines.end() - added, 3);
    // The probe picks the capability nearest to 320 x 240 with a frame rate.
    EXPECT_EQ(added[1], "  \"Desk Camera-2\" (system 4), identity usb#vid_1234&pid_0001#7: 352 x 288 at 25 fps "
                        "(channel 5)");
    // A device without a device path is known by its friendly name.
    EXPECT_EQ(added[2], "  \"Grabber-3\" (system 6), identity Grabber: 320 x 240 at 10 fps (channel 7)");
    EXPECT_EQ(first.out.find("\"Yard\" (system"), std::string::npos) << "the IP camera was there before";

    // Without a local camera the detection adds nothing and says so.
    const auto second = Run({"detect", "cameras.xml"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("no camera added"), std::string::npos) << second.out;
}

// Channels vacq adds stamp with the capture time ("timeStamps" 1) unless
// --arrival-stamps asks for the arrival (0); detect sets only the channels it added.
TEST_F(DriverCommandsTest, AddedChannelsStampWithTheCaptureTimeUnlessArrivalStampsIsGiven) {
    struct Case {
        std::vector<std::string> arguments;
        std::size_t captureChannels;
        std::size_t arrivalChannels;
    };
    const Case cases[] = {
        {{"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600"}, 1, 0},
        {{"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5601", "--arrival-stamps"}, 1, 1},
        {{"add-extender", "cameras.xml", "127.0.0.1", "--streams", "2"}, 3, 1},
        {{"add-extender", "cameras.xml", "127.0.0.1", "--arrival-stamps"}, 3, 2},
        {{"--virtual-cameras", "cams.json", "detect", "cameras.xml"}, 5, 2},
    };
    WriteFile("cams.json", kTwoCameras);
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const Case& c : cases) {
        const auto result = Run(c.arguments);
        ASSERT_EQ(result.exitCode, 0) << c.arguments[0] << ": " << result.err;
        const std::string file = File();
        EXPECT_EQ(count(file, Parameter("timeStamps", "VT_UI1", "1")), c.captureChannels) << file;
        EXPECT_EQ(count(file, Parameter("timeStamps", "VT_UI1", "0")), c.arrivalChannels) << file;
    }
    const auto detect = Run({"--virtual-cameras", "cams.json", "detect", "cameras.xml", "--arrival-stamps"});
    EXPECT_EQ(detect.exitCode, 0) << detect.err;
    EXPECT_EQ(Run({"new", "cameras.xml", "--arrival-stamps"}).exitCode, 2) << "not an option of new";
}

}  // namespace
