#include "ffmpeg/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "ffmpeg/rtsp_input.h"

namespace ffmpeg {

void ReadTimes::Note(std::int64_t size, std::int64_t ticks) {
    if (size <= 0) return;
    end_ += size;
    reads_.emplace_back(end_, ticks);
    if (reads_.size() > kCapacity) {
        first_ = reads_.front().first;
        reads_.pop_front();
    }
}

std::optional<std::int64_t> ReadTimes::TimeOf(std::int64_t position) const {
    if (position < first_ || position >= end_) return std::nullopt;
    // The first read that ends beyond the position gave it.
    const auto read = std::upper_bound(reads_.begin(), reads_.end(), position,
                                       [](std::int64_t p, const auto& r) { return p < r.first; });
    if (read == reads_.end()) return std::nullopt;
    return read->second;
}

namespace {

constexpr int kReadBufferBytes = 64 * 1024;

// The protocol's own reader inside a reader of ours that notes when each of
// its reads returned. A UDP read returns one datagram, a TCP read what has
// come; while the demuxer waits for data, a read returns when the data comes.
class TimedReads final : public InputExtras {
public:
    explicit TimedReads(std::int64_t (*clock)()) : clock_(clock) {}
    ~TimedReads() override {
        if (outer_ != nullptr) {
            // The demuxer's probing may have put a buffer of its own in place.
            av_freep(&outer_->buffer);
            avio_context_free(&outer_);
        }
        avio_closep(&inner_);
    }
    TimedReads(const TimedReads&) = delete;
    TimedReads& operator=(const TimedReads&) = delete;

    int Open(const char* url, AVDictionary** options, const AVIOInterruptCB& interrupt) {
        int code = avio_open2(&inner_, url, AVIO_FLAG_READ, &interrupt, options);
        if (code < 0) return code;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
        if (buffer == nullptr) return AVERROR(ENOMEM);
        outer_ = avio_alloc_context(buffer, kReadBufferBytes, 0, this, &TimedReads::Read, nullptr, nullptr);
        if (outer_ == nullptr) {
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
        return 0;
    }

    AVIOContext* Context() const { return outer_; }
    const ReadTimes& Times() const { return times_; }

private:
    static int Read(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<TimedReads*>(opaque);
        const int n = avio_read_partial(self->inner_, data, size);
        if (n > 0) self->times_.Note(n, self->clock_());
        return n == 0 ? AVERROR_EOF : n;
    }

    std::int64_t (*clock_)();
    AVIOContext* inner_ = nullptr;
    AVIOContext* outer_ = nullptr;
    ReadTimes times_;
};

bool IsByteStream(const char* url) {
    return std::strncmp(url, "udp://", 6) == 0 || std::strncmp(url, "tcp://", 6) == 0;
}

}  // namespace

AvFormatContextPtr OpenInput(const char* url, const OpenOptions& options,
                             const AVIOInterruptCB& interrupt, int* result,
                             std::int64_t (*clock)()) {
    if (IsRtspUrl(url)) return OpenRtspInput(url, options, interrupt, result);
    AVDictionary* dictionary = nullptr;
    for (const auto& [name, value] : options) av_dict_set(&dictionary, name.c_str(), value.c_str(), 0);
    AVFormatContext* context = avformat_alloc_context();
    int code = AVERROR(ENOMEM);
    std::unique_ptr<TimedReads> reads;
    if (context != nullptr) {
        // Set before the open, so that a blocked open can be ended too.
        context->interrupt_callback = interrupt;
        code = 0;
        if (clock != nullptr && IsByteStream(url)) {
            // The protocol takes its options (the rest go to the demuxer).
            reads = std::make_unique<TimedReads>(clock);
            code = reads->Open(url, &dictionary, interrupt);
            if (code == 0) {
                context->pb = reads->Context();
                context->flags |= AVFMT_FLAG_CUSTOM_IO;
                context->opaque = static_cast<InputExtras*>(reads.get());
            } else {
                avformat_free_context(context);
                context = nullptr;
            }
        }
        if (code == 0) code = avformat_open_input(&context, url, nullptr, &dictionary);
    }
    av_dict_free(&dictionary);
    if (result != nullptr) *result = code;
    // On failure avformat_open_input has freed the context and nulled it;
    // reads of our own are left to us.
    if (code != 0) return nullptr;
    (void)reads.release();  // the context's owner frees them after the demuxer
    return AvFormatContextPtr(context);
}

const ReadTimes* ReadTimesOf(const AVFormatContext* input) {
    if (input == nullptr || (input->flags & AVFMT_FLAG_CUSTOM_IO) == 0 || input->opaque == nullptr) {
        return nullptr;
    }
    const auto* reads = dynamic_cast<const TimedReads*>(static_cast<const InputExtras*>(input->opaque));
    return reads != nullptr ? &reads->Times() : nullptr;
}

std::string ErrorText(int code) {
    switch (code) {
    case kErrorRedirectLoop:
        return "Redirected more than " + std::to_string(kMaxRedirects) + " times: a redirect loop";
    case kErrorRedirectNotRtsp:
        return "Redirected to an address that is not RTSP";
    case kErrorReplyTooLarge:
        return "RTSP reply larger than allowed";
    case kErrorUnguarded:
        return "FFmpeg's log does not reach the driver: the RTSP opening cannot be guarded";
    default:
        break;
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string UrlWithoutCredentials(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t authority = scheme + 3;
    const std::size_t end = url.find('/', authority);
    const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

}  // namespace ffmpeg
