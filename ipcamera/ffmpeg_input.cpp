/*
 * Opens a stream through libavformat, returns it in an owning pointer, and offers helpers that
 * turn error codes into text and cut the user part out of a URL. It also feeds FFmpeg's log into
 * the driver's trace: once RouteFfmpegLog switches it on, error lines pass a callback that lets a
 * limited number through per second. The callback's counters are atomics because FFmpeg may log
 * from several threads at once.
 */
#include "ipcamera/ffmpeg_input.h"

#include <atomic>
#include <cstdarg>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "driver/driver_state.h"
#include "quorapi/quorapi.h"

namespace ipcamera {

AvFormatContextPtr OpenInput(const char* url, const OpenOptions& options,
                             const AVIOInterruptCB& interrupt, int* result) {
    AVDictionary* dictionary = nullptr;
    for (const auto& [name, value] : options) av_dict_set(&dictionary, name.c_str(), value.c_str(), 0);
    AVFormatContext* context = avformat_alloc_context();
    // Stands as the result when the context cannot be allocated.
    int code = AVERROR(ENOMEM);
    if (context != nullptr) {
        // Set before the open, so that a blocked open can be ended too.
        context->interrupt_callback = interrupt;
        code = avformat_open_input(&context, url, nullptr, &dictionary);
    }
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&dictionary);
    if (result != nullptr) *result = code;
    // On failure avformat_open_input has freed the context and nulled it.
    if (code != 0) return nullptr;
    return AvFormatContextPtr(context);
}

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string UrlWithoutCredentials(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t authority = scheme + 3;
    const std::size_t end = url.find('/', authority);
    // The last @ ahead of the path counts, so a password with an @ in it goes whole, while an @ in
    // the path stays.
    const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

namespace {

constexpr int kLogLinesPerSecond = 10;
std::atomic<std::int64_t> logSecond{0};
std::atomic<int> logLinesThisSecond{0};
std::atomic<int> logLinesHeldBack{0};

void TraceFfmpegLine(void* avClass, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    // A damaged stream makes FFmpeg complain about every packet: the trace
    // gets a few lines a second and the count of the others.
    const std::int64_t second = driver::TimeStampNow() / CQuorNode::GetTimeStampFrequency();
    // The call that swaps in a new second resets the count and reports. After 25 errors in one
    // second, 10 are traced and 15 are reported with the first error of a later second.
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

void RouteFfmpegLog(bool on) { av_log_set_callback(on ? &TraceFfmpegLine : &av_log_default_callback); }

}  // namespace ipcamera
