#pragma once

// Holding FFmpeg's lines back on one thread: the log route asks HoldBack for
// every line; while a QuietLog lives on the calling thread the line is
// counted instead of traced (an opening of a camera known to be away, asked
// again and again). FFmpeg calls the log route on the thread of the call
// that complains, so each reader holds back only its own openings' lines.

namespace ffmpeg {

class QuietLog {
public:
    QuietLog();
    ~QuietLog();
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

    // True (and the line counted) when the calling thread is quiet.
    static bool HoldBack();
    // The lines this thread held back so far.
    static int HeldBack();
};

}  // namespace ffmpeg
