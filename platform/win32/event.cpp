/*
 * Implements an event that stays set until it is reset, and a wait for either of two such events.
 * A plain Wait sleeps on the event's own condition variable. WaitAny puts a waiter on its stack,
 * registers it with both events and sleeps on the waiter's condition variable, which Set also
 * notifies. Locks are taken in the order event, then waiter.
 */
#include "platform/win32/event.h"

#include <algorithm>
#include <chrono>

#include "platform/win32/types.h"

namespace platform {

// A waiter of WaitAny registers with both events; Set() wakes it through its
// own mutex and condition variable, so no wake-up is lost between the check
// and the wait.
struct EventWaiter {
    std::mutex mutex;
    std::condition_variable cv;
};

ManualResetEvent::ManualResetEvent(bool signalled) : signalled_(signalled) {}

ManualResetEvent::~ManualResetEvent() = default;

void ManualResetEvent::Set() {
    std::lock_guard lock(mutex_);
    // Stored under the mutex, so that a thread in Wait cannot miss it between its check and its
    // sleep.
    signalled_.store(true, std::memory_order_release);
    cv_.notify_all();
    for (EventWaiter* waiter : waiters_) {
        // WaitAny checks the flags under this mutex: it either sees the new value or is already
        // asleep when the notification comes.
        std::lock_guard waiterLock(waiter->mutex);
        waiter->cv.notify_all();
    }
}

void ManualResetEvent::Reset() {
    std::lock_guard lock(mutex_);
    signalled_.store(false, std::memory_order_release);
}

bool ManualResetEvent::Wait(std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    auto signalled = [this] { return signalled_.load(std::memory_order_acquire); };
    if (timeoutMs == INFINITE) {
        cv_.wait(lock, signalled);
        return true;
    }
    // A timeout of 0 only polls, as the flag is checked before any sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return cv_.wait_until(lock, deadline, signalled);
}

void ManualResetEvent::AddWaiter(EventWaiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
}

void ManualResetEvent::RemoveWaiter(EventWaiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

Woken WaitAny(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t timeoutMs) {
    EventWaiter waiter;
    // Registered before the first check: an earlier Set is seen in the flag, a later one finds the
    // waiter.
    first.AddWaiter(&waiter);
    second.AddWaiter(&waiter);
    auto which = [&]() -> Woken {
        // Reads the flags without the event's mutex; taking it here, with the waiter's held, would
        // reverse the lock order and could deadlock with Set.
        if (first.IsSet()) return Woken::First;
        if (second.IsSet()) return Woken::Second;
        return Woken::Timeout;
    };
    Woken result;
    {
        std::unique_lock lock(waiter.mutex);
        auto any = [&] { return which() != Woken::Timeout; };
        if (timeoutMs == INFINITE) {
            waiter.cv.wait(lock, any);
        } else {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            waiter.cv.wait_until(lock, deadline, any);
        }
        result = which();
    }
    // Runs after the waiter's mutex is released, since a Set in progress may need it. Both
    // removals must finish before waiter goes out of scope, or an event would keep a dangling
    // pointer.
    first.RemoveWaiter(&waiter);
    second.RemoveWaiter(&waiter);
    return result;
}

}  // namespace platform
