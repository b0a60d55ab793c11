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
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "extender_simulator.h"
#include "ffmpeg_camera.h"
#include "ports.h"
#include "rtsp_server.h"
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

// key=value lines of a channel's summary.txt.
std::map<std::string, std::string> SummaryFile(const fs::path& folder) {
    std::map<std::string, std::string> values;
    std::ifstream file(folder / "summary.txt");
    for (std::string line; std::getline(file, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// The folder of the channel whose name holds `part`.
fs::path ChannelFolder(const fs::path& run, const std::string& part) {
    for (const auto& entry : fs::directory_iterator(run)) {
        if (entry.is_directory() && entry.path().filename().string().find(part) != std::string::npos) return entry;
    }
    return {};
}

// The counts the driver traced for a channel at the end of the recording, by
// the summary's names, read here from the trace file on its own.
std::map<std::string, long> TracedCounts(const std::string& trace, const std::string& channel) {
    const std::string quoted = "Video: '" + channel + "' ";
    const struct {
        const char* pattern;
        std::vector<const char*> keys;
    } lines[] = {
        {"received ([0-9]+) - transmitted ([0-9]+) - dropped total ([0-9]+)",
         {"driver_received", "driver_transmitted", "driver_dropped"}},
        {"dropped: too big \\(> [0-9]+ Byte\\) ([0-9]+) - during start ([0-9]+) - after stop ([0-9]+)",
         {"dropped_too_big", "dropped_during_start", "dropped_after_stop"}},
        {"packet flags: key frame ([0-9]+) - null ([0-9]+) - corrupt ([0-9]+) - other ([0-9]+) - skipped ([0-9]+)",
         {"key_frames", "null_flags", "corrupt", "other_flags", "skipped"}},
        {"damaged pictures ([0-9]+) - repeated pictures dropped ([0-9]+)", {"damaged", "repeats_dropped"}},
    };
    // Lines that are not traced stand for zeros.
    std::map<std::string, long> counts;
    for (const auto& line : lines) {
        for (const char* key : line.keys) counts[key] = 0;
        const std::regex pattern(std::regex_replace(quoted, std::regex("[()]"), "\\$&") + line.pattern);
        std::smatch match;
        if (std::regex_search(trace, match, pattern)) {
            for (std::size_t i = 0; i < line.keys.size(); ++i) counts[line.keys[i]] = std::stol(match[i + 1]);
        }
    }
    const std::regex skipped(std::regex_replace(channel, std::regex(" video$"), " stream") +
                             ": ([0-9]+) video packets received before the start of the acquisition were skipped");
    std::smatch match;
    counts["skipped_before_start"] = std::regex_search(trace, match, skipped) ? std::stol(match[1]) : 0;
    return counts;
}

std::string LineOf(const std::string& out, const std::string& part) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) return line;
    }
    return std::string();
}

// Every count the driver traces for a channel reaches the summary and the
// channel's summary.txt, and agrees with the trace: a camera behind a relay
// that loses datagrams (damaged pictures), a clean one beside it, and groups
// of pictures from a camera with a key frame every 2 s (dropped while the
// channel waits for its first key frame).
TEST_F(DriverCommandsTest, RecordSummaryCarriesEveryCountTheDriverTracedPerChannel) {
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
    peers::CameraOptions groupOptions;
    groupOptions.kind = peers::CameraKind::Mpeg4UdpTs;
    groupOptions.gopSize = 50;
    groupOptions.port = peers::FreeUdpPort();
    peers::FfmpegCamera groups(groupOptions);
    groups.Start();
    const auto add = [&](std::uint16_t port, const std::string& name, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"add-ipcamera", "cameras.xml", "udp://127.0.0.1:" + std::to_string(port),
                                              "--name", name};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Run(arguments).exitCode;
    };
    ASSERT_EQ(add(lossyPort, "Lossy"), 0);
    ASSERT_EQ(add(options.port, "Clean"), 0);
    ASSERT_EQ(add(groupOptions.port, "Groups", {"--motion"}), 0);
    const auto result = Run({"record", "cameras.xml", "--seconds", "4", "--out", "run"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::printf("relay lost %lld of %lld datagrams\n%s", static_cast<long long>(relay.Counts().lost),
                static_cast<long long>(relay.Counts().received), result.out.c_str());
    std::ifstream traceFile(dir_ / "t.log");
    const std::string trace((std::istreambuf_iterator<char>(traceFile)), std::istreambuf_iterator<char>());

    long everything = 0;
    for (const std::string name : {"Lossy video", "Clean video", "Groups video"}) {
        SCOPED_TRACE(name);
        const std::map<std::string, long> traced = TracedCounts(trace, name);
        ASSERT_NE(trace.find("'" + name + "' received "), std::string::npos) << "the driver traced its counts";
        const auto summary = SummaryFile(ChannelFolder(dir_ / "run", name.substr(0, name.find(' '))));
        EXPECT_EQ(summary.at("driver_counts"), "1");
        for (const auto& [key, value] : traced) {
            EXPECT_EQ(summary.at(key), std::to_string(value)) << key;
            everything += value;
        }
        // Everything dropped, the driver's and vacq's own (none here).
        EXPECT_EQ(summary.at("dropped"), std::to_string(traced.at("driver_dropped")));
        EXPECT_EQ(summary.at("dropped_queue"), "0");

        // The console: the channel's line with what was dropped and damaged,
        // and the line below it with every count as the driver traced it.
        const std::string line = LineOf(result.out, "\"" + name + "\" (");
        ASSERT_FALSE(line.empty()) << result.out;
        EXPECT_NE(line.find(", " + std::to_string(traced.at("driver_dropped")) + " dropped"), std::string::npos)
            << line;
        if (traced.at("damaged") > 0) {
            EXPECT_NE(line.find(", " + std::to_string(traced.at("damaged")) + " damaged"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
        }
        if (traced.at("skipped_before_start") > 0) {
            EXPECT_NE(line.find(", " + std::to_string(traced.at("skipped_before_start")) + " skipped before the start"),
                      std::string::npos)
                << line;
        }
        char counts[320];
        std::snprintf(counts, sizeof counts,
                      "      driver: received %ld, transmitted %ld, dropped %ld (too big %ld, during start %ld, after "
                      "stop %ld); packet flags: key frame %ld, null %ld, corrupt %ld, other %ld, skipped %ld; "
                      "damaged %ld, repeated dropped %ld",
                      traced.at("driver_received"), traced.at("driver_transmitted"), traced.at("driver_dropped"),
                      traced.at("dropped_too_big"), traced.at("dropped_during_start"), traced.at("dropped_after_stop"),
                      traced.at("key_frames"), traced.at("null_flags"), traced.at("corrupt"), traced.at("other_flags"),
                      traced.at("skipped"), traced.at("damaged"), traced.at("repeats_dropped"));
        EXPECT_NE(result.out.find(line + "\n" + counts), std::string::npos) << result.out;
    }
    EXPECT_GT(everything, 0) << "counts of a recording";
    EXPECT_GT(TracedCounts(trace, "Lossy video").at("damaged"), 0) << "the relay lost datagrams";
    EXPECT_EQ(TracedCounts(trace, "Clean video").at("damaged"), 0);
}

// Seconds of the day of a trace line ("2026-12-18 11:21:55.642 WARN ...").
double TraceSeconds(const std::string& line) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// A camera that goes away during a recording and comes back: one outage in
// the summary, summary.txt and events.csv, as long as the trace says, and
// shaded on the report's interval plot; the stamps' re-anchors the trace
// names are marked on the stamp quality plot.
TEST_F(DriverCommandsTest, CameraLostAndBackIsAnOutageInTheSummaryAndTheReport) {
    peers::CameraOptions options;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera camera(options);
    camera.Start();
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:" + std::to_string(options.port), "--name",
                   "Flaky"})
                  .exitCode,
              0);
    vacq_test::VacqProcess vacq;
    ASSERT_TRUE(vacq.Start({"--driver", VACQ_DRIVER_PATH, "--trace", (dir_ / "t.log").string(), "record",
                            "cameras.xml", "--seconds", "12", "--out", "run", "--report"},
                           dir_.string(), {"VACQ_VIRTUAL_CAMERAS="}));
    ASSERT_TRUE(vacq.WaitForOutput("progress: 2 s", std::chrono::seconds(60))) << "the recording never ran";
    camera.Stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(vacq.WaitForOutput("progress: 6 s", std::chrono::seconds(20)));
    const double awaySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    camera.Start();
    const auto result = vacq.Finish(std::chrono::seconds(60));
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    // The outage as the trace tells it: from the last video (the silence the
    // stall line names, before the loss) to the stream open again.
    std::ifstream traceFile(dir_ / "t.log");
    const std::string trace((std::istreambuf_iterator<char>(traceFile)), std::istreambuf_iterator<char>());
    const std::string stall = LineOf(trace, "Flaky stream: No video packet for ");
    const std::string lost = LineOf(trace, "Flaky stream: Video stream lost (");
    const std::string back = LineOf(trace, "Flaky stream: Video stream open again after ");
    ASSERT_FALSE(lost.empty()) << trace;
    ASSERT_FALSE(back.empty()) << trace;
    long silenceMs = 0;
    if (!stall.empty()) silenceMs = std::stol(stall.substr(stall.find("No video packet for ") + 20));
    const double traced = TraceSeconds(back) - (TraceSeconds(lost) - silenceMs / 1000.0);
    std::printf("camera away %.2f s; outage traced %.3f s\n", awaySeconds, traced);

    const fs::path folder = ChannelFolder(dir_ / "run", "Flaky");
    const auto summary = SummaryFile(folder);
    EXPECT_EQ(summary.at("outages"), "1");
    const double outage = std::stod(summary.at("outage_seconds"));
    EXPECT_NEAR(outage, traced, 0.05) << "the trace's times are in milliseconds";
    EXPECT_GE(outage, awaySeconds - 0.3) << "the camera was away that long at least";
    const std::string line = LineOf(result.out, "\"Flaky video\" (");
    char expected[64];
    std::snprintf(expected, sizeof expected, ", 1 outage (%.1f s)", outage);
    EXPECT_NE(line.find(expected), std::string::npos) << line;

    std::ifstream eventsFile(folder / "events.csv");
    std::vector<std::string> events;
    for (std::string row; std::getline(eventsFile, row);) events.push_back(row.substr(row.find(',') + 1));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "event,detail");
    EXPECT_EQ(std::count(events.begin(), events.end(), "lost,"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "back,"), 1);
    const long reanchors = std::count_if(events.begin(), events.end(),
                                         [](const std::string& row) { return row.rfind("reanchor,", 0) == 0; });
    long tracedReanchors = 0;
    for (std::size_t at = trace.find("'Flaky video' stamps re-anchored at frame "); at != std::string::npos;
         at = trace.find("'Flaky video' stamps re-anchored at frame ", at + 1)) {
        ++tracedReanchors;
    }
    EXPECT_EQ(reanchors, tracedReanchors);
    EXPECT_EQ(summary.at("reanchors"), std::to_string(tracedReanchors));

    std::ifstream reportFile(dir_ / "run" / "report.html");
    const std::string report((std::istreambuf_iterator<char>(reportFile)), std::istreambuf_iterator<char>());
    auto count = [&](const std::string& what) {
        long n = 0;
        for (std::size_t at = report.find(what); at != std::string::npos; at = report.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<rect class=\"outage\""), 1) << "shaded on the interval plot";
    EXPECT_EQ(count("<svg class=\"stamp-quality\""), 1);
    EXPECT_EQ(count("<line class=\"reanchor\""), tracedReanchors);
    EXPECT_GE(count("<line class=\"floor\""), 1);
}

// Cameras that cannot be opened are named with the cause on the console and
// in the summary, each channel reported not available; the password given
// never shows.
TEST_F(DriverCommandsTest, CamerasThatCannotBeOpenedAreNotAvailableWithTheirCause) {
    peers::RtspServer server;
    server.Start();
    const std::string wrongPassword = "wr0ng-pass";
    const struct {
        const char* name;
        std::string url;
        const char* cause;
    } cases[] = {
        {"Secure", server.Url(peers::RtspServer::kAuthPath, server.Options().user, wrongPassword),
         "authentication refused"},
        {"Mute", "rtsp://127.0.0.1:" + std::to_string(server.SilentPort()) + "/h264", "no video in the stream"},
        {"Missing", server.Url("/nosuch"), "no such stream on the server (404 Not Found)"},
    };
    for (const auto& c : cases) ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", c.url, "--name", c.name}).exitCode, 0);
    const auto result = Run({"record", "cameras.xml", "--seconds", "1", "--out", "run", "--report"});
    EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
    std::string empty = "channels that delivered nothing:";
    int id = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(result.out.find(std::string("\n") + c.name + ": not available: " + c.cause + "\n"), std::string::npos)
            << result.out;
        empty += std::string(id == 3 ? " " : "; ") + std::to_string(id) + " \"" + c.name +
                 " video\": not available (" + c.cause + ")";
        const auto summary = SummaryFile(ChannelFolder(dir_ / "run", c.name));
        EXPECT_EQ(summary.at("result"), "not available");
        EXPECT_EQ(summary.at("available"), "0");
        EXPECT_EQ(summary.at("cause"), c.cause);
        id += 3;
    }
    EXPECT_NE(result.out.find(empty + "\n"), std::string::npos) << result.out;

    std::string written = result.out + result.err;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "run")) {
        if (!entry.is_regular_file() || entry.path().filename() == "vacq-trace.log") continue;
        std::ifstream file(entry.path(), std::ios::binary);
        written.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(written.find(wrongPassword), std::string::npos) << "the password shows";
}

// A picture channel encodes at the JPEG quality add-ipcamera --quality gives
// it (libjpeg's tables for that quality), and asks the host for pictures of
// the size that quality makes; without it, the fixed quantiser and the
// estimate stay as they were.
TEST_F(DriverCommandsTest, PictureQualityOfAddIpcameraIsTheQualityOfThePictures) {
    peers::CameraOptions options;
    options.width = 1280;
    options.height = 720;
    options.rateHz = 10;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera sharp(options);
    sharp.Start();
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera plain(options);
    plain.Start();
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:" + std::to_string(sharp.Port()), "--name",
                   "Sharp", "--quality", "90"})
                  .exitCode,
              0);
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:" + std::to_string(plain.Port()), "--name",
                   "Plain"})
                  .exitCode,
              0);
    EXPECT_NE(File().find(Parameter("pictureQuality", "VT_UI1", "90")), std::string::npos) << File();
    EXPECT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600", "--quality", "0"}).exitCode, 2);
    EXPECT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600", "--quality", "101"}).exitCode, 2);
    EXPECT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600", "--quality", "90", "--motion"}).exitCode,
              2);

    const auto result = Run({"record", "cameras.xml", "--seconds", "2", "--out", "run"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    // The quantisation tables of a JPEG (natural order), by table number.
    auto tables = [](const std::string& jpeg) {
        static constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
        std::map<int, std::vector<int>> found;
        std::size_t at = 2;
        while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
            const int marker = static_cast<unsigned char>(jpeg[at + 1]);
            const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
            if (marker == 0xDB) {
                for (std::size_t p = at + 4; p + 65 <= at + 2 + length; p += 65) {
                    std::vector<int> table(64);
                    for (int k = 0; k < 64; ++k) table[kZigzag[k]] = static_cast<unsigned char>(jpeg[p + 1 + k]);
                    found[jpeg[p] & 15] = table;
                }
            }
            if (marker == 0xDA) break;
            at += 2 + length;
        }
        return found;
    };
    // libjpeg at quality 90 scales the standard tables to 20 %.
    const int luminance[64] = {16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
                               14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
                               18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    const fs::path sharpFolder = ChannelFolder(dir_ / "run", "Sharp");
    const fs::path plainFolder = ChannelFolder(dir_ / "run", "Plain");
    std::ifstream sharpFile(sharpFolder / "000001.jpg", std::ios::binary);
    const std::string sharpJpeg((std::istreambuf_iterator<char>(sharpFile)), std::istreambuf_iterator<char>());
    std::ifstream plainFile(plainFolder / "000001.jpg", std::ios::binary);
    const std::string plainJpeg((std::istreambuf_iterator<char>(plainFile)), std::istreambuf_iterator<char>());
    const auto sharpTables = tables(sharpJpeg);
    const auto plainTables = tables(plainJpeg);
    ASSERT_EQ(sharpTables.count(0), 1u) << "a picture of the sharp channel";
    ASSERT_EQ(plainTables.count(0), 1u) << "a picture of the plain channel";
    // Every AC step as libjpeg's; FFmpeg keeps the DC step at 8.
    for (int i = 1; i < 64; ++i) {
        EXPECT_EQ(sharpTables.at(0)[i], std::clamp((luminance[i] * 20 + 50) / 100, 1, 255)) << "entry " << i;
    }
    EXPECT_GT(plainTables.at(0)[1], sharpTables.at(0)[1] * 3) << "the fixed quantiser is much coarser";
    EXPECT_GT(sharpJpeg.size(), 2 * plainJpeg.size());
    // Not the substitute picture: the size asked for follows the quality
    // (1280 x 720 at 90 needs about 470 kB; the plain channel keeps its
    // 150000 bytes).
    const auto sharpSummary = SummaryFile(sharpFolder);
    EXPECT_EQ(sharpSummary.at("dropped_too_big"), "0");
    const std::string saved = File();
    const std::size_t sharpPacket = saved.find("name=\"Sharp video\"");
    const std::size_t plainPacket = saved.find("name=\"Plain video\"");
    ASSERT_NE(sharpPacket, std::string::npos);
    ASSERT_NE(plainPacket, std::string::npos);
    auto requested = [&](std::size_t at) {
        const std::size_t value = saved.find("requestedSize=\"", at) + 15;
        return std::stol(saved.substr(value, saved.find('"', value) - value));
    };
    EXPECT_NEAR(requested(sharpPacket), 470017, 1);
    EXPECT_EQ(requested(plainPacket), 150000);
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
