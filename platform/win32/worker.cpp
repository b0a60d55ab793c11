#include "platform/win32/worker.h"

#include "platform/win32/types.h"

namespace platform {

// The state of one run. The body holds it as well, so a run that outlives
// its Stop keeps its own raised stop request whatever the owner does next.
struct Worker::Run {
    std::shared_ptr<ManualResetEvent> stop = std::make_shared<ManualResetEvent>(false);
    ManualResetEvent finished{false};
    WakeHook wake;
};

Worker::~Worker() {
    (void)Stop(INFINITE);
}

bool Worker::Start(Body body, WakeHook wake) {
    (void)Stop(INFINITE);
    auto run = std::make_shared<Run>();
    run->wake = std::move(wake);
    const bool started = thread_.Start([run, body = std::move(body)] {
        try {
            body(StopToken(run->stop));
        } catch (...) {
            // Nothing may leave a thread; the body reports its own faults.
        }
        run->finished.Set();
    });
    if (!started) return false;
    std::lock_guard lock(runLock_);
    run_ = std::move(run);
    return true;
}

std::shared_ptr<Worker::Run> Worker::CurrentRun() const {
    std::lock_guard lock(runLock_);
    return run_;
}

void Worker::RequestStop() {
    const std::shared_ptr<Run> run = CurrentRun();
    if (!run) return;
    run->stop->Set();
    if (run->wake) run->wake();
}

bool Worker::Stop(std::uint32_t timeoutMs) {
    const std::shared_ptr<Run> run = CurrentRun();
    if (!run) return true;
    RequestStop();
    if (!run->finished.Wait(timeoutMs)) return false;
    Join();
    return true;
}

void Worker::Join() {
    if (!CurrentRun()) return;
    // A body cannot join itself; the owner's next Start, Stop or Join does.
    if (thread_.IsCurrent()) return;
    thread_.Join();
    std::lock_guard lock(runLock_);
    run_.reset();
}

bool Worker::IsRunning() const {
    const std::shared_ptr<Run> run = CurrentRun();
    return run && !run->finished.IsSet();
}

}  // namespace platform
