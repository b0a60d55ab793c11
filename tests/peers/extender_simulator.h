#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_camera.h"

namespace peers {

// Which of the device's two ports a datagram came in on.
enum class DevicePort { Description, Command };

struct DeviceDatagram {
    DevicePort port;
    std::string text;
    std::string job;  // the <Name> of a job document, "" for anything else
    std::chrono::steady_clock::time_point at;
};

struct ExtenderSimulatorOptions {
    // How many status requests go unanswered before every later one is
    // answered: 0 answers at once, kNeverAnswer never.
    int unansweredStatusRequests = 0;
    std::string statusReply = "<ZORAbenchReply><Status>ready</Status></ZORAbenchReply>";
    // Answer to the start request; empty: none.
    std::string startReply = {};
    // Ports on 127.0.0.1; 0 picks free ones at the first Start and keeps them.
    std::uint16_t descriptionPort = 0;
    std::uint16_t commandPort = 0;
};

// A video extender device on 127.0.0.1: it takes the description document
// on one UDP port and job documents on another, answers status requests
// (at once, never, or after some requests) to whoever sent them, records
// every datagram, and streams video to given ports on 127.0.0.1 through the
// ffmpeg command (H.264 in MPEG-TS over UDP).
//
// Stop() closes both ports, as a device that is switched off; Start() again
// opens the same ports. Start, Stop and the stream calls from one thread at
// a time; the rest from any thread. Failures throw PeerError.
class ExtenderSimulator {
public:
    static constexpr int kNeverAnswer = -1;

    explicit ExtenderSimulator(ExtenderSimulatorOptions options = {});
    ~ExtenderSimulator();
    ExtenderSimulator(const ExtenderSimulator&) = delete;
    ExtenderSimulator& operator=(const ExtenderSimulator&) = delete;

    void Start();
    void Stop();
    bool Running() const { return receiver_.joinable(); }

    std::uint16_t DescriptionPort() const { return options_.descriptionPort; }
    std::uint16_t CommandPort() const { return options_.commandPort; }

    // Changes the answering of status requests from now on; the count of
    // requests starts again.
    void SetUnansweredStatusRequests(int count);

    std::vector<DeviceDatagram> Received();
    // The job names of the command port and "description" for the
    // description port, in arrival order.
    std::vector<std::string> Sequence();
    std::size_t Count(const std::string& jobOrDescription);
    void Clear();
    // Waits until pred holds over what was received, at most timeout.
    bool WaitFor(const std::function<bool(const std::vector<DeviceDatagram>&)>& pred,
                 std::chrono::milliseconds timeout);
    bool WaitForCount(const std::string& jobOrDescription, std::size_t count, std::chrono::milliseconds timeout);

    // Streams the generated test picture to 127.0.0.1:port until StopStreams.
    void StartStream(std::uint16_t port, int rateHz = 25);
    void StopStreams();

    // The <Name> of a job document, "" when there is none.
    static std::string JobName(const std::string& document);

private:
    void Receive();  // receiver thread
    void Answer(int fd, const std::string& text, const void* to, unsigned toLength);

    ExtenderSimulatorOptions options_;
    int descriptionFd_ = -1;
    int commandFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread receiver_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeviceDatagram> received_;  // guarded by mutex_
    int statusRequests_ = 0;                // guarded by mutex_
    int unanswered_ = 0;                    // guarded by mutex_

    std::vector<std::unique_ptr<FfmpegCamera>> streams_;
};

}  // namespace peers
