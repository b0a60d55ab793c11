#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace peers {

// One request as the server read it.
struct RtspRequest {
    std::string method;
    std::string path;           // of the request URL: "/x", "/x/trackID=0"
    std::string authorization;  // the Authorization header's value; empty when there was none
    std::string basic;          // "user:password" decoded from a Basic authorization; else empty
};

// An RTSP server in this process that answers as odd and hostile servers do,
// on a loopback address of the caller's choice (127.0.0.1, 127.0.0.3, ...):
// redirects, Basic authentication, a reply of any size, header lines without
// end, a described stream that never sends, or another server's paths passed
// through. It keeps every connection and request, so that a test can tell
// what reached which address.
//
// Each path answers one way (Serve); a request for a path without an answer
// gets 404. OPTIONS is answered 200 on every path. A path may ask for Basic
// authentication first: any request without those credentials gets 401 with
// a Basic challenge.
//
// Start() listens (on a port of the system's choice, kept for later starts)
// and returns; Stop() ends every connection and joins its thread; the
// destructor stops. Serve and the readers may be called from any thread.
class HostileRtspServer {
public:
    // Every request but OPTIONS: `status` with a Location header.
    struct Redirect {
        std::string location;
        int status = 302;
    };
    // DESCRIBE: 200 with `contentBytes` of SDP (a valid head, then
    // attribute lines), sent as fast as the client takes it.
    struct LargeReply {
        std::int64_t contentBytes = 0;
    };
    // DESCRIBE: a status line, then header lines until the client goes.
    struct EndlessHeader {};
    // DESCRIBE, SETUP, PLAY: 200 for one H.264 track, RTP over TCP only
    // (461 for UDP). After PLAY it sends `interleavedPackets` small RTP
    // packets on the connection (then closes it when `closeAfter`), and a
    // request of its own announcing `laterContentBytes` of content (when
    // positive), which it then sends.
    struct SilentStream {
        int interleavedPackets = 0;
        bool closeAfter = false;
        std::int64_t laterContentBytes = 0;
    };
    // The connection is relayed to 127.0.0.1:port from this request on.
    struct PassThrough {
        std::uint16_t port = 0;
    };
    using Answer = std::variant<Redirect, LargeReply, EndlessHeader, SilentStream, PassThrough>;

    explicit HostileRtspServer(std::string address = "127.0.0.1");
    ~HostileRtspServer();
    HostileRtspServer(const HostileRtspServer&) = delete;
    HostileRtspServer& operator=(const HostileRtspServer&) = delete;

    void Start();
    void Stop();

    // `path` ("/x") and the paths below it answer `answer`; with `basic`
    // ("user:password") only after those credentials came.
    void Serve(const std::string& path, Answer answer, std::optional<std::string> basic = std::nullopt);

    const std::string& Address() const { return address_; }
    std::uint16_t Port() const { return port_; }
    // "rtsp://ADDRESS:PORT/path" (path with its leading slash).
    std::string Url(const std::string& path) const;

    // Connections accepted since construction.
    int Connections() const { return connections_.load(); }
    // Requests read since construction (relayed ones are not parsed).
    std::vector<RtspRequest> Requests() const;
    // Authorization headers received, in requests read and relayed alike.
    int AuthorizationHeaders() const { return authorizations_.load(); }
    // Bytes of LargeReply contents, EndlessHeader lines and SilentStream
    // later contents handed to the kernel so far.
    std::int64_t BytesSent() const { return bytesSent_.load(); }

private:
    struct Rule {
        Answer answer;
        std::optional<std::string> basic;
    };

    void Accept();
    void Serve(int fd);
    std::optional<Rule> RuleFor(const std::string& path) const;
    // Sends all of `data` unless the client goes or the server stops.
    bool SendAll(int fd, const char* data, std::size_t size);
    // What a SilentStream sends after its PLAY reply; false when the client went.
    bool SendLater(int fd, const SilentStream& stream, const std::string& url);
    void Relay(int client, std::uint16_t port, const std::string& pending);

    std::string address_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // readable once the server stops
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, Rule> rules_;
    std::vector<RtspRequest> requests_;
    std::vector<std::thread> threads_;      // one a connection
    std::atomic<int> connections_{0};
    std::atomic<int> authorizations_{0};
    std::atomic<std::int64_t> bytesSent_{0};
};

}  // namespace peers
