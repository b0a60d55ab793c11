#include "driver/periodic_thread.h"

#include <cmath>
#include <mutex>

#include "quorapi/quorapi.h"

namespace {

constexpr std::uint32_t kTriggerPollMs = 100;
// Longest period a worker keeps; a rate near 0 must not turn into a wait
// without end, which would look like INFINITE.
constexpr std::uint32_t kMaxPeriodMs = 24u * 3600u * 1000u;

}  // namespace

CPeriodicThread::CPeriodicThread() = default;

CPeriodicThread::~CPeriodicThread() {
    (void)Stop();
    thread_.Join();
}

std::uint32_t CPeriodicThread::PeriodMs(double rateHz) {
    // Rates of 0 or below (and NaN) would divide by zero: the worker then
    // runs at the idle rate of 1 Hz. Rates above 2000 Hz round to a period of
    // 0 ms, which would spin: the shortest period is 1 ms.
    if (!(rateHz > 0.0)) return 1000;
    const double period = 1000.0 / rateHz + 0.5;
    if (period >= kMaxPeriodMs) return kMaxPeriodMs;
    const auto periodMs = static_cast<std::uint32_t>(period);
    return periodMs == 0 ? 1 : periodMs;
}

std::int64_t CPeriodicThread::TicksPerMs(std::int64_t frequency) {
    if (frequency <= 500) return 1;
    return static_cast<std::int64_t>(static_cast<double>(frequency) * 0.001 + 0.5);
}

HRESULT CPeriodicThread::Start(double rateHz, void* userPointer, PeriodicCallback callback) {
    (void)Stop();
    std::lock_guard lock(lock_);
    stopEvent_.Reset();
    triggerEvent_.Reset();
    finishedEvent_.Reset();
    userPointer_.store(userPointer);
    callback_.store(callback);
    rateHz_.store(rateHz);
    running_.store(true);
    // Start joins a worker that outlived an earlier Stop, so that never two
    // workers share this object.
    if (!thread_.Start([this] { Worker(); })) {
        running_.store(false);
        finishedEvent_.Set();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPeriodicThread::Trigger() {
    std::int64_t now = 0;
    (void)CQuorNode::GetTimeStamp(&now);
    startTimeStamp_.store(now);
    if (!running_.load()) return E_FAIL;
    triggerEvent_.Set();
    return S_OK;
}

HRESULT CPeriodicThread::Stop() {
    stopEvent_.Set();
    (void)finishedEvent_.Wait(kStopWaitMs);
    std::lock_guard lock(lock_);
    triggerEvent_.Reset();
    finishedEvent_.Set();
    callback_.store(nullptr);
    userPointer_.store(nullptr);
    rateHz_.store(1.0);
    running_.store(false);
    return S_OK;
}

void CPeriodicThread::Worker() {
    const std::uint32_t periodMs = PeriodMs(rateHz_.load());
    const std::int64_t ticksPerMs = TicksPerMs(CQuorNode::GetTimeStampFrequency());

    platform::Woken woken = platform::Woken::Timeout;
    while (woken == platform::Woken::Timeout) {
        woken = platform::WaitAny(stopEvent_, triggerEvent_, kTriggerPollMs);
    }
    triggerEvent_.Reset();

    while (woken != platform::Woken::First) {
        try {
            PeriodicCallback callback = callback_.load();
            void* userPointer = userPointer_.load();
            if (callback != nullptr) callback(userPointer);
        } catch (...) {
            // The schedule goes on whatever the callback throws.
        }
        try {
            std::int64_t now = 0;
            (void)CQuorNode::GetTimeStamp(&now);
            const std::int64_t elapsedMs = (now - startTimeStamp_.load()) / ticksPerMs;
            const std::uint64_t phase = static_cast<std::uint64_t>(elapsedMs) % periodMs;
            const std::uint32_t waitMs =
                phase > periodMs ? periodMs : periodMs - static_cast<std::uint32_t>(phase);
            woken = platform::WaitAny(stopEvent_, triggerEvent_, waitMs);
            // A second Trigger realigns the grid and brings one call at
            // once; the event is cleared so that it cannot make the loop spin.
            if (woken == platform::Woken::Second) triggerEvent_.Reset();
        } catch (...) {
        }
    }
    finishedEvent_.Set();
}
