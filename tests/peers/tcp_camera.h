#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ffmpeg_camera.h"

namespace peers {

// A TCP camera as real cameras are: it listens on 127.0.0.1 all the time and
// serves every client that connects, each from the live picture on. An
// ffmpeg camera sends H.264 in MPEG-TS over UDP to a relay in this process,
// which copies every datagram to all connected clients.
//
// What a client that reads late gets depends on `backlog`: kQueued keeps
// everything for it (up to 64 MB) and sends it later; kDropped is a camera
// with a small socket send buffer that streams live: a datagram that does
// not fit into the connection's buffers now is dropped (a hole in the
// stream), so a client that stops reading finds its socket full of old
// pictures and then a gap.
//
// Start() listens and starts the camera; Stop() ends both and drops every
// client (they see the connection end). Start() again uses the same port.
// Call Start/Stop from one thread at a time.
enum class TcpBacklog { kQueued, kDropped };

class TcpCamera {
public:
    explicit TcpCamera(CameraOptions options = {}, TcpBacklog backlog = TcpBacklog::kQueued);
    ~TcpCamera();
    TcpCamera(const TcpCamera&) = delete;
    TcpCamera& operator=(const TcpCamera&) = delete;

    void Start();
    void Stop();

    std::uint16_t Port() const { return port_; }
    // Clients served since construction.
    int Clients() const { return clients_.load(); }
    // Datagrams dropped for clients that read late (kDropped), since construction.
    std::int64_t Dropped() const { return dropped_.load(); }

private:
    void Relay();

    CameraOptions options_;
    TcpBacklog backlog_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int input_ = -1;
    int wake_[2] = {-1, -1};
    std::unique_ptr<FfmpegCamera> camera_;
    std::thread relay_;
    std::atomic<int> clients_{0};
    std::atomic<std::int64_t> dropped_{0};
};

}  // namespace peers
