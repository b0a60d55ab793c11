#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace peers {

// What the camera sends and how.
enum class CameraKind {
    H264UdpTs,     // H.264 in MPEG-TS, sent to 127.0.0.1:port over UDP
    Mpeg4UdpTs,    // MPEG-4 part 2 in MPEG-TS, sent to 127.0.0.1:port over UDP
    MjpegUdp,      // raw Motion JPEG (one JPEG after the other), sent over UDP
    H264TcpListen  // H.264 in MPEG-TS, served to one client on 127.0.0.1:port
};

struct CameraOptions {
    CameraKind kind = CameraKind::H264UdpTs;
    int width = 320;
    int height = 240;
    int rateHz = 25;
    int gopSize = 25;     // key frame spacing in frames (H.264 and MPEG-4)
    double durationS = 0; // 0: endless until stopped
    // UDP kinds: the port the camera sends to (the reader listens there;
    // required, see FreeUdpPort). TCP: the port it listens on; 0 picks a
    // free one at the first Start and keeps it for later starts.
    std::uint16_t port = 0;
    // TCP: after a client has gone (ffmpeg then ends), listen again for the
    // next one, as a camera would. Off: the camera ends with its first client.
    bool serveAgain = true;
    // MPEG-TS kinds: the encoder's arguments in place of the kind's own
    // (another codec, B-frames), e.g. {"-c:v", "libx265"}.
    std::vector<std::string> encoderArgs = {};
};

// The ffmpeg command as an IP camera on 127.0.0.1, fed by its generated test
// picture (testsrc2) in real time. H.264 comes from x264 with one thread, so
// each key frame is one key packet.
//
// Start() returns once the camera sends (UDP) or listens (TCP); Stop() ends
// it (SIGTERM, then SIGKILL). Start() again after Stop() uses the same port,
// like a camera that reboots. The destructor stops it. Failures throw
// PeerError with ffmpeg's last output. Call Start/Stop from one thread at a
// time; the getters from any thread.
class FfmpegCamera {
public:
    static constexpr std::chrono::milliseconds kDefaultReadyTimeout{10000};

    explicit FfmpegCamera(CameraOptions options);
    ~FfmpegCamera();
    FfmpegCamera(const FfmpegCamera&) = delete;
    FfmpegCamera& operator=(const FfmpegCamera&) = delete;

    void Start(std::chrono::milliseconds readyTimeout = kDefaultReadyTimeout);
    // True when ffmpeg ended on SIGTERM (or had ended already).
    bool Stop(std::chrono::milliseconds grace = ChildProcess::kDefaultGrace);
    // Stop and Start on the same port.
    void Restart(std::chrono::milliseconds readyTimeout = kDefaultReadyTimeout);

    // True while ffmpeg runs (for a TCP camera serving again: while it is
    // started, between clients too).
    bool Running();
    std::uint16_t Port() const;
    // What a reader opens: "udp://127.0.0.1:PORT?localaddr=127.0.0.1" (the
    // reader listens on loopback only) or "tcp://127.0.0.1:PORT".
    std::string Url() const;
    // How many times ffmpeg was started since the last Start() (a TCP camera
    // serving again starts it once per client).
    int Launches() const;
    // The running ffmpeg's process id, -1 when none.
    pid_t Pid() const;
    std::string Output() const;
    const CameraOptions& Options() const { return options_; }

    // The ffmpeg arguments for these options (without the program name).
    static std::vector<std::string> Arguments(const CameraOptions& options);

private:
    void Launch(std::chrono::milliseconds readyTimeout);  // launchMutex_ held
    void ServeAgain();                                    // supervisor thread

    CameraOptions options_;
    mutable std::mutex launchMutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = true;                       // guarded by launchMutex_
    int launches_ = 0;                           // guarded by launchMutex_
    std::unique_ptr<ChildProcess> child_;        // guarded by launchMutex_
    std::thread supervisor_;
};

}  // namespace peers
