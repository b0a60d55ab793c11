#pragma once

// What the live view knows of a running acquisition, channel by channel: the
// latest picture (one slot per channel), the counts and time stamps of the
// last seconds, and the camera's state as far as the host can tell it from
// the hand-offs, the driver's trace lines, its messages and its status line.
//
// The data callback only puts the latest picture into its channel's slot:
// one copy per hand-off, shared by every client, and only while someone
// watches; with nobody watching it counts and notes the time stamp, nothing
// else. A slot is a shared pointer swapped under a lock that is held for the
// swap alone, never while a client sends. Groups of pictures leave their key
// frame in a second slot; the hub's own thread turns it into a JPEG once per
// group, whoever watches and however many.
//
// Each new picture rings a doorbell (an eventfd) that the server waits on;
// rings coalesce, so a burst of pictures costs one write.
//
// Threads: Offer from the driver's data callback, OnDriverTrace, OnMessage and
// OnStatusText from any thread; SetPhase, Start and Stop on the host thread;
// the rest from any thread (the server's).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_configuration.h"
#include "platform/unique_fd.h"
#include "platform/win32/event.h"
#include "platform/win32/worker.h"

namespace vacq {

// One channel as the configuration describes it after InitHardware.
struct LiveChannelSetup {
    ChannelInfo info;
    std::string systemName;
    // The nodes between the system and the channel: the driver's trace names
    // a stream's connector, not its channel.
    std::vector<std::string> connectorNames;
    bool captureStamps = false;  // "timeStamps" 1: capture time, else arrival
    std::string cause;           // why the channel is not available (a node's status text)
};

// Every channel of the configuration, in tree order.
std::vector<LiveChannelSetup> LiveChannelsOf(const CNode& root);

// The camera of a channel as the host sees it. Moved only by LiveHub.
enum class CameraState {
    Inactive,      // the channel or a node above it is inactive
    NotAvailable,  // its system could not be initialised (cause: the status text)
    Opening,       // waiting for its first picture (again, after a reopening)
    Delivering,    // pictures arrive
    Lost,          // the driver lost the stream, or nothing came for too long
};
const char* CameraStateName(CameraState state);

// The acquisition around the channels.
enum class LivePhase { Initialised, Acquiring, Stopped };

// One picture as the streams send it: a JPEG and its place in the channel.
struct LivePicture {
    std::vector<std::uint8_t> jpeg;
    std::int64_t timeStamp = 0;  // host ticks, as the driver stamped it
    std::uint64_t sequence = 0;  // per channel, from 1
};

class LiveHub {
public:
    explicit LiveHub(std::vector<LiveChannelSetup> channels);
    ~LiveHub();  // Stop()
    LiveHub(const LiveHub&) = delete;
    LiveHub& operator=(const LiveHub&) = delete;

    // Starts the thread that turns key frames into pictures (only when a
    // channel delivers groups of pictures). False when it cannot start.
    // Host thread.
    [[nodiscard]] bool Start();
    // Ends that thread. Host thread.
    void Stop();

    // One hand-off as HostDataCallback receives it. Never waits for a client
    // and never throws. Any thread.
    void Offer(std::int32_t packetId, const std::int64_t* timeStamp, const std::int32_t* dataSize,
               const void* data) noexcept;
    // One line of the driver's trace ("Video" source). Any thread.
    void OnDriverTrace(const std::string& text);
    // A message of the driver for the host's message list. Any thread.
    void OnMessage(std::int64_t timeStamp, std::int32_t severity, const std::string& text);
    // The driver's status line. Any thread.
    void OnStatusText(const std::string& text);
    // Host thread.
    void SetPhase(LivePhase phase);

    // Viewers: while none is counted, the data callback copies no picture.
    void AddViewer();
    void RemoveViewer();

    std::size_t ChannelCount() const { return channels_.size(); }
    std::int32_t PacketIdAt(std::size_t index) const;
    // The index of a channel, or -1.
    int IndexOf(std::int32_t packetId) const;
    // The latest picture of a channel (null when there is none yet), and its
    // sequence alone, which is cheaper to look at.
    std::shared_ptr<const LivePicture> Latest(std::size_t index) const;
    std::uint64_t LatestSequence(std::size_t index) const;

    // Readable when a picture arrived since the last ClearDoorbell.
    int DoorbellFd() const { return doorbell_.get(); }
    void ClearDoorbell();

    // The figures of every channel as one JSON object: the page's view of
    // the acquisition at nowTicks (host ticks).
    std::string FiguresJson(std::int64_t nowTicks);

    // Window of the interval plot, and the most hand-offs it holds.
    static constexpr std::int64_t kPlotWindowMs = 10000;
    static constexpr std::size_t kRingSize = 2048;
    // Nothing for this long (and for four typical intervals) counts as lost.
    static constexpr std::int64_t kSilenceMs = 2000;
    static constexpr std::size_t kMaxMessages = 8;

private:
    struct Sample {
        std::atomic<std::uint64_t> index{0};  // 1 + the hand-off's number once written
        std::atomic<std::int64_t> timeStamp{0};
        std::atomic<std::int64_t> arrival{0};
        std::atomic<std::int32_t> frames{0};
    };
    struct KeyFrame {
        std::vector<std::uint8_t> bytes;
        std::int64_t timeStamp = 0;
    };
    struct Channel {
        LiveChannelSetup setup;
        bool motion = false;
        std::atomic<CameraState> state{CameraState::Opening};
        // Counted by the data callback.
        std::atomic<std::uint64_t> handOffs{0};
        std::atomic<std::uint64_t> frames{0};
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::uint64_t> unreadable{0};
        std::atomic<std::int64_t> lastArrival{0};  // host ticks; 0: none yet
        std::array<Sample, kRingSize> ring;
        std::atomic<std::uint64_t> samples{0};
        // From the trace and from the server's look at the silence.
        std::atomic<std::uint64_t> outages{0};
        std::atomic<std::uint64_t> dropped{0};          // not handed on (size, end-of-run counts)
        std::atomic<std::int64_t> damaged{-1};          // -1: the driver has not said yet
        std::atomic<std::uint64_t> keyFramesNotShown{0};
        mutable std::mutex textMutex;
        std::string stateCause;    // guarded by textMutex
        std::string stampClock;    // guarded by textMutex: "sender clock", "stream clock"
        std::string lastReanchor;  // guarded by textMutex
        std::int64_t lastReanchorAt = 0;  // guarded by textMutex; host ticks
        bool inOutage = false;            // guarded by textMutex: lost since the last picture
        bool causeSeenByHost = false;     // guarded by textMutex: the cause is the host's own look
        std::atomic<int> picturesSinceLost{0};
        // The slots.
        mutable std::mutex slotMutex;
        std::shared_ptr<const LivePicture> latest;   // guarded by slotMutex
        std::shared_ptr<const KeyFrame> keyFrame;    // guarded by slotMutex
        std::atomic<std::uint64_t> sequence{0};
    };

    // The one place a camera's state moves; returns whether it moved. A move
    // into Lost counts an outage unless the last one has not ended.
    bool MoveTo(Channel& channel, CameraState from, CameraState to, const std::string& cause);
    void RingDoorbell();
    void Publish(Channel& channel, std::vector<std::uint8_t> jpeg, std::int64_t timeStamp);
    void KeyFrameLoop(const platform::StopToken& stop);  // key frame thread
    Channel* ChannelNamed(const std::string& name);       // by channel name, unique only
    Channel* ChannelOfConnector(const std::string& name);  // by connector name, unique only
    Channel* ChannelOfPacket(std::int32_t packetId);

    std::vector<std::unique_ptr<Channel>> channels_;  // fixed from construction
    std::atomic<int> viewers_{0};
    std::atomic<LivePhase> phase_{LivePhase::Initialised};
    std::int64_t startTicks_ = 0;  // host thread writes before the acquisition; figures read

    platform::UniqueFd doorbell_;
    std::atomic<bool> doorbellRung_{false};

    platform::ManualResetEvent keyFrameReady_;
    platform::Worker keyFrameWorker_;

    mutable std::mutex textMutex_;
    std::string statusText_;                     // guarded by textMutex_
    struct Message {
        std::int64_t timeStamp;
        std::int32_t severity;
        std::string text;
    };
    std::vector<Message> messages_;              // guarded by textMutex_; the latest kMaxMessages
};

}  // namespace vacq
