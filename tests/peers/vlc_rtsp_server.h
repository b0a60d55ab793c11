#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "child_process.h"

namespace peers {

// VLC's RTSP output on 127.0.0.1: a server the house did not write. VLC
// (cvlc: Debian packages vlc-bin and vlc-plugin-base) plays an H.264 clip in
// MPEG-TS in a loop, made by ffmpeg at the first Start (320x240, 25 pictures
// a second, a key frame every second, 30 s), and serves it at Url(). Like
// VLC itself it offers RTP over UDP only: a SETUP over TCP is answered with
// 461 Unsupported transport.
//
// VLC refuses to run as root; under root it runs as the user nobody (the
// clip lies in a folder anyone may read).
//
// Start() returns once VLC listens and has served ten pictures to a probe
// (ffprobe); Stop() ends it; the destructor stops it
// and removes the clip. Failures throw PeerError. Start/Stop from one thread.
class VlcRtspServer {
public:
    static constexpr std::chrono::milliseconds kDefaultReadyTimeout{20000};
    static constexpr const char* kPath = "/camera";

    VlcRtspServer() = default;
    ~VlcRtspServer();
    VlcRtspServer(const VlcRtspServer&) = delete;
    VlcRtspServer& operator=(const VlcRtspServer&) = delete;

    void Start(std::chrono::milliseconds readyTimeout = kDefaultReadyTimeout);
    bool Stop(std::chrono::milliseconds grace = ChildProcess::kDefaultGrace);

    std::uint16_t Port() const { return port_; }
    std::string Url() const;
    // VLC's output so far, for a failing test to show.
    std::string Output() const { return child_.Output(); }

private:
    std::string folder_;  // holds the clip
    std::uint16_t port_ = 0;
    ChildProcess child_;
};

}  // namespace peers
