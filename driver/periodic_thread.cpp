#include "driver/periodic_thread.h"

#include <cmath>
#include <mutex>

#include "quorapi/quorapi.h"

namespace {

// Longest period a worker keeps; a rate near 0 must not turn into a wait
// without end, which would look like INFINITE.
constexpr std::uint32_t kMaxPeriodMs = 24u * 3600u * 1000u;

}  // namespace

CPeriodicThread::CPeriodicThread() = default;

CPeriodicThread::~CPeriodicThread() { StopAndJoin(); }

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
    triggerEvent_.Reset();
    userPointer_.store(userPointer);
    callback_.store(callback);
    rateHz_.store(rateHz);
    running_.store(true);
    // The run keeps its own callback and user pointer: a worker that outlived
    // an earlier Stop can never call this one's. Worker::Start joins such a
    // worker first, so two workers never share this object.
    const std::uint32_t periodMs = PeriodMs(rateHz);
    const bool started = worker_.Start(
        [this, callback, userPointer, periodMs](const platform::StopToken& stop) {
            Work(stop, callback, userPointer, periodMs);
        },
        wake_);
    if (!started) {
        running_.store(false);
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
    // After the bound the worker may still be inside its callback; it ends on
    // its own stop request and is joined by the next Start or the destructor.
    (void)worker_.Stop(stopWaitMs_);
    std::lock_guard lock(lock_);
    triggerEvent_.Reset();
    callback_.store(nullptr);
    userPointer_.store(nullptr);
    rateHz_.store(1.0);
    running_.store(false);
    return S_OK;
}

void CPeriodicThread::StopAndJoin() {
    (void)Stop();
    worker_.Join();
}

void CPeriodicThread::Work(const platform::StopToken& stop, PeriodicCallback callback,
                           void* userPointer, std::uint32_t periodMs) {
    const std::int64_t ticksPerMs = TicksPerMs(CQuorNode::GetTimeStampFrequency());
    platform::ManualResetEvent& stopEvent = stop.StopEvent();

    platform::Woken woken = platform::WaitAny(stopEvent, triggerEvent_, INFINITE);
    if (woken == platform::Woken::First) return;
    triggerEvent_.Reset();

    while (woken != platform::Woken::First) {
        try {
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
            woken = platform::WaitAny(stopEvent, triggerEvent_, waitMs);
            // A second Trigger realigns the grid and brings one call at
            // once; the event is cleared so that it cannot make the loop spin.
            if (woken == platform::Woken::Second) triggerEvent_.Reset();
        } catch (...) {
        }
    }
}
