#pragma once

// Manual-reset events and waiting on one of two of them.
//
// A ManualResetEvent stays signalled from Set() until Reset(); Set() releases
// every waiter. Waits take one deadline on the steady clock, so a spurious
// wake-up never stretches a wait. All operations may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

struct EventWaiter;
class ManualResetEvent;

// Which event ended a WaitAny; the first one wins when both are set.
enum class Woken { First, Second, Timeout };

// Waits until first or second is set, at most timeoutMs (INFINITE: no limit).
Woken WaitAny(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t timeoutMs);

class ManualResetEvent {
public:
    explicit ManualResetEvent(bool signalled = false);
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set();    // any thread
    void Reset();  // any thread
    [[nodiscard]] bool IsSet() const { return signalled_.load(std::memory_order_acquire); }

    // Waits until the event is set or timeoutMs has passed (INFINITE: no
    // limit). Returns whether the event was signalled.
    bool Wait(std::uint32_t timeoutMs);

private:
    friend Woken WaitAny(ManualResetEvent&, ManualResetEvent&, std::uint32_t);
    void AddWaiter(EventWaiter* waiter);
    void RemoveWaiter(EventWaiter* waiter);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> signalled_;
    std::vector<EventWaiter*> waiters_;  // guarded by mutex_
};

}  // namespace platform
