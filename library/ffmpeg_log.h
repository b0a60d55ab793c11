#pragma once

// FFmpeg's own error lines in the driver's trace.

namespace library {

// While on, FFmpeg's own error lines go to the driver's trace (at most a few
// a second, the rest counted) instead of the host process's standard error,
// and the RTSP inputs' guards see every line (ffmpeg/log_route.h): RTSP
// cameras open only while it is on.
void RouteFfmpegLog(bool on);

}  // namespace library
