#pragma once

// The frame rate of a stream, measured from the arrival of its video
// packets: up to 21 intervals between packets read one after the other,
// each between 1 ms and 10 s (shorter and longer ones are counted apart);
// the first interval (from the start of the measurement to the first
// accepted packet) stays out of the averages. The reading ends when the 21
// intervals are there, after too many failed reads, at the deadline, or
// when it is cancelled.
//
// The packets and the clock come through FrameRateSource, so that the
// arithmetic can be checked with a clock moved by hand.

#include <cstdint>

namespace ipcamera {

enum class FrameRead {
    kVideo,   // a packet of the video stream
    kOther,   // a packet of another stream: ignored
    kFailed,  // the read failed
};

class FrameRateSource {
public:
    virtual ~FrameRateSource() = default;
    virtual FrameRead Read() = 0;
    virtual std::int64_t Now() = 0;  // host clock ticks
    // The measurement's deadline, once, before the first read: a read
    // blocked beyond it may be ended.
    virtual void StartedUntil(std::int64_t /*deadline*/) {}
    virtual bool Cancelled() { return false; }
};

struct FrameRateMeasurement {
    static constexpr std::int32_t kIntervals = 21;

    bool determined = false;    // all intervals were there
    std::int32_t frames = 0;    // intervals accepted
    std::int32_t failed = 0;    // failed reads
    std::int32_t tooShort = 0;  // intervals under 1 ms
    std::int32_t tooLong = 0;   // intervals over 10 s
    double fpsAll = 0.0;        // accepted frames over the whole time
    double fps1 = 0.0;          // the last 20 intervals, summed upwards
    double fps2 = 0.0;          // the same, summed downwards
    double rate = -1.0;         // fps2 rounded to hundredths; -1 when not determined
};

// Measures with a clock of frequency ticks per second, for at most
// measureMs milliseconds and fewer than failedReads failed reads.
FrameRateMeasurement MeasureFrameRate(FrameRateSource& source, std::int64_t frequency, std::uint32_t measureMs,
                                      std::int32_t failedReads);

}  // namespace ipcamera
