#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace peers {

struct RtspServerOptions {
    std::uint16_t port = 0;  // 0: the system picks one at the first Start, kept for later starts
    int width = 320;
    int height = 240;
    int rateHz = 25;
    int gopSize = 25;        // key frame spacing of the H.264 paths
    // Credentials of the protected path; the password reaches the server
    // through its environment, not its command line.
    std::string user = "user";
    std::string password = "p@ss:w/rd";
    bool basicAuth = true;   // methods offered in the server's challenge
    bool digestAuth = true;  // (FFmpeg answers Digest when both are offered)
    // Non-zero: kRelayPath serves the H.264 frames that come one per UDP
    // datagram to this port on 127.0.0.1.
    std::uint16_t relayPort = 0;
};

// The GStreamer RTSP server (tests/peers/rtsp_server.py, run by Debian's
// /usr/bin/python3, which owns python3-gi) on 127.0.0.1. Its paths:
//   kH264Path   H.264 (x264, one thread), anyone may play it
//   kMjpegPath  Motion JPEG, anyone may play it
//   kAuthPath   H.264 for `user` with `password` only (401 otherwise)
//   kH264AudioPath  H.264 and an audio track after it
//   kAudioH264Path  an audio track and H.264 after it
//   kUdpOnlyPath    H.264, RTP over UDP only (SETUP over TCP: 461)
//   kH264BFramesPath  H.264 High with 2 B-frames
//   kH265Path       H.265 with B-frames
// RTP over UDP is sent from 127.0.0.1 as well. SilentPort() is a second
// server of the same process that answers every request and sends no media.
//
// Start() returns once the server listens; Stop() ends it; Start() again
// uses the same port. The destructor stops it. Failures (no python gi, no
// RTSP server library, port taken) throw PeerError with the server's output.
// Call Start/Stop from one thread at a time.
class RtspServer {
public:
    static constexpr const char* kPython = "/usr/bin/python3";
    static constexpr const char* kH264Path = "/h264";
    static constexpr const char* kMjpegPath = "/mjpeg";
    static constexpr const char* kAuthPath = "/secure";
    static constexpr const char* kH264AudioPath = "/h264-audio";
    static constexpr const char* kAudioH264Path = "/audio-h264";
    static constexpr const char* kUdpOnlyPath = "/udp-only";
    static constexpr const char* kRelayPath = "/relay";
    static constexpr const char* kH264BFramesPath = "/h264-bframes";
    static constexpr const char* kH265Path = "/h265";
    static constexpr std::chrono::milliseconds kDefaultReadyTimeout{20000};

    explicit RtspServer(RtspServerOptions options = {});
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    void Start(std::chrono::milliseconds readyTimeout = kDefaultReadyTimeout);
    bool Stop(std::chrono::milliseconds grace = ChildProcess::kDefaultGrace);
    bool Running();

    std::uint16_t Port() const { return options_.port; }
    std::uint16_t SilentPort() const { return silentPort_; }
    // "rtsp://127.0.0.1:PORT/path"
    std::string Url(std::string_view path) const;
    // "rtsp://USER:PASSWORD@127.0.0.1:PORT/path" with both percent-encoded.
    std::string Url(std::string_view path, std::string_view user, std::string_view password) const;
    std::string Output() const { return child_.Output(); }
    pid_t Pid() const { return child_.Pid(); }
    const RtspServerOptions& Options() const { return options_; }

    // The script's path in the source tree.
    static std::string ScriptPath();

private:
    RtspServerOptions options_;
    std::uint16_t silentPort_ = 0;
    ChildProcess child_;
};

// Percent-encodes every byte outside the URL's unreserved characters
// (letters, digits, "-._~"): "p@ss:w/rd" becomes "p%40ss%3Aw%2Frd".
std::string PercentEncode(std::string_view text);

}  // namespace peers
