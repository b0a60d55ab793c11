// The live view of a real recording: vacq records three channels of the
// real driver (an ffmpeg camera as pictures, another as groups of pictures,
// a virtual local camera) with --live on 127.0.0.1, and
// - headless Chromium watches the page: every tile's picture changes, the
//   figures advance, a camera that is killed shows as lost and, started
//   again, as delivering;
// - a client that reads a byte a second and 50 connections at once leave
//   the recording as it is without the page, with vacq's threads and memory
//   bounded.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffmpeg_camera.h"
#include "ports.h"
#include "tests/host/headless_browser.h"
#include "tests/host/live_client.h"
#include "tests/host/vacq_process.h"

namespace {

namespace fs = std::filesystem;
using live_test::HeadlessBrowser;
using live_test::HttpClient;
using live_test::Ms;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr int kCameraRateHz = 25;
constexpr int kLocalRateHz = 30;
constexpr std::int32_t kPicturesId = 3;  // the ids the configuration gives, in the order added
constexpr std::int32_t kGroupsId = 6;

// The page's tiles: id, state, figures and where the picture is.
constexpr const char* kTilesScript = R"js(
  [...document.querySelectorAll('.tile')].map(t => {
    const r = t.querySelector('img').getBoundingClientRect();
    const rows = [...t.querySelectorAll('tr')].map(row => [...row.cells].map(c => c.textContent));
    return {id: Number(t.dataset.id), state: t.dataset.state || '', delivered: Number(t.dataset.delivered || 0),
            sequence: Number(t.dataset.sequence || 0), shown: !t.querySelector('img').hidden,
            x: r.x, y: r.y, width: r.width, height: r.height, rows: Object.fromEntries(rows)};
  }))js";

struct ProcessSample {
    int threads = 0;
    long rssKb = 0;
};

ProcessSample Sample(pid_t pid) {
    ProcessSample sample;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) sample.threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = std::atol(line.c_str() + 6);
    }
    return sample;
}

// A channel of a recording: its frames and what they say of the camera's rate.
struct Recorded {
    long handOffs = 0;
    long frames = 0;
    double spanS = 0;
    double rateHz = 0;  // frames but the last hand-off's within the span of the stamps
};

// Every channel folder of a recording by its name.
std::map<std::string, Recorded> ReadRun(const fs::path& run) {
    std::map<std::string, Recorded> channels;
    for (const auto& entry : fs::directory_iterator(run)) {
        if (!entry.is_directory()) continue;
        Recorded& recorded = channels[entry.path().filename().string()];
        std::ifstream index(entry.path() / "index.csv");
        std::string line;
        std::getline(index, line);
        long long first = 0, last = 0;
        int lastFrames = 0;
        while (std::getline(index, line)) {
            long long stamp = 0;
            int frames = 0;
            if (std::sscanf(line.c_str(), "%*d,%lld,%*d,%d", &stamp, &frames) != 2) continue;
            if (recorded.handOffs++ == 0) first = stamp;
            last = stamp;
            lastFrames = frames;
            recorded.frames += frames;
        }
        recorded.spanS = (last - first) / 1e7;
        if (recorded.spanS > 0) recorded.rateHz = (recorded.frames - lastFrames) / recorded.spanS;
    }
    return channels;
}

class LiveBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vacq_live_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(fs::exists(HeadlessBrowser::kChromium))
            << HeadlessBrowser::kChromium << " is missing: install the Debian package chromium (make deps)";

        peers::CameraOptions options;
        options.rateHz = kCameraRateHz;
        options.port = peers::FreeUdpPort();
        pictures_ = std::make_unique<peers::FfmpegCamera>(options);
        options.port = peers::FreeUdpPort();
        options.gopSize = 10;  // a new key frame, and so a new picture, 2.5 times a second
        groups_ = std::make_unique<peers::FfmpegCamera>(options);
        pictures_->Start();
        groups_->Start();

        std::ofstream(dir_ / "cameras.json")
            << R"({"cameras": [{"friendlyName": "Desk Camera", "devicePath": "usb#vid_1234&pid_0001#live",
                 "current": {"subtype": "YUY2", "width": 320, "height": 240, "fps": 30},
                 "capabilities": [{"subtype": "YUY2", "width": 320, "height": 240, "fps": 30}]}]})";
        environment_ = {"VACQ_VIRTUAL_CAMERAS=" + (dir_ / "cameras.json").string()};
        ASSERT_EQ(Run({"new", "c.xml"}).exitCode, 0);
        ASSERT_EQ(Run({"add-ipcamera", "c.xml", "udp://127.0.0.1:" + std::to_string(pictures_->Port()), "--name",
                       "Pictures"}).exitCode, 0);
        ASSERT_EQ(Run({"add-ipcamera", "c.xml", "udp://127.0.0.1:" + std::to_string(groups_->Port()), "--name",
                       "Groups", "--motion", "--gop-size", "10"}).exitCode, 0);
        const auto detected = Run({"detect", "c.xml"});
        ASSERT_EQ(detected.exitCode, 0) << detected.out << detected.err;
        ASSERT_THAT(detected.out, HasSubstr("Desk Camera"));
    }
    void TearDown() override {
        pictures_.reset();
        groups_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::vector<std::string> WithDriver(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--driver", VACQ_DRIVER_PATH});
        return arguments;
    }
    vacq_test::RunResult Run(const std::vector<std::string>& arguments) {
        return vacq_test::RunVacq(WithDriver(arguments), dir_.string(), environment_);
    }
    // Starts a recording with the live view on a free port; its port.
    std::uint16_t StartLiveRecording(vacq_test::VacqProcess& vacq, const std::string& out, int seconds) {
        if (!vacq.Start(WithDriver({"record", "c.xml", "--seconds", std::to_string(seconds), "--out", out, "--live",
                                    "127.0.0.1:0"}),
                        dir_.string(), environment_)) {
            return 0;
        }
        if (!vacq.WaitForOutput("recording for", Ms(60000))) return 0;
        std::smatch match;
        const std::string output = vacq.Drain(Ms(0));
        static const std::regex kUrl("live view: http://127\\.0\\.0\\.1:([0-9]+)/ \\(this machine only");
        if (!std::regex_search(output, match, kUrl)) return 0;
        return static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    fs::path dir_;
    std::vector<std::string> environment_;
    std::unique_ptr<peers::FfmpegCamera> pictures_;
    std::unique_ptr<peers::FfmpegCamera> groups_;
};

TEST_F(LiveBrowserTest, ThePageShowsEveryChannelLiveAndACameraThatWasKilledComingBack) {
    vacq_test::VacqProcess vacq;
    const std::uint16_t port = StartLiveRecording(vacq, "rec", 120);
    ASSERT_NE(port, 0) << vacq.Drain(Ms(0));

    HeadlessBrowser browser((dir_ / "chromium").string());
    std::string error;
    ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/", 1400, 1000, &error))
        << error << browser.Log();
    json tiles;
    const auto tilesWhere = [&](auto condition, Ms timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            vacq.Drain(Ms(200));
            tiles = browser.Evaluate(kTilesScript, &error);
            if (tiles.is_array() && !tiles.empty() && condition()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
    };
    const auto tileOf = [&](std::int32_t id) {
        for (const json& tile : tiles) {
            if (tile["id"] == id) return tile;
        }
        return json();
    };
    ASSERT_TRUE(tilesWhere(
        [&] {
            return tiles.size() == 3 && std::all_of(tiles.begin(), tiles.end(), [](const json& tile) {
                       return tile["state"] == "delivering" && tile["shown"] == true && tile["sequence"] > 0;
                   });
        },
        Ms(30000)))
        << tiles.dump() << error;

    // Two screenshots a second apart: every tile's picture has changed, and
    // so have its figures.
    const json before = tiles;
    std::vector<std::string> first;
    for (const json& tile : before) {
        first.push_back(browser.Screenshot(tile["x"], tile["y"], tile["width"], tile["height"], &error));
        ASSERT_GT(first.back().size(), 1000u) << error;
    }
    std::this_thread::sleep_for(Ms(1000));
    ASSERT_TRUE(tilesWhere([] { return true; }, Ms(5000)));
    for (std::size_t i = 0; i < before.size(); ++i) {
        const json& tile = before[i];
        SCOPED_TRACE(tile["rows"].dump());
        const std::string second = browser.Screenshot(tile["x"], tile["y"], tile["width"], tile["height"], &error);
        EXPECT_NE(second, first[i]) << "the picture of channel " << tile["id"] << " did not change";
        const json now = tileOf(tile["id"]);
        EXPECT_GT(now["delivered"], tile["delivered"]);
        EXPECT_GT(now["sequence"], tile["sequence"]);
        EXPECT_THAT(now["rows"]["time stamps"].get<std::string>(), HasSubstr("capture time"));
    }
    // The rate of a channel of pictures is its camera's.
    const double rate = std::stod(tileOf(kPicturesId)["rows"]["pictures per second"].get<std::string>());
    EXPECT_NEAR(rate, kCameraRateHz, 2.5);
    EXPECT_THAT(tileOf(kGroupsId)["rows"]["delivered"].get<std::string>(), HasSubstr("groups"));
    const std::string page = browser.Screenshot(&error);
    EXPECT_EQ(page.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::ofstream(dir_ / "live.png", std::ios::binary) << page;

    // The camera of the pictures is killed: lost; started again: delivering.
    ASSERT_TRUE(pictures_->Stop());
    ASSERT_TRUE(tilesWhere([&] { return tileOf(kPicturesId)["state"] == "lost"; }, Ms(20000))) << tiles.dump();
    const long sequenceWhenLost = tileOf(kPicturesId)["sequence"];
    EXPECT_FALSE(tileOf(kPicturesId)["rows"]["outages"] == "0");
    pictures_->Start();
    ASSERT_TRUE(tilesWhere(
        [&] { return tileOf(kPicturesId)["state"] == "delivering" && tileOf(kPicturesId)["sequence"] > sequenceWhenLost; },
        Ms(40000)))
        << tiles.dump();
    EXPECT_EQ(tileOf(kPicturesId)["rows"]["outages"], "1");
    // The others went on all the while.
    EXPECT_EQ(tileOf(kGroupsId)["state"], "delivering");

    vacq.Signal(SIGINT);
    const auto result = vacq.Finish(Ms(60000));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("interrupted: stopping the acquisition"));
}

TEST_F(LiveBrowserTest, ASlowClientAndFiftyConnectionsLeaveTheRecordingAsItIs) {
    constexpr int kSeconds = 8;
    const auto plain = Run({"record", "c.xml", "--seconds", std::to_string(kSeconds), "--out", "plain"});
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;

    vacq_test::VacqProcess vacq;
    const std::uint16_t port = StartLiveRecording(vacq, "watched", kSeconds);
    ASSERT_NE(port, 0) << vacq.Drain(Ms(0));
    const ProcessSample quiet = Sample(vacq.Pid());

    std::atomic<bool> done{false};
    // A client that reads one byte a second through a small window.
    HttpClient slow;
    live_test::Head head;
    ASSERT_TRUE(slow.Connect(port, "127.0.0.1", 4096));
    ASSERT_TRUE(slow.Request("/live"));
    ASSERT_TRUE(slow.ReadHead(&head, Ms(5000)));
    ASSERT_EQ(head.status, 200);
    std::thread slowReader([&] {
        while (!done.load()) {
            (void)slow.ReadSome(1, Ms(0));
            std::this_thread::sleep_for(Ms(1000));
        }
    });

    // 50 connections at once, from ten addresses, each asking for the page's stream.
    std::vector<std::unique_ptr<HttpClient>> many;
    for (int i = 0; i < 50; ++i) {
        auto client = std::make_unique<HttpClient>();
        ASSERT_TRUE(client->Connect(port, "127.0.0." + std::to_string(2 + i % 10)));
        ASSERT_TRUE(client->Request("/live"));
        many.push_back(std::move(client));
    }
    int accepted = 0;
    int refused = 0;
    std::vector<HttpClient*> readers;
    for (auto& client : many) {
        live_test::Head answer;
        ASSERT_TRUE(client->ReadHead(&answer, Ms(10000))) << "every connection gets an answer";
        if (answer.status == 200) {
            ++accepted;
            readers.push_back(client.get());
        } else {
            EXPECT_EQ(answer.status, 503);
            ++refused;
        }
    }
    // Those let in read all they get until the end.
    std::thread fastReaders([&] {
        while (!done.load()) {
            for (HttpClient* client : readers) (void)client->ReadSome(4096, Ms(0));
            std::this_thread::sleep_for(Ms(2));
        }
    });
    ProcessSample busiest = quiet;
    while (vacq.Pid() > 0 && !vacq.WaitForOutput("acquisition stopped", Ms(250))) {
        const ProcessSample now = Sample(vacq.Pid());
        busiest.threads = std::max(busiest.threads, now.threads);
        busiest.rssKb = std::max(busiest.rssKb, now.rssKb);
    }
    const auto watched = vacq.Finish(Ms(60000));
    done.store(true);
    slowReader.join();
    fastReaders.join();
    ASSERT_EQ(watched.exitCode, 0) << watched.out << watched.err;

    // The slow client's address is one of the eight clients: seven more
    // addresses get four streams each.
    EXPECT_EQ(accepted + refused, 50);
    EXPECT_EQ(accepted, 7 * 4);
    EXPECT_EQ(busiest.threads, quiet.threads) << "no thread per client";
    EXPECT_LT(busiest.rssKb - quiet.rssKb, 64 * 1024) << "memory bounded";
    std::printf("connections: %d let in, %d refused; vacq threads %d -> %d, memory %ld -> %ld kB\n", accepted,
                refused, quiet.threads, busiest.threads, quiet.rssKb, busiest.rssKb);
    const std::map<std::string, Recorded> withoutPage = ReadRun(dir_ / "plain");
    const std::map<std::string, Recorded> withPage = ReadRun(dir_ / "watched");
    ASSERT_EQ(withoutPage.size(), 3u);
    for (const auto& [channel, without] : withoutPage) {
        ASSERT_EQ(withPage.count(channel), 1u) << channel;
        const Recorded& with = withPage.at(channel);
        std::printf("%s: without the page %ld frames in %ld hand-offs over %.2f s (%.3f /s), "
                    "watched %ld frames in %ld hand-offs over %.2f s (%.3f /s)\n",
                    channel.c_str(), without.frames, without.handOffs, without.spanS, without.rateHz, with.frames,
                    with.handOffs, with.spanS, with.rateHz);
        // Stamps on the camera's clock: a lost picture lowers the rate, the
        // moments of start and stop do not.
        const double cameraHz = channel.find("Desk") != std::string::npos ? kLocalRateHz : kCameraRateHz;
        EXPECT_NEAR(without.rateHz, cameraHz, 0.01 * cameraHz) << channel;
        EXPECT_NEAR(with.rateHz, without.rateHz, 0.01 * without.rateHz) << channel;
    }
}

}  // namespace
