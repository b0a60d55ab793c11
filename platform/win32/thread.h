#pragma once

// A joinable worker thread. Whatever starts a Thread joins it before the
// objects the thread uses are freed; the destructor joins as a last resort.
// The body must not throw: Start wraps it so that an escaping exception ends
// the thread quietly instead of the process.

#include <cstdint>
#include <functional>
#include <thread>

namespace platform {

class Thread {
public:
    Thread() = default;
    ~Thread() { Join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body on a new thread; a thread still running from an earlier
    // Start is joined first. Returns false when no thread could be created.
    bool Start(std::function<void()> body);

    // Waits for the thread to end; does nothing when none was started or when
    // called from the thread itself (its owner joins it later).
    void Join();

    [[nodiscard]] bool Joinable() const { return thread_.joinable(); }
    [[nodiscard]] bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

private:
    std::thread thread_;
};

void SleepMs(std::uint32_t milliseconds);
void YieldProcessor();

}  // namespace platform
