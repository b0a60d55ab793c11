// The video extender end to end: the built driver, loaded as a host loads
// it, records the two streams of the device simulator on 127.0.0.1 while the
// device exchange runs beside the acquisition.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "extender_simulator.h"
#include "host/driver_library.h"
#include "platform/text.h"
#include "platform/win32/types.h"
#include "ports.h"
#include "tests/support/recording_host.h"
#include "udp_relay.h"
#include "video_acquisition/driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DataCall;
using testing_support::RecordingHost;
using testing_support::TraceRecorder;

constexpr const char* kLoopback = "2130706433";  // 127.0.0.1

// True when a UDP socket can be bound to any address at the port, as the
// stream connector binds it.
bool UdpPortFree(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// Two consecutive free UDP ports: the connectors of one system are numbered
// from the first.
std::uint16_t FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = peers::FreeUdpPort();
        if (port < 65535 && UdpPortFree(port) && UdpPortFree(static_cast<std::uint16_t>(port + 1))) return port;
    }
    return 0;
}

std::string Parameter(const std::string& name, const char* type, const std::string& value) {
    return "<Parameter name=\"" + name + "\" type=\"" + type + "\" value=\"" + value + "\"/>\n";
}

class ExtenderEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(library_.Load(VACQ_DRIVER_PATH, &error)) << error;
        driver_.SetCallbacks(&RecordingHost::OnData, &RecordingHost::OnMessage, &RecordingHost::OnStatus, 0);
        dir_ = fs::temp_directory_path() / ("vacq-extender-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ASSERT_EQ(driver_.InitDriver(7, u"trace=none", buffer_), S_OK);
        initialised_ = true;
    }

    void TearDown() override {
        if (initialised_) driver_.ExitDriver(buffer_);
        fs::remove_all(dir_);
    }

    std::u16string Write(const peers::ExtenderSimulator& device, std::uint16_t firstStreamPort) {
        std::string xml = "<?xml version=\"1.0\"?>\n<Configuration driver=\"" +
                          std::string(VACQ_DRIVER_IDENTITY_GUID) + "\">\n";
        xml += "<System type=\"16\" subtype=\"807\" id=\"1001\" name=\"Box\" active=\"1\">\n";
        xml += Parameter("ipAddress", "VT_UI4", kLoopback);
        xml += Parameter("deviceAddress", "VT_UI4", kLoopback);
        xml += Parameter("descriptionPort", "VT_UI2", std::to_string(device.DescriptionPort()));
        xml += Parameter("commandPort", "VT_UI2", std::to_string(device.CommandPort()));
        xml += Parameter("firstStreamPort", "VT_UI2", std::to_string(firstStreamPort));
        for (int i = 1; i <= 2; ++i) {
            const std::string n = std::to_string(i);
            xml += "<Connector type=\"21\" subtype=\"807\" id=\"20" + n + "\" name=\"Box stream " + n +
                   "\" active=\"1\">\n";
            xml += "<Packet type=\"48\" subtype=\"2\" id=\"1" + n + "\" name=\"Box video " + n +
                   "\" active=\"1\" sampleRate=\"25\" dataType=\"4098\"/>\n";
            xml += "</Connector>\n";
        }
        xml += "</System>\n</Configuration>\n";
        const fs::path path = dir_ / "extender.xml";
        std::ofstream(path) << xml;
        return platform::Utf8ToUtf16(path.string());
    }

    vacq::DriverLibrary library_;
    const vacq::DriverEntryPoints& driver_ = library_.Api();
    RecordingHost host_;
    TraceRecorder traces_;
    fs::path dir_;
    bool initialised_ = false;
    char16_t buffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
};

bool IsJpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF &&
           bytes[bytes.size() - 1] == 0xD9;
}

TEST_F(ExtenderEndToEndTest, TwoStreamsOfTheDeviceReachTheHostWhileTheDeviceIsStarted) {
    const std::uint16_t firstStreamPort = FreePortPair();
    ASSERT_NE(firstStreamPort, 0) << "no two consecutive free UDP ports";
    peers::ExtenderSimulator device;
    device.Start();
    device.StartStream(firstStreamPort);
    device.StartStream(static_cast<std::uint16_t>(firstStreamPort + 1));

    const std::u16string path = Write(device, firstStreamPort);
    ASSERT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.FinishAcquisition(buffer_), S_OK);

    const auto calls = host_.Data();
    for (const std::int32_t id : {11, 12}) {
        std::vector<DataCall> pictures;
        for (const auto& call : calls) {
            if (call.packetId == id) pictures.push_back(call);
        }
        RecordProperty("pictures" + std::to_string(id), static_cast<int>(pictures.size()));
        // 25 pictures a second for 4 s, less the start and up to a second
        // until the next key frame of the stream.
        EXPECT_GE(pictures.size(), 60u) << "channel " << id;
        EXPECT_LE(pictures.size(), 115u) << "channel " << id;
        for (const auto& p : pictures) ASSERT_TRUE(IsJpeg(p.bytes)) << "channel " << id;
    }
    for (const auto& m : host_.Messages()) {
        EXPECT_NE(m.severity, MS_ERROR) << m.text;
    }

    // The exchange ran beside the acquisition, from the loading of the file.
    EXPECT_EQ(device.Sequence(), (std::vector<std::string>{"description", "getStatus", "startMeasurement"}));
    // Leaving the driver clears the configuration: the measuring device is
    // told to stop, once.
    driver_.ExitDriver(buffer_);
    initialised_ = false;
    ASSERT_TRUE(device.WaitForCount("stopMeasurement", 1, 5s));
    EXPECT_EQ(device.Count("stopMeasurement"), 1u);
}

// The damaged-picture count the sink traced for a channel at the finish; 0
// when it traced none.
long DamagedPictures(TraceRecorder& traces, const std::string& channel) {
    const std::string head = "'" + channel + "' damaged pictures ";
    for (const std::string& line : traces.Matching(head)) {
        return std::strtol(line.c_str() + line.find(head) + head.size(), nullptr, 10);
    }
    return 0;
}

// A stream port takes the device's datagrams only: another sender on the
// network (here 127.0.0.2) sending a whole other recording into a stream
// port leaves that stream's pictures whole. The same datagrams sent from the
// device's own address cannot be told from the device's and do damage
// pictures: that row shows the sending works.
TEST_F(ExtenderEndToEndTest, StreamPortsTakeDatagramsFromTheDeviceOnly) {
    const std::string clip = (dir_ / "other.ts").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 "
                           "-preset ultrafast -g 25 -f mpegts " + clip).c_str()),
              0)
        << "ffmpeg (Debian package ffmpeg) makes the other sender's recording";
    const std::uint16_t firstStreamPort = FreePortPair();
    ASSERT_NE(firstStreamPort, 0) << "no two consecutive free UDP ports";
    peers::ExtenderSimulator device;
    device.Start();
    device.StartStream(firstStreamPort);
    device.StartStream(static_cast<std::uint16_t>(firstStreamPort + 1));
    struct Row {
        const char* sender;
        int stream;  // 1 or 2
        bool damages;
        int datagrams = 0;
    };
    Row rows[] = {{"127.0.0.1", 1, true}, {"127.0.0.2", 2, false}};

    const std::u16string path = Write(device, firstStreamPort);
    ASSERT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    std::this_thread::sleep_for(500ms);
    std::vector<std::thread> senders;
    for (Row& row : rows) {
        senders.emplace_back([&row, firstStreamPort, clip] {
            row.datagrams = peers::SendDamagedFile(static_cast<std::uint16_t>(firstStreamPort + row.stream - 1),
                                                   row.sender, clip, 0, 3, 4000);
        });
    }
    for (auto& sender : senders) sender.join();
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.FinishAcquisition(buffer_), S_OK);

    const auto calls = host_.Data();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("sender ") + row.sender + " into stream " + std::to_string(row.stream));
        const long damaged = DamagedPictures(traces_, "Box video " + std::to_string(row.stream));
        const auto pictures = std::count_if(calls.begin(), calls.end(), [&](const DataCall& call) {
            return call.packetId == 10 + row.stream;
        });
        std::printf("stream %d, %d datagrams from %s: %ld damaged pictures of %ld\n", row.stream, row.datagrams,
                    row.sender, damaged, static_cast<long>(pictures));
        EXPECT_GT(row.datagrams, 500);
        if (row.damages) {
            EXPECT_GT(damaged, 20);
        } else {
            // Once well over a hundred; a busy machine may still lose a
            // datagram of the device's own now and then.
            EXPECT_LE(damaged, 2);
            // 25 pictures a second for 5 s, less the start and up to a second
            // until the next key frame; the other recording's pictures are
            // not among them.
            EXPECT_GE(pictures, 80);
            EXPECT_LE(pictures, 135);
        }
    }
}

}  // namespace
