#pragma once

// Owner of an FFmpeg input and the one call that opens it.

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg/owners.h"

namespace ffmpeg {

// Open options as name and value, kept so that an input can be opened again
// with exactly the options of its first opening.
using OpenOptions = std::vector<std::pair<std::string, std::string>>;

// Opens url with the options and the interrupt callback; the FFmpeg result
// (0 or a negative AVERROR) goes to *result. Null on failure: FFmpeg frees a
// context it was given when the open fails, so nothing is left to close.
AvFormatContextPtr OpenInput(const char* url, const OpenOptions& options,
                             const AVIOInterruptCB& interrupt, int* result);

// The text of an FFmpeg error code.
std::string ErrorText(int code);

// The URL as it may appear in a trace: user information is left out.
std::string UrlWithoutCredentials(const std::string& url);

}  // namespace ffmpeg
