#include "ffmpeg/log_route.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace ffmpeg {

namespace {

// The line LogRouted logs: it goes no further than the route (and FFmpeg's
// own printer drops a trace line).
constexpr const char kProbe[] = "log route probe\n";

std::atomic<LogSink> sink{nullptr};
std::mutex watchersMutex;
std::vector<LogWatcher*> watchers;  // guarded by watchersMutex
std::atomic<int> watcherCount{0};
thread_local bool probeSeen = false;

void Route(void* object, int level, const char* format, va_list args) {
    if (format == kProbe) {
        probeSeen = true;
        return;
    }
    if (watcherCount.load(std::memory_order_acquire) > 0) {
        // Every watcher sees every line: an object's address may be taken
        // again by a newer one while the watcher of the older is going.
        bool dealtWith = false;
        std::lock_guard lock(watchersMutex);
        for (LogWatcher* watcher : watchers) {
            va_list copy;
            va_copy(copy, args);
            dealtWith = watcher->Saw(object, level, format, copy) || dealtWith;
            va_end(copy);
        }
        if (dealtWith) return;
    }
    const LogSink to = sink.load();
    (to != nullptr ? to : &av_log_default_callback)(object, level, format, args);
}

}  // namespace

void RouteLog(LogSink to) {
    sink.store(to);
    av_log_set_callback(&Route);
}

void UnrouteLog() {
    av_log_set_callback(&av_log_default_callback);
    sink.store(nullptr);
}

bool LogRouted() {
    probeSeen = false;
    av_log(nullptr, AV_LOG_TRACE, kProbe);
    return probeSeen;
}

ScopedLogWatch::ScopedLogWatch(LogWatcher& watcher) : watcher_(watcher) {
    std::lock_guard lock(watchersMutex);
    watchers.push_back(&watcher_);
    watcherCount.store(static_cast<int>(watchers.size()), std::memory_order_release);
}

ScopedLogWatch::~ScopedLogWatch() {
    std::lock_guard lock(watchersMutex);
    watchers.erase(std::find(watchers.begin(), watchers.end(), &watcher_));
    watcherCount.store(static_cast<int>(watchers.size()), std::memory_order_release);
}

}  // namespace ffmpeg
