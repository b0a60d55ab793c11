/*
 * Times the arrival of video packets and turns 21 accepted intervals into frame rates. One loop
 * reads from the source until the table is full or a limit is hit. The averages are computed only
 * from a full table; otherwise the caller gets the counters and a rate of -1.
 */
#include "ipcamera/frame_rate.h"

#include <algorithm>

namespace ipcamera {

FrameRateMeasurement MeasureFrameRate(FrameRateSource& source, std::int64_t frequency, std::uint32_t measureMs,
                                      std::int32_t failedReads) {
    constexpr std::int32_t kIntervals = FrameRateMeasurement::kIntervals;
    const double perMs = static_cast<double>(frequency) / 1000.0;
    // Dividing by 0.1 gives ten seconds in ticks: at 10,000,000 ticks per second the accepted
    // range is 10,000 to 100,000,000.
    const double perTenth = static_cast<double>(frequency) / 0.1;
    const auto shortest = static_cast<std::int64_t>(std::min(perMs, perTenth));
    const auto longest = static_cast<std::int64_t>(std::max(perMs, perTenth));

    FrameRateMeasurement m;
    std::int64_t table[kIntervals] = {};
    const std::int64_t start = source.Now();
    std::int64_t previous = start;
    std::int32_t needed = kIntervals;
    // A stream that stops delivering must not hold the initialisation: the
    // measurement ends after its time or after too many failed reads.
    const std::int64_t deadline =
        start + static_cast<std::int64_t>(measureMs) * std::max<std::int64_t>(frequency / 1000, 1);
    source.StartedUntil(deadline);
    while (needed > 0 && m.failed < failedReads && source.Now() <= deadline && !source.Cancelled()) {
        const FrameRead read = source.Read();
        if (read == FrameRead::kFailed) {
            ++m.failed;
        } else if (read == FrameRead::kVideo) {
            const std::int64_t now = source.Now();
            const std::int64_t d = now - previous;
            if (d < shortest) {
                ++m.tooShort;
            } else if (d > longest) {
                ++m.tooLong;
            } else {
                table[kIntervals - needed] = d;
                --needed;
            }
            // Moves on after a rejected interval too, so the next one is again measured from the
            // packet just before it.
            previous = now;
        }
    }
    m.frames = kIntervals - needed;
    if (needed > 0) return m;

    m.determined = true;
    const double ticksPerSecond = static_cast<double>(frequency);
    // Spans rejected intervals as well, so pauses pull this rate down while fps1 and fps2 leave
    // them out.
    m.fpsAll = 1.0 / ((static_cast<double>(previous - start) / ticksPerSecond) / m.frames);
    double sumUp = 0.0;
    for (int i = 1; i < kIntervals; ++i) sumUp += static_cast<double>(table[i]);
    double sumDown = 0.0;
    for (int i = kIntervals - 1; i >= 1; --i) sumDown += static_cast<double>(table[i]);
    m.fps1 = 1.0 / ((sumUp / ticksPerSecond) / 20.0);
    m.fps2 = 1.0 / ((sumDown / ticksPerSecond) / 20.0);
    // Adding 0.5 before the cut rounds to the nearest hundredth: 24.987 becomes 2499, then 24.99.
    m.rate = static_cast<double>(static_cast<std::int64_t>(m.fps2 * 100.0 + 0.5)) * 0.01;
    return m;
}

}  // namespace ipcamera
