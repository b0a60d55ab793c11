#include "ffmpeg/input.h"

#include <cerrno>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace ffmpeg {

AvFormatContextPtr OpenInput(const char* url, const OpenOptions& options,
                             const AVIOInterruptCB& interrupt, int* result) {
    AVDictionary* dictionary = nullptr;
    for (const auto& [name, value] : options) av_dict_set(&dictionary, name.c_str(), value.c_str(), 0);
    AVFormatContext* context = avformat_alloc_context();
    int code = AVERROR(ENOMEM);
    if (context != nullptr) {
        // Set before the open, so that a blocked open can be ended too.
        context->interrupt_callback = interrupt;
        code = avformat_open_input(&context, url, nullptr, &dictionary);
    }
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
    const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

}  // namespace ffmpeg
