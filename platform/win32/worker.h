#pragma once

// A stoppable worker thread: the one way the driver runs code on a thread of
// its own.
//
// Stopping has four steps, all in Stop(): (1) the stop request is raised and
// stays raised for that run; (2) the wake hook ends whatever the body blocks
// in (closing a socket, an FFmpeg interrupt flag, an event); (3) Stop waits
// for the body to end, within a bound, and says whether it did; (4) the
// thread is joined once it has ended. A run that outlives the bound stays
// owned: the next Start or Join waits for it, so every thread is joined
// before the object that owns it is freed, and a late run never sees the
// stop request of a newer one (each run has its own).
//
// Owner's methods (Start, RequestStop, Stop, Join) are called from one thread
// at a time; never from the worker itself, except RequestStop and
// StopRequested. The body must not throw; whatever escapes is caught.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/win32/event.h"
#include "platform/win32/thread.h"

namespace platform {

// What a body sees of its own run.
class StopToken {
public:
    [[nodiscard]] bool StopRequested() const { return stop_->IsSet(); }
    // The run's stop event, for waits that the stop must end.
    ManualResetEvent& StopEvent() const { return *stop_; }

private:
    friend class Worker;
    explicit StopToken(std::shared_ptr<ManualResetEvent> stop) : stop_(std::move(stop)) {}
    std::shared_ptr<ManualResetEvent> stop_;
};

class Worker {
public:
    Worker() = default;
    ~Worker();  // Stop(), then Join(): never leaves a thread behind
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    using Body = std::function<void(const StopToken&)>;
    using WakeHook = std::function<void()>;

    // Starts body on a new thread. A run still going from an earlier Start is
    // stopped and joined first (that wait is not bounded: two runs never share
    // the owner). wake, when given, is called by RequestStop to end a blocking
    // call of the body. False when no thread could be made.
    bool Start(Body body, WakeHook wake = {});

    // Raises the stop request of the current run and calls the wake hook. Any thread.
    void RequestStop();

    // RequestStop, then waits at most timeoutMs (INFINITE: no bound) for the
    // body to end. True when no run is left; false when the body is still
    // running after the bound (it stays owned and is joined later).
    bool Stop(std::uint32_t timeoutMs);

    // Waits for the current run to end, without bound.
    void Join();

    // True from Start until the body has returned.
    [[nodiscard]] bool IsRunning() const;
    // True while the calling thread is this worker's thread.
    [[nodiscard]] bool IsCurrent() const { return thread_.IsCurrent(); }

private:
    struct Run;
    std::shared_ptr<Run> CurrentRun() const;

    mutable std::mutex runLock_;  // guards run_ against RequestStop from other threads
    std::shared_ptr<Run> run_;
    Thread thread_;
};

// Creates the most derived class of an object that owns threads. Its
// destructor runs first of all, so the object's threads stop while every part
// of it is still alive; each class of the tree adds its threads to
// StopThreads() and then calls its base's. A class may also have a
// StartThreads(), called once the whole object is built. Classes built this
// way keep their constructors protected, so that nothing else can make them.
template <class Base>
class Finished final : public Base {
public:
    template <class... Args>
    explicit Finished(Args&&... args) : Base(std::forward<Args>(args)...) {
        // Threads that call virtual operations start only now, when the
        // object is whole.
        if constexpr (requires { this->StartThreads(); }) this->StartThreads();
    }
    ~Finished() override { this->StopThreads(); }
};

}  // namespace platform
