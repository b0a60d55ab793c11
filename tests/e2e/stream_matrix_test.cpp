// The stream matrix: encoders we did not write (ffmpeg's libx264, libx265,
// mpeg4 and mjpeg; GStreamer's x264enc and x265enc behind its RTSP server)
// x transports (MPEG-TS over UDP and TCP, RTSP over TCP and UDP) x events
// (none, the camera restarts, the camera stops and resends its backlog, the
// picture size changes), recorded by the built driver with capture-time
// stamps and checked against what every camera must give:
//
//  - stamps strictly increase;
//  - outside one gap per event, at least 95 % of the intervals lie within
//    2 ms of the camera's frame interval;
//  - the pictures are those of the recording's time, less the outage.
//
// A few cells are recorded at once, each for a few seconds. `make test` runs
// the rows without the "Field" prefix; `make field` runs them all and prints
// one line per cell.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_camera.h"
#include "host/driver_library.h"
#include "platform/text.h"
#include "platform/win32/types.h"
#include "ports.h"
#include "rtsp_server.h"
#include "tests/support/recording_host.h"
#include "video_acquisition/driver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::DataCall;
using testing_support::RecordingHost;
using testing_support::TraceRecorder;

constexpr int kRateHz = 25;
constexpr std::int64_t kFrameTicks = 10'000'000 / kRateHz;
constexpr std::int64_t kToleranceTicks = 2 * 10'000;  // 2 ms

enum class Encoder { X264Baseline, X264BFrames, X265, Mpeg4BFrames, Mjpeg };
enum class Transport { UdpTs, TcpTs, RtspTcp, RtspUdp };
enum class Event { None, Restart, StopAndResend, SizeChange };

const char* Name(Encoder e) {
    switch (e) {
    case Encoder::X264Baseline: return "h264-baseline";
    case Encoder::X264BFrames: return "h264-high-2b";
    case Encoder::X265: return "h265";
    case Encoder::Mpeg4BFrames: return "mpeg4-2b";
    case Encoder::Mjpeg: return "mjpeg";
    }
    return "?";
}

const char* Name(Transport t) {
    switch (t) {
    case Transport::UdpTs: return "udp";
    case Transport::TcpTs: return "tcp";
    case Transport::RtspTcp: return "rtsp-tcp";
    case Transport::RtspUdp: return "rtsp-udp";
    }
    return "?";
}

const char* Name(Event e) {
    switch (e) {
    case Event::None: return "none";
    case Event::Restart: return "restart";
    case Event::StopAndResend: return "stop-resend";
    case Event::SizeChange: return "size-change";
    }
    return "?";
}

bool IsRtsp(Transport t) { return t == Transport::RtspTcp || t == Transport::RtspUdp; }

struct Cell {
    Encoder encoder;
    Transport transport;
};

struct MatrixRun {
    const char* name;
    Event event;
    std::vector<Cell> cells;
};

// ffmpeg's encoder arguments: B-frames where the encoder has them, one
// thread, a key frame a second.
std::vector<std::string> EncoderArgs(Encoder e) {
    switch (e) {
    case Encoder::X264Baseline:
        return {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline",
                "-pix_fmt", "yuv420p", "-g", "25", "-threads", "1"};
    case Encoder::X264BFrames:
        return {"-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "high", "-bf", "2", "-g", "50",
                "-pix_fmt", "yuv420p", "-threads", "1", "-x264-params", "rc-lookahead=5"};
    case Encoder::X265:
        return {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
                "log-level=error:bframes=3:keyint=25:pools=1:frame-threads=1:rc-lookahead=5"};
    case Encoder::Mpeg4BFrames:
        return {"-c:v", "mpeg4", "-bf", "2", "-g", "25", "-q:v", "5", "-threads", "1"};
    case Encoder::Mjpeg:
        return {};
    }
    return {};
}

const char* RtspPath(Encoder e) {
    switch (e) {
    case Encoder::X264BFrames: return peers::RtspServer::kH264BFramesPath;
    case Encoder::X265: return peers::RtspServer::kH265Path;
    case Encoder::Mjpeg: return peers::RtspServer::kMjpegPath;
    default: return peers::RtspServer::kH264Path;
    }
}

// One camera of a run: an ffmpeg of its own, or a path of the run's RTSP server.
struct Source {
    Cell cell;
    int id = 0;
    std::uint16_t port = 0;
    std::unique_ptr<peers::FfmpegCamera> camera;
};

peers::CameraOptions CameraFor(const Cell& cell, std::uint16_t port, int width, int height) {
    peers::CameraOptions o;
    o.kind = cell.encoder == Encoder::Mjpeg ? peers::CameraKind::MjpegUdp
             : cell.transport == Transport::TcpTs ? peers::CameraKind::H264TcpListen
                                                  : peers::CameraKind::H264UdpTs;
    o.port = port;
    o.width = width;
    o.height = height;
    o.rateHz = kRateHz;
    o.encoderArgs = EncoderArgs(cell.encoder);
    return o;
}

std::string SystemXml(const Source& s, std::uint16_t rtspPort) {
    auto parameter = [](const char* name, const char* type, const std::string& value) {
        return std::string("<Parameter name=\"") + name + "\" type=\"" + type + "\" value=\"" + value + "\"/>\n";
    };
    // 0: TCP (tcp://, RTSP over TCP), 1: UDP (udp://, RTSP over UDP); an
    // access name makes it RTSP.
    const int protocol = s.cell.transport == Transport::TcpTs || s.cell.transport == Transport::RtspTcp ? 0 : 1;
    const std::string name = std::string(Name(s.cell.encoder)) + " " + Name(s.cell.transport);
    std::string xml = "<System type=\"16\" subtype=\"3\" id=\"" + std::to_string(s.id + 1000) + "\" name=\"" +
                      name + "\" active=\"1\">\n";
    xml += parameter("ipAddress", "VT_UI4", "2130706433");  // 127.0.0.1
    xml += "<Connector type=\"21\" subtype=\"3\" id=\"" + std::to_string(s.id + 2000) + "\" name=\"" + name +
           " stream\" active=\"1\">\n";
    xml += parameter("transportProtocol", "VT_UI2", std::to_string(protocol));
    xml += parameter("portNumber", "VT_UI2", std::to_string(IsRtsp(s.cell.transport) ? rtspPort : s.port));
    if (IsRtsp(s.cell.transport)) xml += parameter("accessName", "VT_BSTR", RtspPath(s.cell.encoder) + 1);
    xml += "<Packet type=\"48\" subtype=\"2\" id=\"" + std::to_string(s.id) + "\" name=\"" + name +
           " video\" active=\"1\" sampleRate=\"25\" dataType=\"4098\">\n";
    xml += parameter("gopSize", "VT_UI4", "25");
    xml += parameter("timeStamps", "VT_UI1", "1");
    xml += "</Packet>\n</Connector>\n</System>\n";
    return xml;
}

// What the invariants found for one cell.
struct Verdict {
    std::size_t pictures = 0;
    std::size_t intervals = 0;
    std::size_t within = 0;  // within 2 ms of the frame interval, gaps left out
    std::size_t notIncreasing = 0;
    double share() const { return intervals == 0 ? 0.0 : static_cast<double>(within) / static_cast<double>(intervals); }
};

Verdict Judge(const std::vector<DataCall>& pictures, int gaps) {
    Verdict v;
    v.pictures = pictures.size();
    std::vector<std::int64_t> intervals;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        const std::int64_t d = pictures[i].timeStamp - pictures[i - 1].timeStamp;
        if (d <= 0) ++v.notIncreasing;
        intervals.push_back(d);
    }
    // The gaps an event may leave are the longest intervals.
    std::sort(intervals.begin(), intervals.end());
    const std::size_t kept = intervals.size() > static_cast<std::size_t>(gaps) ? intervals.size() - gaps : 0;
    v.intervals = kept;
    for (std::size_t i = 0; i < kept; ++i) {
        if (std::llabs(intervals[i] - kFrameTicks) <= kToleranceTicks) ++v.within;
    }
    return v;
}

// The intervals off the frame interval, for a failure's message.
std::string OffIntervals(const std::vector<DataCall>& pictures) {
    std::string out;
    for (std::size_t i = 1; i < pictures.size() && out.size() < 600; ++i) {
        const std::int64_t d = pictures[i].timeStamp - pictures[i - 1].timeStamp;
        if (std::llabs(d - kFrameTicks) > kToleranceTicks) {
            char item[48];
            std::snprintf(item, sizeof item, "%zu:%.1f ", i, static_cast<double>(d) / 1e4);
            out += item;
        }
    }
    return out;
}

class StreamMatrix : public ::testing::TestWithParam<MatrixRun> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(library_.Load(VACQ_DRIVER_PATH, &error)) << error;
        driver_.SetCallbacks(&RecordingHost::OnData, &RecordingHost::OnMessage, &RecordingHost::OnStatus, 0);
        dir_ = fs::temp_directory_path() / ("vacq-matrix-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ASSERT_EQ(driver_.InitDriver(7, u"trace=none", buffer_), S_OK);
    }

    void TearDown() override {
        driver_.ExitDriver(buffer_);
        fs::remove_all(dir_);
        if (HasFailure()) {
            for (const auto& line : traces_.Lines()) {
                if (line.text.find("Image size") != std::string::npos) continue;
                std::printf("trace %s\n", line.text.c_str());
            }
        }
    }

    vacq::DriverLibrary library_;
    const vacq::DriverEntryPoints& driver_ = library_.Api();
    RecordingHost host_;
    TraceRecorder traces_;
    fs::path dir_;
    char16_t buffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
};

TEST_P(StreamMatrix, StampsHoldTheCamerasSpacing) {
    const MatrixRun& run = GetParam();
    std::unique_ptr<peers::RtspServer> server;
    std::vector<Source> sources;
    int id = 12;
    for (const Cell& cell : run.cells) {
        Source s{cell, id, 0, nullptr};
        id += 10;
        if (IsRtsp(cell.transport)) {
            if (!server) server = std::make_unique<peers::RtspServer>();
        } else {
            s.port = cell.transport == Transport::UdpTs ? peers::FreeUdpPort() : 0;
            s.camera = std::make_unique<peers::FfmpegCamera>(CameraFor(cell, s.port, 320, 240));
        }
        sources.push_back(std::move(s));
    }
    if (server) server->Start();
    for (Source& s : sources) {
        if (s.camera) {
            s.camera->Start();
            s.port = s.camera->Port();
        }
    }
    const fs::path path = dir_ / "cameras.xml";
    {
        std::ofstream file(path);
        file << "<?xml version=\"1.0\"?>\n<Configuration driver=\"" << VACQ_DRIVER_IDENTITY_GUID << "\">\n";
        for (const Source& s : sources) file << SystemXml(s, server ? server->Port() : 0);
        file << "</Configuration>\n";
    }
    const std::u16string config = platform::Utf8ToUtf16(path.string());

    const auto duration = std::chrono::seconds(run.event == Event::None ? 8 : 14);
    ASSERT_EQ(driver_.InitHardware(config.c_str(), buffer_), S_OK);
    ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    const auto end = Clock::now() + duration;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    switch (run.event) {
    case Event::None:
        break;
    case Event::Restart:
        // Away for 2 s, then back on the same port with its stream time anew.
        for (Source& s : sources) {
            if (s.camera) s.camera->Stop();
        }
        if (server) server->Stop();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (server) server->Start();
        for (Source& s : sources) {
            if (s.camera) s.camera->Start();
        }
        break;
    case Event::StopAndResend:
        // Stopped for 3 s: ffmpeg then encodes the pictures it owes at once
        // (its source is timed by its own clock), the RTSP server sends what
        // it kept.
        for (Source& s : sources) {
            if (s.camera) ::kill(s.camera->Pid(), SIGSTOP);
        }
        if (server) ::kill(server->Pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (server) ::kill(server->Pid(), SIGCONT);
        for (Source& s : sources) {
            if (s.camera) ::kill(s.camera->Pid(), SIGCONT);
        }
        break;
    case Event::SizeChange:
        for (Source& s : sources) {
            if (!s.camera) continue;
            s.camera->Stop();
            s.camera = std::make_unique<peers::FfmpegCamera>(CameraFor(s.cell, s.port, 480, 272));
            s.camera->Start();
        }
        break;
    }
    std::this_thread::sleep_until(end);
    ASSERT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.FinishAcquisition(buffer_), S_OK);

    const int gaps = run.event == Event::None ? 0 : 1;
    const double seconds = std::chrono::duration<double>(duration).count();
    for (const Source& s : sources) {
        std::vector<DataCall> pictures;
        for (const DataCall& call : host_.Data()) {
            if (call.packetId == s.id) pictures.push_back(call);
        }
        const Verdict v = Judge(pictures, gaps);
        const std::string cell = std::string(Name(s.cell.encoder)) + " / " + Name(s.cell.transport) + " / " +
                                 Name(run.event);
        std::printf("matrix | %-34s | pictures %4zu | not increasing %zu | within 2 ms %5.1f %% of %zu\n",
                    cell.c_str(), v.pictures, v.notIncreasing, 100.0 * v.share(), v.intervals);
        // The pictures of the recording, less the opening (a TCP camera
        // starts its encoder for each client: about 2 s) and what an event
        // may cost (the reconnection's pauses: at most 8 s of a 14 s run).
        const double opening = s.cell.transport == Transport::TcpTs ? 3.0 : 1.5;
        EXPECT_GE(v.pictures, static_cast<std::size_t>(kRateHz * (seconds - opening - (gaps ? 6.0 : 0.0)))) << cell;
        EXPECT_EQ(v.notIncreasing, 0u) << cell;
        EXPECT_GE(v.share(), 0.95) << cell << ": intervals off by more than 2 ms (ms, by picture): "
                                   << OffIntervals(pictures);
    }
}

std::vector<Cell> Cells(std::initializer_list<Encoder> encoders, Transport t) {
    std::vector<Cell> out;
    for (Encoder e : encoders) out.push_back({e, t});
    return out;
}

constexpr auto kFfmpegEncoders = {Encoder::X264Baseline, Encoder::X264BFrames, Encoder::X265, Encoder::Mpeg4BFrames};
constexpr auto kRtspEncoders = {Encoder::X264Baseline, Encoder::X264BFrames, Encoder::X265, Encoder::Mjpeg};

std::vector<MatrixRun> Runs() {
    std::vector<MatrixRun> runs = {
        // In `make test`: B-frames and H.265 as sent, and a camera that stops
        // and resends its backlog.
        {"BFramesAndH265", Event::None,
         {{Encoder::X264BFrames, Transport::UdpTs}, {Encoder::X265, Transport::UdpTs},
          {Encoder::Mpeg4BFrames, Transport::UdpTs}, {Encoder::X264BFrames, Transport::RtspTcp}}},
        {"RestartAndBacklog", Event::StopAndResend,
         {{Encoder::X264BFrames, Transport::UdpTs}, {Encoder::X265, Transport::UdpTs}}},
    };
    for (Event event : {Event::None, Event::Restart, Event::StopAndResend, Event::SizeChange}) {
        const std::string suffix = std::string("_") + Name(event);
        for (Transport t : {Transport::UdpTs, Transport::TcpTs}) {
            std::vector<Cell> cells = Cells(kFfmpegEncoders, t);
            if (t == Transport::UdpTs) cells.push_back({Encoder::Mjpeg, t});
            runs.push_back({nullptr, event, cells});
        }
        if (event == Event::SizeChange) continue;  // the RTSP server's size is fixed
        for (Transport t : {Transport::RtspTcp, Transport::RtspUdp}) runs.push_back({nullptr, event, Cells(kRtspEncoders, t)});
    }
    return runs;
}

std::string RunName(const ::testing::TestParamInfo<MatrixRun>& info) {
    if (info.param.name != nullptr) return info.param.name;
    std::string name = std::string("Field_") + Name(info.param.event) + "_" + Name(info.param.cells.front().transport);
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamMatrix, ::testing::ValuesIn(Runs()), RunName);

}  // namespace
