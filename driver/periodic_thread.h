#pragma once

// A callback run on a worker thread of its own at a fixed rate, on a grid
// aligned to the moment the worker is released: the first call comes at once,
// the later ones at start + k x period. A call that overruns a period skips
// the grid points it overran instead of catching up.
//
// Start(), Trigger(), Stop() and destruction run on the owner's thread; the
// callback runs on the worker thread without any lock held.

#include <atomic>
#include <cstdint>

#include "platform/win32/critical_section.h"
#include "platform/win32/event.h"
#include "platform/win32/thread.h"
#include "platform/win32/types.h"

using PeriodicCallback = void (*)(void* userPointer);

class CPeriodicThread {
public:
    CPeriodicThread();
    virtual ~CPeriodicThread();
    CPeriodicThread(const CPeriodicThread&) = delete;
    CPeriodicThread& operator=(const CPeriodicThread&) = delete;

    // Stops a previous worker, then starts a new one that waits for Trigger.
    HRESULT Start(double rateHz, void* userPointer, PeriodicCallback callback);
    // Takes the start time stamp and releases the worker; E_FAIL when not running.
    HRESULT Trigger();
    // Asks the worker to end and waits for it at most kStopWaitMs.
    HRESULT Stop();

    bool IsRunning() const { return running_.load(); }
    double GetRate() const { return rateHz_.load(); }

    // Period in milliseconds for a rate; rates outside (0, 2000] give the
    // nearest period the worker can keep (1 ms to 1000 ms... see .cpp).
    static std::uint32_t PeriodMs(double rateHz);
    // Ticks per millisecond for a time-stamp frequency (1 when <= 500).
    static std::int64_t TicksPerMs(std::int64_t frequency);

    static constexpr std::uint32_t kStopWaitMs = 5000;

private:
    void Worker();

    platform::CriticalSection lock_;
    platform::ManualResetEvent stopEvent_{false};
    platform::ManualResetEvent triggerEvent_{false};
    platform::ManualResetEvent finishedEvent_{true};
    std::atomic<PeriodicCallback> callback_{nullptr};
    std::atomic<void*> userPointer_{nullptr};
    std::atomic<std::int64_t> startTimeStamp_{0};
    std::atomic<double> rateHz_{1000.0};
    std::atomic<bool> running_{false};
    platform::Thread thread_;
};
