/*
 * Stands in for the host by registering static callbacks with the driver and copying what each
 * call brings into lists the test can read. The callbacks find their object through g_host and
 * take g_hostMutex first, then the object's mutex_; the getters take mutex_ alone and return
 * copies. The trace recorder and the manual clock hook into the host library in the same way:
 * installed by the constructor, removed by the destructor.
 */
#include "tests/support/recording_host.h"

#include <algorithm>

#include "driver/driver_state.h"
#include "platform/text.h"

namespace testing_support {
namespace {

RecordingHost* g_host = nullptr;
std::mutex g_hostMutex;  // guards g_host against callbacks racing destruction

}  // namespace

RecordingHost::RecordingHost() {
    std::lock_guard lock(g_hostMutex);
    g_host = this;
    driver::SetHostCallbacks(&OnData, &OnMessage, &OnStatus, 0);
}

// The callbacks are unregistered before g_hostMutex is taken, so one that holds the mutex can
// finish. A later one finds g_host null and returns 0.
RecordingHost::~RecordingHost() {
    driver::SetHostCallbacks(nullptr, nullptr, nullptr, 0);
    std::lock_guard lock(g_hostMutex);
    g_host = nullptr;
}

void RecordingHost::ExpectMotion(std::int32_t packetId) {
    std::lock_guard lock(mutex_);
    motionIds_.push_back(packetId);
}

void RecordingHost::SetGopFrameCountOverride(std::int32_t count) {
    std::lock_guard lock(mutex_);
    gopOverride_ = count;
}

std::vector<StatusCall> RecordingHost::StatusCalls() {
    std::lock_guard lock(mutex_);
    return status_;
}

std::vector<MessageCall> RecordingHost::Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<DataCall> RecordingHost::Data() {
    std::lock_guard lock(mutex_);
    return data_;
}

// Clears the recordings only; the motion ids and the frame count override stay in force.
void RecordingHost::Clear() {
    std::lock_guard lock(mutex_);
    status_.clear();
    messages_.clear();
    data_.clear();
}

// pred runs with mutex_ held, so it must look only at its argument: calling Data() or another
// getter from it would deadlock. On timeout the result is pred's last answer.
bool RecordingHost::WaitForData(const std::function<bool(const std::vector<DataCall>&)>& pred,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(data_); });
}

// Everything is copied during the call, so the recording does not depend on how long the driver
// keeps its buffers.
std::int32_t RecordingHost::OnData(std::int32_t packetId, std::int32_t sampleCount,
                                   std::int64_t* timeStamp, std::int32_t* dataSize, void* data) {
    std::lock_guard hostLock(g_hostMutex);
    if (g_host == nullptr) return 0;
    RecordingHost& self = *g_host;
    std::lock_guard lock(self.mutex_);
    DataCall call{packetId, sampleCount, timeStamp ? *timeStamp : 0, dataSize ? *dataSize : 0, {}, {}, 0, 0};
    call.receivedAt = driver::TimeStampNow();
    const bool motion = std::find(self.motionIds_.begin(), self.motionIds_.end(), packetId) !=
                        self.motionIds_.end();
    if (motion && data != nullptr) {
        auto* descriptor = static_cast<GopDescriptor*>(data);
        call.frameCount = descriptor->frameCount;
        for (std::int32_t i = 0; i < descriptor->frameCount; ++i) {
            const GopFrameEntry& entry = descriptor->entries[i];
            call.frames.emplace_back(entry.data, entry.data + entry.size);
        }
        // Done after the copy: with 5 frames offered and an override of 3, the recording holds all
        // 5 and the driver reads back 3. An override of 0 counts too.
        if (self.gopOverride_ >= 0) descriptor->frameCount = self.gopOverride_;
    } else if (data != nullptr && call.size > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        call.bytes.assign(bytes, bytes + call.size);
    }
    self.data_.push_back(std::move(call));
    self.cv_.notify_all();
    return 0;
}

std::int32_t RecordingHost::OnMessage(std::int32_t handle, std::int64_t timeStamp,
                                      std::int32_t severity, const char16_t* text) {
    std::lock_guard hostLock(g_hostMutex);
    if (g_host == nullptr) return 0;
    std::lock_guard lock(g_host->mutex_);
    // A null text is recorded as an empty string here, whereas OnStatus keeps the two apart.
    g_host->messages_.push_back(
        {handle, timeStamp, severity,
         text ? platform::Utf16ToUtf8(text) : std::string()});
    return 0;
}

std::int32_t RecordingHost::OnStatus(std::int32_t handle, const char16_t* text) {
    std::lock_guard hostLock(g_hostMutex);
    if (g_host == nullptr) return 0;
    std::lock_guard lock(g_host->mutex_);
    StatusCall call{handle, std::nullopt};
    if (text != nullptr) call.text = platform::Utf16ToUtf8(text);
    g_host->status_.push_back(std::move(call));
    return 0;
}

TraceRecorder::TraceRecorder() {
    // The observer captures this, so the destructor has to take it out before the members go.
    quorapi::SetTraceObserver([this](quorapi::TraceLevel level, const std::string& source,
                                     const std::string& text) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, source, text});
    });
}

TraceRecorder::~TraceRecorder() { quorapi::SetTraceObserver({}); }

std::vector<TraceLine> TraceRecorder::Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> TraceRecorder::Matching(const std::string& fragment) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const TraceLine& line : lines_) {
        if (line.text.find(fragment) != std::string::npos) out.push_back(line.text);
    }
    return out;
}

void TraceRecorder::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

ManualClock::ManualClock(std::int64_t frequency, std::int64_t start)
    : now_(std::make_shared<std::atomic<std::int64_t>>(start)) {
    // The clock function owns a share of the counter instead of pointing at this object, so a copy
    // of it outliving the ManualClock still reads valid memory.
    auto now = now_;
    quorapi::SetTimeStampClock([now] { return now->load(); }, frequency);
}

ManualClock::~ManualClock() { quorapi::SetTimeStampClock({}, 0); }

void ManualClock::Set(std::int64_t ticks) { now_->store(ticks); }
// At the default frequency of 10,000,000, 10,000 ticks are one millisecond.
void ManualClock::Advance(std::int64_t ticks) { now_->fetch_add(ticks); }
std::int64_t ManualClock::Now() const { return now_->load(); }

}  // namespace testing_support
