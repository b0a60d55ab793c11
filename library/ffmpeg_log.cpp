#include "library/ffmpeg_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "driver/driver_state.h"
#include "ffmpeg/log_route.h"
#include "ffmpeg/quiet_log.h"
#include "quorapi/quorapi.h"

namespace library {

namespace {

constexpr int kLogLinesPerSecond = 10;
std::atomic<std::int64_t> logSecond{0};
std::atomic<int> logLinesThisSecond{0};
std::atomic<int> logLinesHeldBack{0};

void TraceFfmpegLine(void* avClass, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    // FFmpeg calls this on the thread of the call that complains.
    if (ffmpeg::QuietLog::HoldBack()) return;
    // A damaged stream makes FFmpeg complain about every packet: the trace
    // gets a few lines a second and the count of the others.
    const std::int64_t second = driver::TimeStampNow() / CQuorNode::GetTimeStampFrequency();
    if (logSecond.exchange(second) != second) {
        logLinesThisSecond.store(0);
        if (const int held = logLinesHeldBack.exchange(0); held > 0) {
            driver::TraceWarning(driver::FormatLine("FFmpeg: %d more lines held back", held));
        }
    }
    if (logLinesThisSecond.fetch_add(1) >= kLogLinesPerSecond) {
        logLinesHeldBack.fetch_add(1);
        return;
    }
    char line[512];
    int printPrefix = 1;
    av_log_format_line2(avClass, level, format, args, line, sizeof line, &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    driver::TraceWarning("FFmpeg: " + text);
}

}  // namespace

void RouteFfmpegLog(bool on) {
    // The route's watchers see every line first (the RTSP inputs' guards);
    // what they leave comes here.
    if (on) {
        ffmpeg::RouteLog(&TraceFfmpegLine);
    } else {
        ffmpeg::UnrouteLog();
    }
}

}  // namespace library
