// A person's way through a recording: vacq records two IP cameras of the
// real driver (ffmpeg on 127.0.0.1, one channel of pictures and one of
// groups of pictures) with --report, the report is opened in headless
// Chromium, and the export is played back with ffprobe.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "ffmpeg_camera.h"
#include "ports.h"
#include "tests/host/vacq_process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vacq_test::RunVacq;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";
constexpr int kRateHz = 25;
constexpr double kTicksPerSecond = 1e7;

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs a program, bounded by timeout(1); its standard output, or nothing
// with a non-zero *status.
std::string Capture(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(("timeout 120 " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
    const int raw = ::pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string Format(int value) { return std::to_string(value); }

struct Row {
    long long stamp;
    long long size;
    int frames;
};

std::vector<Row> IndexRows(const fs::path& folder) {
    std::vector<Row> rows;
    std::ifstream file(folder / "index.csv");
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        Row row{};
        char name[64] = {};
        if (std::sscanf(line.c_str(), "%*d,%lld,%lld,%d,%63s", &row.stamp, &row.size, &row.frames, name) == 4) {
            rows.push_back(row);
        }
    }
    return rows;
}

// The parts of text between each start and the next (or the end).
std::vector<std::string> Sections(const std::string& text, const std::string& start) {
    std::vector<std::string> parts;
    for (std::size_t at = text.find(start); at != std::string::npos;) {
        const std::size_t next = text.find(start, at + start.size());
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return parts;
}

int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// key=value lines of ffprobe's flat output.
std::map<std::string, std::string> Probe(const fs::path& file) {
    int status = 0;
    const std::string out = Capture(std::string(kFfprobe) +
                                        " -v error -count_frames -select_streams v:0 -show_entries "
                                        "stream=codec_name,width,height,nb_read_frames:format=duration "
                                        "-of flat=s=_ " + Quote(file.string()), &status);
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

class ReportExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vacq_report_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    vacq_test::RunResult Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--driver", VACQ_DRIVER_PATH});
        // No local camera: only the two IP cameras.
        return RunVacq(arguments, dir_.string(), {"VACQ_VIRTUAL_CAMERAS="});
    }
    fs::path dir_;
};

TEST_F(ReportExportTest, RecordingOfTwoCamerasOpensAsAReportAndExportsAsMatroska) {
    ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: install the Debian package chromium "
                                                       "(make deps)";
    ASSERT_TRUE(fs::exists(kFfprobe)) << kFfprobe << " is missing: install the Debian package ffmpeg (make deps)";
    peers::CameraOptions options;
    options.rateHz = kRateHz;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera pictures(options);
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera groups(options);
    pictures.Start();
    groups.Start();

    ASSERT_EQ(Run({"new", "c.xml"}).exitCode, 0);
    ASSERT_EQ(Run({"add-ipcamera", "c.xml", "udp://127.0.0.1:" + std::to_string(pictures.Port()), "--name", "Pictures"})
                  .exitCode, 0);
    ASSERT_EQ(Run({"add-ipcamera", "c.xml", "udp://127.0.0.1:" + std::to_string(groups.Port()), "--name", "Groups",
                   "--motion", "--gop-size", "25"}).exitCode, 0);
    const auto record = Run({"record", "c.xml", "--seconds", "3", "--out", "rec", "--report"});
    pictures.Stop();
    groups.Stop();
    ASSERT_EQ(record.exitCode, 0) << record.out << record.err;
    EXPECT_THAT(record.out, HasSubstr("report: rec/report.html"));

    const fs::path run = dir_ / "rec";
    const std::vector<Row> pictureRows = IndexRows(run / "3_Pictures_video");
    const std::vector<Row> groupRows = IndexRows(run / "6_Groups_video");
    ASSERT_GE(pictureRows.size(), 2u);
    ASSERT_GE(groupRows.size(), 1u);

    // The report in a browser without a network: one section per channel,
    // each with one interval plot and one strip of thumbnails whose
    // captions carry the recorded stamps, first and last among them.
    const std::string browser = std::string(kChromium) +
                                " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                                "--disable-background-networking --disable-component-update --disable-sync "
                                "--user-data-dir=" + Quote((dir_ / "chromium").string());
    const std::string page = "file://" + (run / "report.html").string();
    int status = 0;
    const std::string dom = Capture(browser + " --dump-dom " + Quote(page), &status);
    ASSERT_EQ(status, 0) << "chromium --dump-dom failed";
    const std::vector<std::string> sections = Sections(dom, "<section class=\"channel\"");
    ASSERT_EQ(sections.size(), 2u) << dom.substr(0, 2000);
    const std::vector<Row>* rowsOf[] = {&pictureRows, &groupRows};
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::string& section = sections[i];
        const std::vector<Row>& rows = *rowsOf[i];
        SCOPED_TRACE(i == 0 ? "pictures" : "groups");
        EXPECT_EQ(Count(section, "<svg class=\"interval-plot\""), 1);
        EXPECT_EQ(Count(section, "<svg class=\"interval-histogram\""), 1);
        EXPECT_EQ(Count(section, "<svg class=\"bytes-per-second\""), 1);
        EXPECT_EQ(Count(section, "class=\"thumbnails\""), 1);
        const int thumbnails = Count(section, "src=\"data:image/jpeg;base64,");
        EXPECT_EQ(thumbnails, static_cast<int>(std::min<std::size_t>(8, rows.size())));
        EXPECT_EQ(Count(section, "cannot be shown"), 0);
        EXPECT_THAT(section, HasSubstr("stamp " + std::to_string(rows.front().stamp) + "<"));
        EXPECT_THAT(section, HasSubstr("stamp " + std::to_string(rows.back().stamp) + "<"));
        EXPECT_EQ(Count(section, "<svg class=\"group-sizes\""), i == 1 ? 1 : 0);
    }
    EXPECT_EQ(Count(dom, "http://") - Count(dom, "http://www.w3.org/2000/svg"), 0) << "nothing to fetch";
    EXPECT_EQ(Count(dom, "https://"), 0) << "nothing to fetch";
    const fs::path screenshot = dir_ / "report.png";
    Capture(browser + " --window-size=1000,1600 --screenshot=" + Quote(screenshot.string()) + " " + Quote(page),
            &status);
    ASSERT_EQ(status, 0) << "chromium --screenshot failed";
    const std::string png = ReadFile(screenshot);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_GT(png.size(), 20000u) << "a page with plots and pictures";

    // The export: every picture or frame recorded, at its stamp.
    const auto exported = Run({"export", "rec", "--out", "mkv"});
    ASSERT_EQ(exported.exitCode, 0) << exported.out << exported.err;
    const double frameSeconds = 1.0 / kRateHz;
    struct Expected {
        const char* file;
        const char* codec;
        long frames;
        double seconds;  // from the first frame's stamp to the last one's
    };
    long groupFrames = 0;
    for (const Row& row : groupRows) groupFrames += row.frames;
    const Expected expected[] = {
        {"3_Pictures_video.mkv", "mjpeg", static_cast<long>(pictureRows.size()),
         (pictureRows.back().stamp - pictureRows.front().stamp) / kTicksPerSecond},
        {"6_Groups_video.mkv", "h264", groupFrames,
         (groupRows.back().stamp - groupRows.front().stamp) / kTicksPerSecond +
             (groupRows.back().frames - 1) * frameSeconds},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.file);
        auto probe = Probe(dir_ / "mkv" / e.file);
        EXPECT_EQ(probe["streams_stream_0_codec_name"], e.codec);
        EXPECT_EQ(probe["streams_stream_0_width"], "320");
        EXPECT_EQ(probe["streams_stream_0_height"], "240");
        EXPECT_EQ(probe["streams_stream_0_nb_read_frames"], std::to_string(e.frames));
        const double duration = std::atof(probe["format_duration"].c_str());
        // The last frame lasts one frame; a frame of slack either way.
        EXPECT_NEAR(duration, e.seconds, frameSeconds + 0.002) << probe["format_duration"];
        std::printf("export %s: codec %s, %sx%s, %s frames, duration %s s, stamps span %.3f s\n", e.file,
                    probe["streams_stream_0_codec_name"].c_str(), probe["streams_stream_0_width"].c_str(),
                    probe["streams_stream_0_height"].c_str(), probe["streams_stream_0_nb_read_frames"].c_str(),
                    probe["format_duration"].c_str(), e.seconds);
    }
}

// An ffmpeg camera sending MPEG-TS over UDP to 127.0.0.1:port with the given
// encoder arguments (H.265 among them, which the peers' cameras do not make).
void StartCamera(peers::ChildProcess& camera, std::uint16_t port, int rateHz, std::vector<std::string> encoder) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-re",
                                     "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=" + std::to_string(rateHz), "-an"};
    argv.insert(argv.end(), encoder.begin(), encoder.end());
    argv.insert(argv.end(), {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316&localaddr=127.0.0.1"});
    camera.Start(argv);
    // ffmpeg names its output once the first picture is encoded: it sends from then on.
    camera.WaitForLine([](std::string_view line) { return line.starts_with("Output #0"); }, std::chrono::seconds(20),
                       "ffmpeg to open its UDP output");
}

// Groups of pictures of every codec the driver records export to files
// ffprobe plays with every frame of the index, whatever code the driver gave
// the codec (H.265 has none); a camera of 1 and one of 60 pictures a second
// are each judged in the report at their own rate.
TEST_F(ReportExportTest, GroupsOfEveryCodecExportAndEachCameraIsJudgedAtItsOwnRate) {
    ASSERT_TRUE(fs::exists(kFfprobe)) << kFfprobe << " is missing: install the Debian package ffmpeg (make deps)";
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                           "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25",
                                           "-keyint_min", "25", "-sc_threshold", "0", "-threads", "1",
                                           "-x264-params", "sliced-threads=0"};
    const struct {
        const char* name;
        bool motion;
        int rateHz;
        std::vector<std::string> encoder;
        const char* codec;  // of the export
    } cameras[] = {
        {"H264", true, kRateHz, h264, "h264"},
        {"H265", true, kRateHz,
         {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-x265-params",
          "keyint=25:min-keyint=25:scenecut=0:log-level=error"},
         "hevc"},
        {"MPEG4", true, kRateHz, {"-c:v", "mpeg4", "-g", "25", "-bf", "0", "-q:v", "5", "-threads", "1"}, "mpeg4"},
        {"Slow", false, 1, h264, "mjpeg"},
        {"Fast", false, 60, h264, "mjpeg"},
    };
    std::vector<std::unique_ptr<peers::ChildProcess>> running;
    ASSERT_EQ(Run({"new", "c.xml"}).exitCode, 0);
    for (const auto& camera : cameras) {
        const std::uint16_t port = peers::FreeUdpPort();
        running.push_back(std::make_unique<peers::ChildProcess>());
        StartCamera(*running.back(), port, camera.rateHz, camera.encoder);
        std::vector<std::string> add = {"add-ipcamera", "c.xml", "udp://127.0.0.1:" + std::to_string(port), "--name",
                                        camera.name};
        if (camera.motion) add.push_back("--motion");
        ASSERT_EQ(Run(add).exitCode, 0) << camera.name;
    }
    const auto record = Run({"record", "c.xml", "--seconds", "6", "--out", "rec", "--report"});
    for (auto& camera : running) camera->Stop();
    ASSERT_EQ(record.exitCode, 0) << record.out << record.err;
    const auto exported = Run({"export", "rec", "--out", "mkv"});
    ASSERT_EQ(exported.exitCode, 0) << exported.out << exported.err;
    const std::string report = ReadFile(dir_ / "rec" / "report.html");
    const std::vector<std::string> sections = Sections(report, "<section class=\"channel\"");
    ASSERT_EQ(sections.size(), std::size(cameras));

    for (std::size_t i = 0; i < std::size(cameras); ++i) {
        const auto& camera = cameras[i];
        SCOPED_TRACE(camera.name);
        const std::string folder = std::to_string(3 * (i + 1)) + "_" + camera.name + "_video";
        const std::vector<Row> rows = IndexRows(dir_ / "rec" / folder);
        ASSERT_GE(rows.size(), 2u);
        long frames = 0;
        for (const Row& row : rows) frames += row.frames;
        auto probe = Probe(dir_ / "mkv" / (folder + ".mkv"));
        EXPECT_EQ(probe["streams_stream_0_codec_name"], camera.codec);
        EXPECT_EQ(probe["streams_stream_0_nb_read_frames"], std::to_string(frames));

        // "delivered 6 pictures (98.4 % of expected)", at the camera's own rate.
        const std::string& section = sections[i];
        const std::size_t at = section.find(" % of expected)");
        ASSERT_NE(at, std::string::npos) << section.substr(0, 1500);
        const double share = std::atof(section.substr(section.rfind('(', at) + 1).c_str());
        std::printf("%s: %ld frames, %.1f %% of expected; export %s with %s frames\n", camera.name, frames, share,
                    probe["streams_stream_0_codec_name"].c_str(), probe["streams_stream_0_nb_read_frames"].c_str());
        // The slow camera's first picture may come a second or two into the
        // recording; a group may hold frames the camera sent before the
        // start (seen: 111 % for H.265). Judged at 25 per second, the two
        // would show 4 % and 240 %.
        EXPECT_GE(share, camera.rateHz == 1 ? 50.0 : 75.0);
        EXPECT_LE(share, 125.0);
        EXPECT_NE(section.find(Format(camera.rateHz) + " per second"), std::string::npos) << section.substr(0, 1500);
    }
}

}  // namespace
