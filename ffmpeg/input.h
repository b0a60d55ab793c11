#pragma once

// Owner of an FFmpeg input and the one call that opens it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "ffmpeg/owners.h"

namespace ffmpeg {

// Open options as name and value, kept so that an input can be opened again
// with exactly the options of its first opening.
using OpenOptions = std::vector<std::pair<std::string, std::string>>;

// When the bytes of a stream were read: one entry per read, in stream order.
// A demuxer's packet gives the position of its first byte (AVPacket::pos), so
// the time its first datagram came can be found once its last one has
// completed it. Reading thread only.
class ReadTimes {
public:
    // Reads kept: at one datagram a read, seconds of a large stream.
    static constexpr std::size_t kCapacity = 16384;

    // A read of `size` bytes returned at `ticks`.
    void Note(std::int64_t size, std::int64_t ticks);
    // The time of the read that gave the byte at `position`; none for a
    // position not read yet or whose read is no longer kept.
    std::optional<std::int64_t> TimeOf(std::int64_t position) const;

private:
    std::deque<std::pair<std::int64_t, std::int64_t>> reads_;  // end position, ticks
    std::int64_t first_ = 0;                                  // start of the oldest kept read
    std::int64_t end_ = 0;                                    // bytes read so far
};

// Results of OpenInput besides FFmpeg's own; ErrorText words them.
inline constexpr int kErrorRedirectLoop = FFERRTAG('R', 'D', 'L', 'P');      // more than kMaxRedirects
inline constexpr int kErrorRedirectNotRtsp = FFERRTAG('R', 'D', 'N', 'R');   // a redirect to another kind of URL
inline constexpr int kErrorReplyTooLarge = FFERRTAG('R', 'P', 'L', 'G');     // an RTSP reply above its bounds
inline constexpr int kErrorUnguarded = FFERRTAG('R', 'N', 'G', 'D');         // FFmpeg's lines miss the log route

// Opens url with the options and the interrupt callback; the result (0,
// FFmpeg's negative AVERROR or one of the codes above) goes to *result. Null
// on failure: FFmpeg frees a context it was given when the open fails, so
// nothing is left to close. With a clock, a byte stream (udp://, tcp://) is
// opened on reads of our own that note when each read returned
// (ReadTimesOf); files open as without it. An RTSP address opens guarded
// (ffmpeg/rtsp_input.h): redirects are followed here, credentials go to their
// own address only, replies are bounded. That needs FFmpeg's lines to pass the
// log route (RouteLog, ffmpeg/log_route.h); without it the opening is refused.
AvFormatContextPtr OpenInput(const char* url, const OpenOptions& options,
                             const AVIOInterruptCB& interrupt, int* result,
                             std::int64_t (*clock)() = nullptr);

// The read times of an input OpenInput opened on reads of our own, else null.
const ReadTimes* ReadTimesOf(const AVFormatContext* input);

// The text of an FFmpeg error code.
std::string ErrorText(int code);

// The URL as it may appear in a trace: user information is left out.
std::string UrlWithoutCredentials(const std::string& url);

}  // namespace ffmpeg
