// RTSP openings against servers that redirect, loop and send too much: what
// reached which address, and what the opener said.

#include "ffmpeg/rtsp_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "ffmpeg/input.h"
#include "ffmpeg/log_route.h"
#include "hostile_rtsp_server.h"
#include "rtsp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using peers::HostileRtspServer;

constexpr const char* kUser = "user";
constexpr const char* kPassword = "p@ss:w/rd";

// The route's error lines (what the driver traces), for the life of the
// object.
class RoutedLines {
public:
    RoutedLines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        ffmpeg::RouteLog(&Line);
    }
    ~RoutedLines() { ffmpeg::UnrouteLog(); }
    RoutedLines(const RoutedLines&) = delete;
    RoutedLines& operator=(const RoutedLines&) = delete;

    std::vector<std::string> All() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t Matching(const std::string& fragment) const {
        const auto all = All();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
    }
    std::string Text() const {
        std::string text;
        for (const auto& l : All()) text += l;
        return text;
    }

private:
    static void Line(void* object, int level, const char* format, va_list args) {
        if (level > AV_LOG_ERROR) return;
        char line[1024];
        int prefix = 1;
        av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    static inline std::mutex mutex_;
    static inline std::vector<std::string> lines_;
};

// The caller's interrupt: a deadline that bounds every wait of a test.
struct Deadline {
    Clock::time_point at = Clock::now() + std::chrono::seconds(20);
    static int Passed(void* opaque) { return Clock::now() >= static_cast<Deadline*>(opaque)->at ? 1 : 0; }
};

struct Opening {
    ffmpeg::AvFormatContextPtr input;
    int result = 0;
};

Opening Open(const std::string& url, Deadline& deadline) {
    Opening o;
    const AVIOInterruptCB interrupt{&Deadline::Passed, &deadline};
    o.input = ffmpeg::OpenInput(url.c_str(), {{"rtsp_transport", "tcp"}, {"timeout", "5000000"}}, interrupt, &o.result);
    return o;
}

// "rtsp://user:password@address:port/path" with both percent-encoded.
std::string WithLogin(const HostileRtspServer& server, const std::string& path) {
    return "rtsp://" + peers::PercentEncode(kUser) + ":" + peers::PercentEncode(kPassword) + "@" + server.Address() + ":" +
           std::to_string(server.Port()) + path;
}

void ExpectNoPassword(const RoutedLines& lines) {
    for (const std::string& line : lines.All()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(peers::PercentEncode(kPassword)), std::string::npos) << line;
    }
}

int AuthorizedRequests(const HostileRtspServer& server, const std::string& credentials) {
    int n = 0;
    for (const auto& r : server.Requests()) n += r.basic == credentials ? 1 : 0;
    return n;
}

const std::string kLogin = std::string(kUser) + ":" + kPassword;

// ---------------------------------------------------------------------------
// Redirects: the credentials go to the address they were configured for and
// nowhere else; every other address is reached without them.

struct RedirectCase {
    const char* name;
    const char* otherAddress;   // where the camera redirects
    bool cameraAsksFirst;       // the camera itself asks for Basic before it redirects
};

class RedirectElsewhere : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectElsewhere, TheOtherAddressNeverReceivesTheCredentials) {
    const RedirectCase& c = GetParam();
    RoutedLines lines;
    HostileRtspServer camera("127.0.0.1");
    HostileRtspServer other(c.otherAddress);
    camera.Start();
    other.Start();
    // The other address takes the camera's own login: had it been sent
    // there, the opening would have worked.
    other.Serve("/cam", HostileRtspServer::SilentStream{}, kLogin);
    camera.Serve("/cam", HostileRtspServer::Redirect{other.Url("/cam")},
                 c.cameraAsksFirst ? std::optional<std::string>(kLogin) : std::nullopt);

    Deadline deadline;
    const Opening o = Open(WithLogin(camera, "/cam"), deadline);

    EXPECT_FALSE(o.input);
    EXPECT_EQ(o.result, AVERROR_HTTP_UNAUTHORIZED) << ffmpeg::ErrorText(o.result);
    EXPECT_EQ(other.AuthorizationHeaders(), 0);
    EXPECT_EQ(AuthorizedRequests(other, kLogin), 0);
    EXPECT_GE(other.Requests().size(), 1u) << "the redirect was followed";
    EXPECT_EQ(other.Connections(), 1) << "no connection of FFmpeg's own to the other address";
    if (c.cameraAsksFirst) {
        EXPECT_GE(AuthorizedRequests(camera, kLogin), 1) << "the camera got its own credentials";
    }
    // The trace names the redirect and the new address, never the password.
    EXPECT_EQ(lines.Matching("redirects (302) to " + other.Url("/cam") + ", another address: followed without the "
                             "credentials"),
              1u)
        << lines.Text();
    EXPECT_EQ(lines.Matching(other.Url("/cam") + " (reached by 1 redirect(s) from " + camera.Url("/cam") +
                             "): " + ffmpeg::ErrorText(AVERROR_HTTP_UNAUTHORIZED) +
                             "; the credentials were not sent there"),
              1u)
        << lines.Text();
    ExpectNoPassword(lines);
}

INSTANTIATE_TEST_SUITE_P(Addresses, RedirectElsewhere,
                         ::testing::Values(RedirectCase{"another_host", "127.0.0.3", false},
                                           RedirectCase{"another_host_after_the_cameras_own_login", "127.0.0.3", true},
                                           RedirectCase{"another_port_of_the_same_host", "127.0.0.1", false},
                                           RedirectCase{"another_port_after_the_cameras_own_login", "127.0.0.1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtspRedirectTest, ARedirectToTheSameHostAndPortKeepsTheCredentials) {
    RoutedLines lines;
    HostileRtspServer camera("127.0.0.1");
    camera.Start();
    camera.Serve("/moved", HostileRtspServer::Redirect{camera.Url("/cam"), 301});
    camera.Serve("/cam", HostileRtspServer::SilentStream{}, kLogin);

    Deadline deadline;
    const Opening o = Open(WithLogin(camera, "/moved"), deadline);

    ASSERT_TRUE(o.input) << ffmpeg::ErrorText(o.result) << "\n" << lines.Text();
    EXPECT_EQ(o.input->nb_streams, 1u);
    int authorizedOnCam = 0;
    for (const auto& r : camera.Requests()) authorizedOnCam += r.path.rfind("/cam", 0) == 0 && r.basic == kLogin;
    EXPECT_GE(authorizedOnCam, 3) << "DESCRIBE, SETUP and PLAY with the credentials";
    EXPECT_EQ(camera.Connections(), 2);
    EXPECT_EQ(lines.Matching("RTSP:"), 0u) << "a redirect at home is not worth a line: " << lines.Text();
}

TEST(RtspRedirectTest, ARedirectToAnotherKindOfAddressIsNotFollowed) {
    RoutedLines lines;
    HostileRtspServer camera("127.0.0.1");
    HostileRtspServer other("127.0.0.3");
    camera.Start();
    other.Start();
    const std::string http = "http://127.0.0.3:" + std::to_string(other.Port()) + "/cam";
    camera.Serve("/cam", HostileRtspServer::Redirect{http});

    Deadline deadline;
    const Opening o = Open(WithLogin(camera, "/cam"), deadline);

    EXPECT_FALSE(o.input);
    EXPECT_EQ(o.result, ffmpeg::kErrorRedirectNotRtsp);
    EXPECT_EQ(other.Connections(), 0);
    EXPECT_EQ(lines.Matching("redirects to " + http + ", which is not an RTSP address: not followed"), 1u)
        << lines.Text();
}

// A redirect loop ends after kMaxRedirects redirects: one connection for the
// opening and one a redirect, each address reached with its own credentials
// only.
struct LoopCase {
    const char* name;
    bool twoAddresses;  // the camera and 127.0.0.3 send each other back and forth
    int cameraConnections;
    int otherConnections;
};

class RedirectLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RedirectLoop, EndsAfterFiveRedirectsWithAMessageNamingTheLoop) {
    const LoopCase& c = GetParam();
    RoutedLines lines;
    HostileRtspServer camera("127.0.0.1");
    HostileRtspServer other("127.0.0.3");
    camera.Start();
    other.Start();
    if (c.twoAddresses) {
        camera.Serve("/cam", HostileRtspServer::Redirect{other.Url("/cam")}, kLogin);
        other.Serve("/cam", HostileRtspServer::Redirect{camera.Url("/cam")});
    } else {
        camera.Serve("/cam", HostileRtspServer::Redirect{camera.Url("/cam")}, kLogin);
    }

    Deadline deadline;
    const Opening o = Open(WithLogin(camera, "/cam"), deadline);

    EXPECT_FALSE(o.input);
    EXPECT_EQ(o.result, ffmpeg::kErrorRedirectLoop);
    EXPECT_NE(ffmpeg::ErrorText(o.result).find("redirect loop"), std::string::npos);
    EXPECT_EQ(camera.Connections(), c.cameraConnections);
    EXPECT_EQ(other.Connections(), c.otherConnections);
    EXPECT_EQ(other.AuthorizationHeaders(), 0);
    EXPECT_EQ(ffmpeg::kMaxRedirects + 1, c.cameraConnections + c.otherConnections);
    EXPECT_EQ(lines.Matching(camera.Url("/cam") + ": redirected more than 5 times"), 1u) << lines.Text();
    EXPECT_EQ(lines.Matching("a redirect loop; the opening is given up"), 1u) << lines.Text();
    ExpectNoPassword(lines);
}

INSTANTIATE_TEST_SUITE_P(Loops, RedirectLoop,
                         ::testing::Values(LoopCase{"to_itself", false, 6, 0}, LoopCase{"between_two_addresses", true, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Replies: a header and a content beyond their bounds end the opening before
// the content is read.

struct ReplyCase {
    const char* name;
    HostileRtspServer::Answer answer;
    bool tooLarge;
    const char* said;  // what the opener says; null for nothing
};

class ReplyBounds : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyBounds, AReplyBeyondItsBoundEndsTheOpeningBeforeItsContentIsRead) {
    const ReplyCase& c = GetParam();
    RoutedLines lines;
    HostileRtspServer camera("127.0.0.1");
    camera.Start();
    camera.Serve("/cam", c.answer);

    Deadline deadline;
    const Opening o = Open(camera.Url("/cam"), deadline);
    camera.Stop();

    EXPECT_NE(o.result, AVERROR_EXIT) << "ended by the test's deadline";
    EXPECT_EQ(o.result == ffmpeg::kErrorReplyTooLarge, c.tooLarge) << ffmpeg::ErrorText(o.result);
    if (c.tooLarge) {
        EXPECT_FALSE(o.input);
    }
    if (c.said != nullptr) {
        EXPECT_EQ(lines.Matching(camera.Url("/cam") + ": " + c.said), 1u) << lines.Text();
    } else {
        EXPECT_EQ(lines.Matching("RTSP:"), 0u) << lines.Text();
    }
    if (const auto* large = std::get_if<HostileRtspServer::LargeReply>(&c.answer)) {
        if (c.tooLarge) {
            // What the kernel's buffers took before the connection went;
            // none of it was read.
            EXPECT_LT(camera.BytesSent(), std::min<std::int64_t>(large->contentBytes, 32 << 20));
        } else {
            EXPECT_EQ(camera.BytesSent(), large->contentBytes) << "read whole";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyBounds,
    ::testing::Values(
        // The largest content taken: read and parsed (an SDP without a
        // track: an input without streams).
        ReplyCase{"content_at_its_bound", HostileRtspServer::LargeReply{ffmpeg::kMaxReplyContentBytes}, false, nullptr},
        ReplyCase{"content_one_byte_beyond", HostileRtspServer::LargeReply{ffmpeg::kMaxReplyContentBytes + 1}, true,
                  "a reply of the server announces 4194305 bytes of content, more than the 4194304 taken: the input "
                  "is given up"},
        ReplyCase{"content_of_200_MB", HostileRtspServer::LargeReply{200'000'000}, true,
                  "a reply of the server announces 200000000 bytes of content"},
        ReplyCase{"header_without_end", HostileRtspServer::EndlessHeader{}, true,
                  "a reply header of the server goes on beyond 65536 bytes: the input is given up"}),
    [](const auto& info) { return std::string(info.param.name); });

// During the reading the same bound holds for what the server sends of its
// own; media interleaved on the connection is no reply and counts nothing.
TEST(RtspReplyTest, ALargeRequestOfTheServerDuringTheReadingEndsTheInput) {
    RoutedLines lines;
    HostileRtspServer camera("127.0.0.1");
    camera.Start();
    camera.Serve("/cam", HostileRtspServer::SilentStream{.interleavedPackets = 10, .laterContentBytes = 200'000'000});

    Deadline deadline;
    Opening o = Open(camera.Url("/cam"), deadline);
    ASSERT_TRUE(o.input) << ffmpeg::ErrorText(o.result);
    AVPacket* packet = av_packet_alloc();
    int read = 0;
    while ((read = av_read_frame(o.input.get(), packet)) >= 0) av_packet_unref(packet);
    av_packet_free(&packet);
    EXPECT_EQ(read, AVERROR_EXIT);
    EXPECT_LT(Clock::now(), deadline.at) << "ended by the test's deadline";
    EXPECT_EQ(lines.Matching(camera.Url("/cam") + ": a reply of the server announces 200000000 bytes"), 1u)
        << lines.Text();
    o.input.reset();
    camera.Stop();
    EXPECT_LT(camera.BytesSent(), 32 << 20);
}

TEST(RtspReplyTest, InterleavedMediaIsNotCountedAsAReplyHeader) {
    RoutedLines lines;
    HostileRtspServer camera("127.0.0.1");
    camera.Start();
    // More packets than a reply header may have bytes.
    const int packets = static_cast<int>(ffmpeg::kMaxReplyHeaderBytes) + 1000;
    camera.Serve("/cam", HostileRtspServer::SilentStream{.interleavedPackets = packets, .closeAfter = true});

    Deadline deadline;
    Opening o = Open(camera.Url("/cam"), deadline);
    ASSERT_TRUE(o.input) << ffmpeg::ErrorText(o.result);
    AVPacket* packet = av_packet_alloc();
    int read = 0;
    while ((read = av_read_frame(o.input.get(), packet)) >= 0) av_packet_unref(packet);
    av_packet_free(&packet);
    EXPECT_NE(read, AVERROR_EXIT) << "ended by the guard or the test's deadline";
    EXPECT_EQ(lines.Matching("RTSP:"), 0u) << lines.Text();
}

// ---------------------------------------------------------------------------

TEST(RtspGuardTest, AnRtspOpeningIsRefusedWhileFfmpegsLinesMissTheRoute) {
    HostileRtspServer camera("127.0.0.1");
    camera.Start();
    camera.Serve("/cam", HostileRtspServer::SilentStream{});
    ffmpeg::UnrouteLog();
    ASSERT_FALSE(ffmpeg::LogRouted());

    Deadline deadline;
    const Opening o = Open(WithLogin(camera, "/cam"), deadline);

    EXPECT_FALSE(o.input);
    EXPECT_EQ(o.result, ffmpeg::kErrorUnguarded);
    EXPECT_EQ(camera.Connections(), 0);
    {
        RoutedLines routed;
        EXPECT_TRUE(ffmpeg::LogRouted());
        const Opening again = Open(WithLogin(camera, "/cam"), deadline);
        EXPECT_TRUE(again.input) << ffmpeg::ErrorText(again.result);
    }
}

}  // namespace
