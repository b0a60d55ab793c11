#pragma once

// A callback run on a worker thread of its own at a fixed rate, on a grid
// aligned to the moment the worker is released: the first call comes at once,
// the later ones at start + k x period. A call that overruns a period skips
// the grid points it overran instead of catching up.
//
// Start(), Trigger(), Stop() and destruction run on the owner's thread; the
// callback runs on the worker thread without any lock held.
//
// A worker that outlives the bounded wait of Stop keeps its own stop request:
// it never calls a later Start's callback, and the next Start (or the
// destructor) joins it before anything else runs on this object. An owner
// whose callback blocks gives a wake hook that ends the blocking call.

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/win32/critical_section.h"
#include "platform/win32/event.h"
#include "platform/win32/types.h"
#include "platform/win32/worker.h"

using PeriodicCallback = void (*)(void* userPointer);

class CPeriodicThread {
public:
    CPeriodicThread();
    virtual ~CPeriodicThread();
    CPeriodicThread(const CPeriodicThread&) = delete;
    CPeriodicThread& operator=(const CPeriodicThread&) = delete;

    // Stops a previous worker, then starts a new one that waits for Trigger.
    HRESULT Start(double rateHz, void* userPointer, PeriodicCallback callback);
    // Called whenever a stop is requested, to end a callback that blocks.
    // Set before Start; owner's thread.
    void SetWakeHook(std::function<void()> wake) { wake_ = std::move(wake); }
    // Takes the start time stamp and releases the worker; E_FAIL when not running.
    HRESULT Trigger();
    // Asks the worker to end and waits for it at most kStopWaitMs.
    HRESULT Stop();
    // Stop, then waits for a worker that outlived it, without bound.
    void StopAndJoin();

    bool IsRunning() const { return running_.load(); }
    // True while a worker's callback may still run (also one that outlived Stop).
    bool IsWorkerAlive() const { return worker_.IsRunning(); }
    double GetRate() const { return rateHz_.load(); }

    // Period in milliseconds for a rate; rates outside (0, 2000] give the
    // nearest period the worker can keep (1 ms to 1000 ms... see .cpp).
    static std::uint32_t PeriodMs(double rateHz);
    // Ticks per millisecond for a time-stamp frequency (1 when <= 500).
    static std::int64_t TicksPerMs(std::int64_t frequency);

    static constexpr std::uint32_t kStopWaitMs = 5000;
    // Tests shorten the wait of Stop.
    void SetStopWaitMs(std::uint32_t waitMs) { stopWaitMs_ = waitMs; }

private:
    void Work(const platform::StopToken& stop, PeriodicCallback callback, void* userPointer,
              std::uint32_t periodMs);

    platform::CriticalSection lock_;
    platform::ManualResetEvent triggerEvent_{false};
    std::atomic<PeriodicCallback> callback_{nullptr};
    std::atomic<void*> userPointer_{nullptr};
    std::atomic<std::int64_t> startTimeStamp_{0};
    std::atomic<double> rateHz_{1000.0};
    std::atomic<bool> running_{false};
    std::uint32_t stopWaitMs_ = kStopWaitMs;
    std::function<void()> wake_;
    platform::Worker worker_;
};
