/*
 * Tests CPeriodicThread against the real clock. Start readies a worker that makes no calls yet,
 * Trigger fixes the zero point of a time grid and brings the first call, and Stop ends the run.
 * The worker calls a plain function with a user pointer, mostly a Recorder that notes the time of
 * each call and signals once enough have come. Recorders are declared after the thread and so
 * destroyed before it, which is why the thread has to be stopped before a test ends.
 */
#include "driver/periodic_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/win32/event.h"

namespace {

using Clock = std::chrono::steady_clock;

// The period is 1000 / rate, rounded and at least 1: 30 Hz gives 33.3, so 33, and 5000 Hz gives
// 0.2, raised to 1. Zero and negative rates are expected to count as 1 Hz.
TEST(PeriodicThreadPeriod, RatesGiveRoundedPeriods) {
    struct Case {
        double rateHz;
        std::uint32_t periodMs;
    };
    const Case cases[] = {
        {1000.0, 1}, {30.0, 33}, {5.0, 200}, {1.0, 1000}, {2000.0, 1},
        // Outside what callers pass: no division by zero, no period of 0.
        {0.0, 1000}, {-5.0, 1000}, {5000.0, 1}, {1e9, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPeriodicThread::PeriodMs(c.rateHz), c.periodMs) << "rate " << c.rateHz;
    }
}

// 10,000,000 counts a second are 10,000 a millisecond. Below 1000 a second an integer division
// would give 0, so 1 is expected as the least.
TEST(PeriodicThreadPeriod, LowCounterFrequencyCountsTicksAsMilliseconds) {
    EXPECT_EQ(CPeriodicThread::TicksPerMs(500), 1);
    EXPECT_EQ(CPeriodicThread::TicksPerMs(0), 1);
    EXPECT_EQ(CPeriodicThread::TicksPerMs(501), 1);
    EXPECT_EQ(CPeriodicThread::TicksPerMs(10'000'000), 10'000);
}

// Records when the callback runs; optionally blocks it for a while.
struct Recorder {
    // Guards calls, which the worker appends to while the test may read it. The plain settings
    // busy and wanted are read without a lock or from the worker, so they must be set before
    // Start.
    std::mutex mutex;
    std::vector<Clock::time_point> calls;
    std::chrono::milliseconds busy{0};
    std::atomic<bool> throwEachTime{false};
    // Manual reset: once set it stays set, so a Wait that begins after the last wanted call still
    // returns at once.
    platform::ManualResetEvent enough{false};
    std::size_t wanted = 0;

    static void Callback(void* user) {
        auto* self = static_cast<Recorder*>(user);
        {
            // The lock ends before the sleep, so Count does not wait for a busy callback. The call
            // is noted and signalled first, so a test can act while the callback is still running,
            // and a call that throws counts too.
            std::lock_guard lock(self->mutex);
            self->calls.push_back(Clock::now());
            if (self->wanted != 0 && self->calls.size() >= self->wanted) self->enough.Set();
        }
        if (self->busy.count() > 0) std::this_thread::sleep_for(self->busy);
        if (self->throwEachTime) throw std::runtime_error("callback fault");
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

TEST(PeriodicThreadTest, StopRightAfterStartNeverCallsCallback) {
    CPeriodicThread thread;
    Recorder recorder;
    ASSERT_EQ(thread.Start(100.0, &recorder, &Recorder::Callback), S_OK);
    const auto before = Clock::now();
    EXPECT_EQ(thread.Stop(), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetRate(), 1.0);
}

TEST(PeriodicThreadTest, TriggerOutsideARunIsRefused) {
    CPeriodicThread thread;
    EXPECT_EQ(thread.Trigger(), E_FAIL);
    const auto before = Clock::now();
    EXPECT_EQ(thread.Stop(), S_OK) << "stop on a thread never started";
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(100));
    Recorder recorder;
    ASSERT_EQ(thread.Start(10.0, &recorder, &Recorder::Callback), S_OK);
    ASSERT_EQ(thread.Stop(), S_OK);
    EXPECT_EQ(thread.Trigger(), E_FAIL);
}

TEST(PeriodicThreadTest, CallsFallOnTheGridOfTheTrigger) {
    CPeriodicThread thread;
    Recorder recorder;
    recorder.wanted = 6;
    ASSERT_EQ(thread.Start(20.0, &recorder, &Recorder::Callback), S_OK);  // 50 ms
    // Taken before Trigger, so a delay in between can only make the measured offsets longer, not
    // shorter.
    const auto triggered = Clock::now();
    ASSERT_EQ(thread.Trigger(), S_OK);
    ASSERT_TRUE(recorder.enough.Wait(5000)) << "six calls did not come";
    thread.Stop();
    std::lock_guard lock(recorder.mutex);
    EXPECT_LT(recorder.calls[0] - triggered, std::chrono::milliseconds(40)) << "first call at once";
    for (std::size_t k = 1; k < recorder.calls.size(); ++k) {
        const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(
            recorder.calls[k] - triggered);
        // Offsets count from the trigger, not from the previous call, so drift would add up and
        // fail. Call 2, for example, must come from 95 ms on and before 140 ms.
        EXPECT_GE(offset.count(), static_cast<long>(50 * k) - 5) << "call " << k;
        EXPECT_LT(offset.count(), static_cast<long>(50 * k) + 40) << "call " << k;
    }
}

TEST(PeriodicThreadTest, OverrunningCallbackSkipsGridPoints) {
    CPeriodicThread thread;
    Recorder recorder;
    // The callback begun at 0 ends at 100 ms, past the points at 40 and 80, so the next call is
    // due at 120.
    recorder.busy = std::chrono::milliseconds(100);  // 2.5 periods of 40 ms
    recorder.wanted = 3;
    ASSERT_EQ(thread.Start(25.0, &recorder, &Recorder::Callback), S_OK);
    const auto triggered = Clock::now();
    ASSERT_EQ(thread.Trigger(), S_OK);
    ASSERT_TRUE(recorder.enough.Wait(5000));
    thread.Stop();
    std::lock_guard lock(recorder.mutex);
    // Calls at grid points 0, 3 and 6 (0, 120, 240 ms): no catching up.
    for (std::size_t k = 1; k < 3; ++k) {
        const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(
            recorder.calls[k] - triggered);
        EXPECT_GE(offset.count(), static_cast<long>(120 * k) - 5) << "call " << k;
        EXPECT_LT(offset.count(), static_cast<long>(120 * k) + 35) << "call " << k;
    }
}

TEST(PeriodicThreadTest, ThrowingCallbackKeepsTheSchedule) {
    CPeriodicThread thread;
    Recorder recorder;
    recorder.throwEachTime = true;
    recorder.wanted = 3;
    ASSERT_EQ(thread.Start(100.0, &recorder, &Recorder::Callback), S_OK);
    ASSERT_EQ(thread.Trigger(), S_OK);
    EXPECT_TRUE(recorder.enough.Wait(5000));
    EXPECT_EQ(thread.Stop(), S_OK);
}

TEST(PeriodicThreadTest, OutOfRangeRatesNeitherSpinNorStall) {
    for (double rate : {0.0, -1.0, 1e6}) {
        CPeriodicThread thread;
        Recorder recorder;
        ASSERT_EQ(thread.Start(rate, &recorder, &Recorder::Callback), S_OK);
        const auto triggered = Clock::now();
        ASSERT_EQ(thread.Trigger(), S_OK);
        // Long enough for a spinning worker to show, yet far short of the 1000 ms period that
        // rates 0 and -1 get, so those two see the triggered call alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        thread.Stop();
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - triggered).count();
        // At most one call per millisecond for the fast rate, one for the slow ones.
        EXPECT_GE(recorder.Count(), 1u) << "rate " << rate;
        // Grid points 0 to n make n + 1 calls; one more allows for the fraction that elapsedMs
        // cuts off.
        EXPECT_LE(recorder.Count(), static_cast<std::size_t>(elapsedMs) + 2) << "rate " << rate;
        if (rate <= 0.0) {
            EXPECT_EQ(recorder.Count(), 1u) << "rate " << rate;
        }
    }
}

TEST(PeriodicThreadTest, SecondTriggerGivesOneCallAndNoSpin) {
    CPeriodicThread thread;
    Recorder recorder;
    recorder.wanted = 1;
    ASSERT_EQ(thread.Start(1.0, &recorder, &Recorder::Callback), S_OK);  // 1000 ms
    ASSERT_EQ(thread.Trigger(), S_OK);
    // Waiting here keeps the two triggers apart, so that each has to bring a call of its own.
    ASSERT_TRUE(recorder.enough.Wait(2000));
    ASSERT_EQ(thread.Trigger(), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    thread.Stop();
    EXPECT_EQ(recorder.Count(), 2u);
}

TEST(PeriodicThreadTest, StartAgainReplacesTheWorker) {
    CPeriodicThread thread;
    Recorder first;
    Recorder second;
    second.wanted = 2;
    ASSERT_EQ(thread.Start(100.0, &first, &Recorder::Callback), S_OK);
    ASSERT_EQ(thread.Trigger(), S_OK);
    ASSERT_EQ(thread.Start(100.0, &second, &Recorder::Callback), S_OK);
    // Read after the second Start has returned: a later call to first would mean that the old
    // worker still runs.
    const std::size_t firstCalls = first.Count();
    ASSERT_EQ(thread.Trigger(), S_OK);
    EXPECT_TRUE(second.enough.Wait(5000));
    thread.Stop();
    EXPECT_EQ(first.Count(), firstCalls) << "the old worker ended at the new start";
}

// Regression: Start after a Stop that gave up reset the stop event before it
// joined the worker that outlived the Stop. That worker then ran on, calling
// the new callback, and Start never returned.
TEST(PeriodicThreadTest, StartAfterAStopThatGaveUpWaitsForTheOldWorkerAlone) {
    CPeriodicThread thread;
    thread.SetStopWaitMs(50);
    Recorder stuck;
    stuck.busy = std::chrono::milliseconds(400);  // longer than the stop's wait
    stuck.wanted = 1;
    ASSERT_EQ(thread.Start(100.0, &stuck, &Recorder::Callback), S_OK);
    ASSERT_EQ(thread.Trigger(), S_OK);
    // The event is set before the callback sleeps, so Stop finds the worker with most of its 400
    // ms to go and gives up after 50.
    ASSERT_TRUE(stuck.enough.Wait(5000));
    const auto stopped = Clock::now();
    EXPECT_EQ(thread.Stop(), S_OK);
    EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(300)) << "Stop keeps its bound";

    Recorder fresh;
    fresh.wanted = 3;
    const auto started = Clock::now();
    ASSERT_EQ(thread.Start(100.0, &fresh, &Recorder::Callback), S_OK);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "Start returned";
    ASSERT_EQ(thread.Trigger(), S_OK);
    EXPECT_TRUE(fresh.enough.Wait(5000));
    thread.Stop();
    EXPECT_EQ(stuck.Count(), 1u) << "the old worker made no second call";
    EXPECT_LE(fresh.Count(), 6u) << "one worker calls the new callback";
}

// The wake hook ends a callback that blocks, so that a stop keeps its bound.
TEST(PeriodicThreadTest, StopWakesABlockedCallback) {
    CPeriodicThread thread;
    platform::ManualResetEvent entered{false};
    platform::ManualResetEvent wake{false};
    struct Blocker {
        platform::ManualResetEvent* entered;
        platform::ManualResetEvent* wake;
        static void Callback(void* user) {
            auto* self = static_cast<Blocker*>(user);
            self->entered->Set();
            // Far longer than the one second allowed for Stop below, so the wake hook has to end
            // this wait.
            self->wake->Wait(30000);
        }
    } blocker{&entered, &wake};
    thread.SetWakeHook([&wake] { wake.Set(); });
    ASSERT_EQ(thread.Start(10.0, &blocker, &Blocker::Callback), S_OK);
    ASSERT_EQ(thread.Trigger(), S_OK);
    // Without this wait Stop could come before the callback blocks, and the hook would go
    // untested.
    ASSERT_TRUE(entered.Wait(5000));
    const auto before = Clock::now();
    EXPECT_EQ(thread.Stop(), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(thread.IsRunning());
}

}  // namespace
