#include "platform/win32/thread.h"

#include <chrono>
#include <system_error>

namespace platform {

bool Thread::Start(std::function<void()> body) {
    Join();
    try {
        thread_ = std::thread([body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // Nothing may leave a thread; the body reports its own faults.
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Thread::Join() {
    if (!thread_.joinable()) return;
    // A thread cannot join itself; its owner joins it from another thread.
    if (IsCurrent()) return;
    thread_.join();
}

void SleepMs(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void YieldProcessor() { std::this_thread::yield(); }

}  // namespace platform
