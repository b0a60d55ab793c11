// The test peers deliver what FFmpeg's reader expects: each one is read here
// with libavformat directly, every wait bounded by an interrupt deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "child_process.h"
#include "ffmpeg/owners.h"
#include "ffmpeg_camera.h"
#include "ports.h"
#include "rtsp_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ffmpeg::AvDictionaryPtr;
using AvFormatPtr = ffmpeg::AvFormatContextPtr;
using ffmpeg::AvPacketPtr;

// The point in time at which blocking libavformat calls give up. Moving `at` forward rearms it for
// later calls, because the callback reads it afresh each time.
struct Deadline {
    Clock::time_point at;
};

// libavformat polls this during blocking input and output; a non-zero result makes the pending
// call fail instead of waiting on.
int InterruptAtDeadline(void* opaque) {
    return Clock::now() >= static_cast<Deadline*>(opaque)->at ? 1 : 0;
}

// The return value of av_strerror can be ignored: for an unknown code it still writes a generic
// text into the buffer.
std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// One input opened with an interrupt deadline; what came back is kept for the checks.
struct Input {
    // The context's callback keeps the address of this member, so an Input must stay where it was
    // built. Declared before `context`, it is also destroyed after it and remains valid while the
    // context is released.
    Deadline deadline;
    AvFormatPtr context;
    // Negative means failure. ReadVideoPackets overwrites it with the result of its last read.
    int error = 0;                                  // of the open or the stream search
    // Filled even when the open fails, so a test can also ask which options a failed open did not
    // consume.
    std::map<std::string, std::string> unusedOptions;
    // Stays -1 until the open and the stream search have both succeeded.
    int videoStream = -1;

    // Opens `url` with `options`; all blocking calls of this input end at the deadline.
    Input(const std::string& url, const std::map<std::string, std::string>& options,
          std::chrono::milliseconds bound, const char* format = nullptr) {
        // One deadline covers the open and the stream search together; they do not get `bound`
        // each.
        deadline.at = Clock::now() + bound;
        AVDictionary* rawOptions = nullptr;
        for (const auto& [key, value] : options) av_dict_set(&rawOptions, key.c_str(), value.c_str(), 0);
        AVFormatContext* raw = avformat_alloc_context();
        // The context is allocated by hand so that the callback is in place before the open
        // starts; connecting is then bounded as well.
        raw->interrupt_callback = {InterruptAtDeadline, &deadline};
        // Frees the context itself when it fails.
        error = avformat_open_input(&raw, url.c_str(), format ? av_find_input_format(format) : nullptr,
                                    &rawOptions);
        // avformat_open_input leaves the options it did not consume in the dictionary. Taking
        // ownership here frees them on every return path below.
        AvDictionaryPtr unused(rawOptions);
        // The flag turns the lookup into a prefix match, and passing the previous entry continues
        // after it, so the loop walks the whole dictionary.
        for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(unused.get(), "", e, AV_DICT_IGNORE_SUFFIX));)
            unusedOptions[e->key] = e->value;
        // `raw` is null after a failed open, so there is nothing to own and `context` stays empty.
        if (error < 0) return;
        // From here on the context is owned, so a failure in the steps below still releases it.
        context.reset(raw);
        error = avformat_find_stream_info(raw, nullptr);
        if (error < 0) return;
        // The two -1 arguments ask for no particular stream and no related one. A missing video
        // stream comes back as a negative code, which goes into `error` so that callers need a
        // single check.
        videoStream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (videoStream < 0) error = videoStream;
    }

    // Call only after `error` was found not negative; otherwise there may be no context, and the
    // index is -1.
    const AVCodecParameters* Video() const { return context->streams[videoStream]->codecpar; }

    // Key flags of the next `count` video packets; fewer when a read fails
    // (its error is kept in `error`).
    std::vector<bool> ReadVideoPackets(int count, std::chrono::milliseconds bound) {
        // Rearms the deadline, since the one from the open may have passed already. The bound
        // holds for the whole call, not for each packet.
        deadline.at = Clock::now() + bound;
        std::vector<bool> keys;
        AvPacketPtr packet(av_packet_alloc());
        while (static_cast<int>(keys.size()) < count) {
            error = av_read_frame(context.get(), packet.get());
            if (error < 0) break;
            // Packets of other streams are dropped and do not count towards `count`.
            if (packet->stream_index == videoStream) keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
            // av_read_frame hands over a new reference each time, so the packet must be released
            // before it is reused, whichever stream it came from.
            av_packet_unref(packet.get());
        }
        return keys;
    }
};

// Distances between consecutive key packets.
std::vector<int> KeySpacing(const std::vector<bool>& keys) {
    // Keys at positions 3, 13 and 23 give {10, 10}. The packets before the first key and after the
    // last one add nothing, and fewer than two keys give an empty result.
    std::vector<int> spacing;
    int last = -1;
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
        if (!keys[i]) continue;
        if (last >= 0) spacing.push_back(i - last);
        last = i;
    }
    return spacing;
}

// Signal 0 only asks whether the process exists. A zombie still does, so this is true only once
// the process has been reaped; a refusal for lack of permission counts as existing.
bool ProcessGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// The reader's complaints about streams joined in the middle are expected here.
class QuietFfmpeg : public testing::Environment {
public:
    // The log level is global to the process, so setting it once before the tests run covers them
    // all.
    void SetUp() override { av_log_set_level(AV_LOG_FATAL); }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment, so nothing here deletes it.
const testing::Environment* const kQuietFfmpeg = testing::AddGlobalTestEnvironment(new QuietFfmpeg);

// Covers connecting and the stream search, which has to wait for enough of a live stream to
// arrive.
constexpr std::chrono::milliseconds kOpenBound{10000};
constexpr std::chrono::milliseconds kReadBound{5000};
// Given to the peers as their group size and expected back as the distance between key packets.
constexpr int kGop = 10;

// ---------------------------------------------------------------- ffmpeg cameras

struct UdpCase {
    const char* name;
    peers::CameraKind kind;
    AVCodecID codec;
    bool keySpacing;     // intra-only MJPEG has a key in every packet
    // Null leaves the choice of format to probing.
    const char* format;  // raw MJPEG is probed as "jpeg_pipe" only after about 5 s
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter by
// name in its messages.
void PrintTo(const UdpCase& c, std::ostream* os) {
    *os << c.name;
}

class UdpCameraTest : public testing::TestWithParam<UdpCase> {};

TEST_P(UdpCameraTest, DeliversVideoOfTheGivenSizeWithOneKeyPacketPerGroup) {
    const UdpCase& c = GetParam();
    // The port is picked beforehand because a UDP camera refuses to start without one.
    peers::FfmpegCamera camera({.kind = c.kind, .width = 352, .height = 288, .rateHz = 25, .gopSize = kGop,
                                .port = peers::FreeUdpPort()});
    camera.Start();
    Input input(camera.Url(), {}, kOpenBound, c.format);
    ASSERT_GE(input.error, 0) << ErrorText(input.error) << "\n" << camera.Output();
    EXPECT_EQ(input.Video()->codec_id, c.codec) << avcodec_get_name(input.Video()->codec_id);
    EXPECT_EQ(input.Video()->width, 352);
    EXPECT_EQ(input.Video()->height, 288);

    // With a key every 10 packets, 31 packets hold at least three keys wherever reading begins: at
    // worst positions 9, 19 and 29. That guarantees the two distances required below.
    const std::vector<bool> keys = input.ReadVideoPackets(3 * kGop + 1, kReadBound);
    ASSERT_EQ(keys.size(), 3u * kGop + 1) << ErrorText(input.error);
    if (c.keySpacing) {
        const std::vector<int> spacing = KeySpacing(keys);
        ASSERT_GE(spacing.size(), 2u);
        for (int distance : spacing) EXPECT_EQ(distance, kGop);
    } else {
        for (bool key : keys) EXPECT_TRUE(key);
    }
}

// The last argument names each instance after its case, so a failure shows "H264" rather than an
// index.
INSTANTIATE_TEST_SUITE_P(Kinds, UdpCameraTest,
                         testing::Values(UdpCase{"H264", peers::CameraKind::H264UdpTs, AV_CODEC_ID_H264, true, nullptr},
                                         UdpCase{"Mpeg4", peers::CameraKind::Mpeg4UdpTs, AV_CODEC_ID_MPEG4, true, nullptr},
                                         UdpCase{"Mjpeg", peers::CameraKind::MjpegUdp, AV_CODEC_ID_MJPEG, false, "mjpeg"}),
                         [](const testing::TestParamInfo<UdpCase>& info) { return info.param.name; });

TEST(FfmpegCameraTest, UdpCameraStoppedAndStartedAgainOnTheSamePortIsReadAgain) {
    const std::uint16_t port = peers::FreeUdpPort();
    peers::FfmpegCamera camera({.kind = peers::CameraKind::H264UdpTs, .gopSize = kGop, .port = port});
    camera.Start();
    // Held by pointer so that it can outlive the camera's restart and then be closed in the middle
    // of the test.
    auto input = std::make_unique<Input>(camera.Url(), std::map<std::string, std::string>{}, kOpenBound);
    ASSERT_GE(input->error, 0) << ErrorText(input->error);
    ASSERT_EQ(input->ReadVideoPackets(5, kReadBound).size(), 5u);

    // Taken before Stop, because the check that the process is gone needs the old pid afterwards.
    const pid_t first = camera.Pid();
    EXPECT_TRUE(camera.Stop());
    EXPECT_FALSE(camera.Running());
    EXPECT_TRUE(ProcessGone(first));
    camera.Start();
    EXPECT_EQ(camera.Port(), port);
    // Without a time-out the open input waits through the silence and reads the new stream.
    EXPECT_EQ(input->ReadVideoPackets(2 * kGop, kReadBound).size(), 2u * kGop) << ErrorText(input->error);
    input.reset();  // it holds the port
    Input fresh(camera.Url(), {}, kOpenBound);
    ASSERT_GE(fresh.error, 0) << ErrorText(fresh.error);
    EXPECT_EQ(fresh.ReadVideoPackets(5, kReadBound).size(), 5u);
}

TEST(FfmpegCameraTest, TcpCameraServesOneClientAfterTheOtherAndAgainAfterARestart) {
    // No port is given here, unlike for UDP; the camera has one after Start, and it must survive
    // the restart below.
    peers::FfmpegCamera camera({.kind = peers::CameraKind::H264TcpListen, .gopSize = kGop});
    camera.Start();
    const std::uint16_t port = camera.Port();
    ASSERT_NE(port, 0);
    for (int client = 1; client <= 2; ++client) {
        // The next ffmpeg listens a moment after the last client has gone.
        std::unique_ptr<Input> input;
        // `input` belongs to one pass of the outer loop, so the first client has disconnected
        // before the second one tries.
        const auto until = Clock::now() + kOpenBound;
        for (;;) {
            input = std::make_unique<Input>(camera.Url(), std::map<std::string, std::string>{}, kOpenBound);
            // Only a refused connection is retried; any other result goes to the assertion. The
            // limit is checked between attempts, and an attempt has its own bound, so the loop can
            // run for nearly twice kOpenBound.
            if (input->error != AVERROR(ECONNREFUSED) || Clock::now() >= until) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_GE(input->error, 0) << "client " << client << ": " << ErrorText(input->error) << "\n"
                                   << camera.Output();
        EXPECT_EQ(input->Video()->codec_id, AV_CODEC_ID_H264);
        EXPECT_EQ(input->ReadVideoPackets(5, kReadBound).size(), 5u) << ErrorText(input->error);
    }
    EXPECT_GE(camera.Launches(), 2);  // a third may be listening already

    camera.Restart();
    EXPECT_EQ(camera.Port(), port);
    Input again(camera.Url(), {}, kOpenBound);
    ASSERT_GE(again.error, 0) << ErrorText(again.error);
    EXPECT_EQ(again.ReadVideoPackets(5, kReadBound).size(), 5u);
}

TEST(FfmpegCameraTest, TcpCameraWithoutServingAgainEndsWithItsClient) {
    peers::FfmpegCamera camera({.kind = peers::CameraKind::H264TcpListen, .serveAgain = false});
    camera.Start();
    {
        // The inner scope closes this client at its end, which is the event that should end the
        // camera.
        Input input(camera.Url(), {}, kOpenBound);
        ASSERT_GE(input.error, 0) << ErrorText(input.error);
    }
    // The process ends some time after the disconnect, so its state is polled for up to 5 s
    // instead of being checked once.
    const auto until = Clock::now() + 5s;
    while (camera.Running() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(camera.Running());
    EXPECT_FALSE(peers::TcpListening(camera.Port()));
}

TEST(FfmpegCameraTest, UdpCameraWithoutAPortIsRefused) {
    peers::FfmpegCamera camera({.kind = peers::CameraKind::H264UdpTs});
    // Start has to throw, not the constructor, which runs outside the expectation.
    EXPECT_THROW(camera.Start(), peers::PeerError);
}

// ---------------------------------------------------------------- child processes

TEST(ChildProcessTest, MissingProgramFailsWithItsName) {
    peers::ChildProcess child;
    // A try block instead of EXPECT_THROW, because the message is checked too. FAIL returns from
    // the test, so an unexpected success cannot pass unnoticed.
    try {
        child.Start({"no-such-camera-program"});
        FAIL() << "started a program that does not exist";
    } catch (const peers::PeerError& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-camera-program"), std::string::npos) << error.what();
    }
}

TEST(ChildProcessTest, StopKillsAGroupThatIgnoresTerminationAndLeavesNoZombie) {
    peers::ChildProcess child;
    // The shell and its own child both ignore SIGTERM.
    child.Start({"/bin/sh", "-c", "trap '' TERM; echo started; sleep 30 & wait"});
    // The shell prints this line after setting its trap. Stopping it earlier could let SIGTERM end
    // it, and the forced kill would go untested.
    child.WaitForLine([](std::string_view line) { return line == "started"; }, 5s, "the shell");
    const pid_t pid = child.Pid();
    const auto before = Clock::now();
    // False reports that the 300 ms of grace ran out. The 2 s limit below shows that Stop did not
    // wait for the 30 s sleep.
    EXPECT_FALSE(child.Stop(300ms));  // had to kill
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_TRUE(ProcessGone(pid));
    // waitpid fails when the caller has no such child, so -1 means that Stop collected the exit
    // status itself.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
    // The shell's pid serves as the group id here, so the background sleep is counted as well.
    EXPECT_EQ(peers::LiveGroupMembers(pid), 0) << "a member of the group survived";
}

TEST(ChildProcessTest, WaitingForALineThatNeverComesFailsWithTheOutput) {
    peers::ChildProcess child;
    // The shell exits without the awaited line, and the error must carry both its exit status and
    // what it wrote instead.
    child.Start({"/bin/sh", "-c", "echo something else; exit 3"});
    try {
        child.WaitForLine([](std::string_view line) { return line == "READY"; }, 5s, "READY");
        FAIL() << "no READY line was written";
    } catch (const peers::PeerError& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("exit status 3"), std::string::npos) << what;
        EXPECT_NE(what.find("something else"), std::string::npos) << what;
    }
}

// ---------------------------------------------------------------- RTSP server

class RtspServerTest : public testing::Test {
protected:
    // Runs once for the suite, so its tests share one server process and must leave it usable for
    // each other.
    static void SetUpTestSuite() {
        server_ = new peers::RtspServer({.gopSize = kGop});
        server_->Start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Static because GoogleTest builds a new fixture object for each test, while the server has to
    // last through all of them.
    static peers::RtspServer* server_;
};
peers::RtspServer* RtspServerTest::server_ = nullptr;

struct RtspCase {
    const char* path;
    const char* transport;
    AVCodecID codec;
};

TEST_F(RtspServerTest, PathsDeliverTheirCodecOverTcpAndUdp) {
    for (const RtspCase& c : {RtspCase{peers::RtspServer::kH264Path, "tcp", AV_CODEC_ID_H264},
                              RtspCase{peers::RtspServer::kH264Path, "udp", AV_CODEC_ID_H264},
                              RtspCase{peers::RtspServer::kMjpegPath, "tcp", AV_CODEC_ID_MJPEG},
                              RtspCase{peers::RtspServer::kMjpegPath, "udp", AV_CODEC_ID_MJPEG}}) {
        // Names the path and transport in any failure below, which the loop would otherwise hide.
        SCOPED_TRACE(std::string(c.path) + " over " + c.transport);
        // "timeout" is in microseconds, so 5 s, which is shorter than the 10 s interrupt deadline.
        Input input(server_->Url(c.path), {{"rtsp_transport", c.transport}, {"timeout", "5000000"}}, kOpenBound);
        ASSERT_GE(input.error, 0) << ErrorText(input.error) << "\n" << server_->Output();
        EXPECT_TRUE(input.unusedOptions.empty());
        EXPECT_EQ(input.Video()->codec_id, c.codec);
        EXPECT_EQ(input.Video()->width, 320);
        EXPECT_EQ(input.Video()->height, 240);
        // 21 packets hold at least two keys, at worst at positions 9 and 19, and so at least one
        // distance to compare.
        const std::vector<bool> keys = input.ReadVideoPackets(2 * kGop + 1, kReadBound);
        ASSERT_EQ(keys.size(), 2u * kGop + 1) << ErrorText(input.error);
        if (c.codec == AV_CODEC_ID_H264) {
            for (int distance : KeySpacing(keys)) EXPECT_EQ(distance, kGop);
        }
    }
}

TEST_F(RtspServerTest, SocketTimeOutIsCalledTimeoutAndStimeoutComesBackUnused) {
    const AVInputFormat* rtsp = av_find_input_format("rtsp");
    ASSERT_NE(rtsp, nullptr);
    const AVClass* rtspClass = rtsp->priv_class;
    // The fake-object flag lets the address of a class pointer stand in for a real object, so the
    // option table can be searched without opening an input.
    EXPECT_NE(av_opt_find(&rtspClass, "timeout", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);
    EXPECT_EQ(av_opt_find(&rtspClass, "stimeout", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);

    Input input(server_->Url(peers::RtspServer::kH264Path), {{"stimeout", "5000000"}, {"timeout", "5000000"}},
                kOpenBound);
    ASSERT_GE(input.error, 0) << ErrorText(input.error);
    // Comparing the whole map proves two things: "stimeout" came back, and "timeout" was consumed.
    EXPECT_EQ(input.unusedOptions, (std::map<std::string, std::string>{{"stimeout", "5000000"}}));
}

// A server that takes the connection and never answers shows which name is
// the socket time-out: only "timeout" ends the open before the deadline.
TEST(RtspTimeOutTest, OnlyTimeoutEndsAnOpenOnASilentServer) {
    // accept is never called on this socket. The kernel completes connections into the backlog by
    // itself, so a client connects and then waits for a reply that does not come.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The port was left at zero for bind, so the system chose one; this reads it back for the URL.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent";

    auto start = Clock::now();
    // 500000 microseconds are 0.5 s. Ending within 2 s, well before the 3 s deadline, shows that
    // the option ended the open.
    Input withTimeout(url, {{"rtsp_transport", "tcp"}, {"timeout", "500000"}}, 3s);
    const auto timeoutTook = Clock::now() - start;
    EXPECT_LT(withTimeout.error, 0);
    EXPECT_LT(timeoutTook, 2s) << "the 0.5 s time-out did not end the open";

    // Read before the constructor computes its deadline, so an open ended by that deadline cannot
    // measure less than 2 s.
    start = Clock::now();
    Input withStimeout(url, {{"rtsp_transport", "tcp"}, {"stimeout", "500000"}}, 2s);
    const auto stimeoutTook = Clock::now() - start;
    EXPECT_LT(withStimeout.error, 0);
    EXPECT_GE(stimeoutTook, 2s) << "something else than the interrupt deadline ended the open";
    EXPECT_EQ(withStimeout.unusedOptions.count("stimeout"), 1u);
    close(listener);
}

// Which authentication methods the server offers; each instance below enables exactly one, so
// neither can cover for the other.
struct AuthCase {
    const char* name;
    bool basic;
    bool digest;
};

void PrintTo(const AuthCase& c, std::ostream* os) {
    *os << c.name;
}

class RtspAuthTest : public testing::TestWithParam<AuthCase> {};

TEST_P(RtspAuthTest, OnlyTheRightPercentEncodedPasswordOpensTheProtectedPath) {
    const AuthCase& c = GetParam();
    // Contains "@", ":" and "/", which separate the parts of a URL, so it only works when encoded.
    const std::string password = "p@ss:w/rd";
    peers::RtspServer server({.user = "camera user", .password = password, .basicAuth = c.basic, .digestAuth = c.digest});
    server.Start();
    const std::map<std::string, std::string> options = {{"rtsp_transport", "tcp"}, {"timeout", "5000000"}};

    Input right(server.Url(peers::RtspServer::kAuthPath, "camera user", password), options, kOpenBound);
    ASSERT_GE(right.error, 0) << ErrorText(right.error) << "\n" << server.Output();
    EXPECT_EQ(right.Video()->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(right.ReadVideoPackets(5, kReadBound).size(), 5u);

    // Differs from the right password only in the case of its last letter.
    Input wrong(server.Url(peers::RtspServer::kAuthPath, "camera user", "p@ss:w/rD"), options, kOpenBound);
    EXPECT_LT(wrong.error, 0);
    Input none(server.Url(peers::RtspServer::kAuthPath), options, kOpenBound);
    EXPECT_LT(none.error, 0);
    // Not encoded, the ":" and "/" of the password break the URL apart.
    Input raw("rtsp://camera%20user:" + password + "@127.0.0.1:" + std::to_string(server.Port()) +
                  peers::RtspServer::kAuthPath,
              options, kOpenBound);
    EXPECT_LT(raw.error, 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, RtspAuthTest,
                         testing::Values(AuthCase{"Basic", true, false}, AuthCase{"Digest", false, true}),
                         [](const testing::TestParamInfo<AuthCase>& info) { return info.param.name; });

TEST(RtspServerRestartTest, StartsAgainOnTheSamePort) {
    peers::RtspServer server;
    server.Start();
    // Port and pid are saved while the server runs, to compare with after the stop and the second
    // start.
    const std::uint16_t port = server.Port();
    const pid_t pid = server.Pid();
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(ProcessGone(pid));
    // Checked before starting again: the port has to be free first, or the second server could not
    // take it.
    EXPECT_FALSE(peers::TcpListening(port));
    server.Start();
    EXPECT_EQ(server.Port(), port);
    Input input(server.Url(peers::RtspServer::kH264Path), {{"rtsp_transport", "tcp"}}, kOpenBound);
    ASSERT_GE(input.error, 0) << ErrorText(input.error);
    EXPECT_EQ(input.ReadVideoPackets(5, kReadBound).size(), 5u);
}

}  // namespace
