#pragma once

// The opening of an RTSP input, guarded against what a server may answer
// (OpenInput calls it for rtsp:// and rtsps:// addresses).
//
// FFmpeg's RTSP demuxer follows a redirect (3xx) by itself, to any address,
// with the credentials of the first URL, and as often as it is told. Here a
// watcher follows each opening through the lines the demuxer logs (every one
// reaches the log route, whatever its level): it sees the redirect before
// FFmpeg connects to the new address and ends that opening (FFmpeg opens the
// connection through the input's protocol whitelist, which the watcher
// empties, and looks at the interrupt callback before every write), so not a
// byte goes there. The opener follows the redirect itself, at most
// kMaxRedirects times per opening: with the credentials to the scheme, host
// and port they were given for, without them anywhere else.
//
// The same watcher bounds every reply of the server, during the opening and
// the reading: the header at kMaxReplyHeaderBytes (FFmpeg reads it a byte at a
// time), the content at kMaxReplyContentBytes (FFmpeg takes the length the
// header announces and reads it whole): a longer reply ends the input before
// its content is read.
//
// What happened is logged through the route as FFmpeg's own error lines are,
// with addresses never holding credentials.

#include <cstdint>

#include "ffmpeg/input.h"

namespace ffmpeg {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::int64_t kMaxReplyHeaderBytes = 64 * 1024;
inline constexpr std::int64_t kMaxReplyContentBytes = 4 * 1024 * 1024;

// True for an address OpenRtspInput opens.
bool IsRtspUrl(const char* url);

AvFormatContextPtr OpenRtspInput(const char* url, const OpenOptions& options, const AVIOInterruptCB& interrupt,
                                 int* result);

}  // namespace ffmpeg
