#pragma once

// Test doubles for the host side: a host that records every status text,
// message and data hand-off the driver makes, the trace lines of the host
// library, and a clock the test moves by hand.
//
// Only one RecordingHost and one TraceRecorder may exist at a time: they
// register themselves with the driver and the host library.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorapi/testing.h"
#include "video_acquisition/driver.h"

namespace testing_support {

struct StatusCall {
    std::int32_t handle;
    std::optional<std::string> text;  // nullopt: a null text
};

struct MessageCall {
    std::int32_t handle;
    std::int64_t timeStamp;
    std::int32_t severity;
    std::string text;
};

struct DataCall {
    std::int32_t packetId;
    std::int32_t sampleCount;
    std::int64_t timeStamp;
    std::int32_t size;
    std::vector<std::uint8_t> bytes;                 // picture bytes (picture hand-offs)
    std::vector<std::vector<std::uint8_t>> frames;   // GOP frames (motion hand-offs)
    std::int32_t frameCount = 0;                     // descriptor's count as offered
    std::int64_t receivedAt = 0;                     // host clock when the call came
};

// Records the callbacks of the driver. Motion hand-offs are recognised by the
// packet ids given to ExpectMotion; their descriptor is copied frame by frame.
class RecordingHost {
public:
    RecordingHost();   // registers the callbacks through driver::SetHostCallbacks
    ~RecordingHost();  // unregisters them

    // Hand-offs of these packet ids carry a GopDescriptor.
    void ExpectMotion(std::int32_t packetId);
    // The host lowers a GOP's frame count to this during the call (-1: no).
    void SetGopFrameCountOverride(std::int32_t count);

    std::vector<StatusCall> StatusCalls();
    std::vector<MessageCall> Messages();
    std::vector<DataCall> Data();
    void Clear();

    // Waits until pred() holds over the data calls, at most timeout.
    bool WaitForData(const std::function<bool(const std::vector<DataCall>&)>& pred,
                     std::chrono::milliseconds timeout);

    static std::int32_t OnData(std::int32_t packetId, std::int32_t sampleCount,
                               std::int64_t* timeStamp, std::int32_t* dataSize, void* data);
    static std::int32_t OnMessage(std::int32_t handle, std::int64_t timeStamp,
                                  std::int32_t severity, const char16_t* text);
    static std::int32_t OnStatus(std::int32_t handle, const char16_t* text);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<StatusCall> status_;
    std::vector<MessageCall> messages_;
    std::vector<DataCall> data_;
    std::vector<std::int32_t> motionIds_;
    std::int32_t gopOverride_ = -1;
};

struct TraceLine {
    quorapi::TraceLevel level;
    std::string source;
    std::string text;
};

// Records every trace line of the host library while it exists.
class TraceRecorder {
public:
    TraceRecorder();
    ~TraceRecorder();
    std::vector<TraceLine> Lines();
    // Lines whose text contains the fragment.
    std::vector<std::string> Matching(const std::string& fragment);
    void Clear();

private:
    std::mutex mutex_;
    std::vector<TraceLine> lines_;
};

// A host clock that moves only when the test says so. Installed while it exists.
class ManualClock {
public:
    explicit ManualClock(std::int64_t frequency = 10'000'000, std::int64_t start = 1'000'000);
    ~ManualClock();
    void Set(std::int64_t ticks);
    void Advance(std::int64_t ticks);
    std::int64_t Now() const;

private:
    std::shared_ptr<std::atomic<std::int64_t>> now_;
};

}  // namespace testing_support
