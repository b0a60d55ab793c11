#pragma once

// The one receiver of FFmpeg's log lines in this process. Every line, of
// every level, first passes the watchers (an RTSP input follows its own
// replies through the lines its demuxer logs, see rtsp_input.cpp), then goes
// to the sink the driver set: its trace, or FFmpeg's own printer.

#include <cstdarg>

namespace ffmpeg {

// A receiver of FFmpeg's lines as av_log_set_callback takes one.
using LogSink = void (*)(void* object, int level, const char* format, va_list args);

// Sends FFmpeg's lines through the route, then to `sink` (FFmpeg's own
// printer when null). Any thread; the route stays until UnrouteLog.
void RouteLog(LogSink sink);
// Gives FFmpeg's lines back to its own printer (before the code of the route
// may go away).
void UnrouteLog();
// True when a line logged now on the calling thread passes the route.
bool LogRouted();

// Sees FFmpeg's lines while it is registered. Called on the thread that logs,
// under the route's lock: it must neither log nor take a lock of its own that
// is held while logging.
class LogWatcher {
public:
    // One line; true keeps it from the sink (the watcher has dealt with it).
    virtual bool Saw(void* object, int level, const char* format, va_list args) = 0;

protected:
    ~LogWatcher() = default;
};

// Registers a watcher for the life of the object; any thread.
class ScopedLogWatch {
public:
    explicit ScopedLogWatch(LogWatcher& watcher);
    ~ScopedLogWatch();
    ScopedLogWatch(const ScopedLogWatch&) = delete;
    ScopedLogWatch& operator=(const ScopedLogWatch&) = delete;

private:
    LogWatcher& watcher_;
};

}  // namespace ffmpeg
