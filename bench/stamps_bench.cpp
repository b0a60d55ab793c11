// The stamp model on synthetic 25 fps streams whose capture times are known:
// how far each picture's stamp lies from its capture time plus the stream's
// constant, with arrival stamps ("timeStamps" 0) and capture-time stamps (1),
// per scenario; frames until the error stays within 1 ms, the time a step
// takes to re-anchor, and the model's cost per frame.
//
// The streams are made here, not sent: what this measures is the arithmetic,
// under delays drawn as a loaded loopback link draws them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stamps/stamp_model.h"

namespace {

using stamps::kTicksPerMs;
constexpr int64_t kFrameTicks = 40 * kTicksPerMs;

struct Scenario {
    const char* name;
    double clockPpm = 0.0;
    int64_t jitterMaxTicks = 0;
    int restartAt = -1;          // the camera restarts: 1 s without frames, new stream time
    int stallAt = -1;            // the link holds frames 5 s, then lets them through at once
    bool senderClock = false;    // the frames carry the sender's clock (RTSP)
};

struct Frame {
    stamps::FrameTimes times;
    int64_t capture = 0;
};

std::vector<Frame> Generate(const Scenario& s, int frames) {
    std::mt19937_64 random(2024);
    std::vector<Frame> out;
    const int64_t t0 = 100 * stamps::kTicksPerSecond;
    // Scheduling noise of a loaded machine even on a clean link: 0-2 ms.
    const int64_t noise = 2 * kTicksPerMs;
    int64_t last = 0;
    int64_t ptsBase = 123456;
    for (int k = 0; k < frames; ++k) {
        Frame f;
        const bool restarted = s.restartAt >= 0 && k >= s.restartAt;
        f.capture = t0 + k * kFrameTicks + (restarted ? stamps::kTicksPerSecond : 0);
        if (s.restartAt == k) ptsBase = 777777;  // a new stream time
        const int64_t kk = restarted ? k - s.restartAt : k;
        const int64_t pts = ptsBase + std::llround(kk * 3600.0 * (1.0 + s.clockPpm * 1e-6));
        int64_t arrival = f.capture + 3 * kTicksPerMs +
                          static_cast<int64_t>(random() % (noise + s.jitterMaxTicks + 1));
        const int64_t stallFrom = t0 + s.stallAt * kFrameTicks;
        if (s.stallAt >= 0 && f.capture >= stallFrom && f.capture < stallFrom + 5 * stamps::kTicksPerSecond) {
            arrival = std::max(stallFrom + 5 * stamps::kTicksPerSecond, last + kTicksPerMs / 2);
        }
        arrival = std::max(arrival, last);
        last = arrival;
        f.times.arrivalTicks = arrival;
        f.times.streamTime = pts % (int64_t{1} << 33);
        if (s.senderClock) {
            // A sender clock 200 ppm fast against the host's, set right at the start.
            f.times.senderTicks = t0 + static_cast<int64_t>((f.capture - t0) * (1.0 + 200e-6));
        }
        out.push_back(f);
    }
    return out;
}

struct Result {
    double p50Ms, p99Ms, maxMs, constantMs;
    int settledFrame;
    std::optional<double> reanchorMs;
    double nsPerFrame;
};

Result Measure(const Scenario& s, bool captureMode) {
    const int frames = 1500;  // 60 s
    const auto stream = Generate(s, frames);
    stamps::StampModel model(stamps::StampModelConfig{stamps::TimeBase{1, 90000}, 33});
    std::vector<int64_t> stampsOut;
    const auto start = std::chrono::steady_clock::now();
    for (const Frame& f : stream) {
        stampsOut.push_back(captureMode ? model.Stamp(f.times) : f.times.arrivalTicks);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // The constant: the median offset over the last half of the stream.
    std::vector<int64_t> offsets;
    for (int k = frames / 2; k < frames; ++k) offsets.push_back(stampsOut[k] - stream[k].capture);
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    const int64_t c = offsets[offsets.size() / 2];
    std::vector<double> errors(frames);
    for (int k = 0; k < frames; ++k) errors[k] = std::fabs(double(stampsOut[k] - stream[k].capture - c)) / kTicksPerMs;
    // Settled: from this frame on, no error above 1 ms, disturbances aside.
    auto disturbed = [&](int k) {
        return (s.restartAt >= 0 && k >= s.restartAt && k < s.restartAt + 50) ||
               (s.stallAt >= 0 && k >= s.stallAt && k < s.stallAt + 200);
    };
    int settled = frames;
    for (int k = frames - 1; k >= 0; --k) {
        if (errors[k] > 1.0 && !disturbed(k)) break;
        settled = k;
    }
    // Judged from 20 s on (the model settled).
    std::vector<double> judged(errors.begin() + 500, errors.end());
    std::sort(judged.begin(), judged.end());
    Result r{judged[judged.size() / 2], judged[judged.size() * 99 / 100], judged.back(), c / double(kTicksPerMs),
             settled, std::nullopt, ns / frames};
    if (s.restartAt >= 0) {
        // Re-anchored: the first frame after the restart from which the error stays within 1 ms for 25 frames.
        for (int k = s.restartAt; k + 25 < frames; ++k) {
            bool ok = true;
            for (int j = k; j < k + 25; ++j) ok = ok && errors[j] <= 1.0;
            if (ok) {
                r.reanchorMs = (stream[k].capture - stream[s.restartAt].capture) / double(kTicksPerMs);
                break;
            }
        }
    }
    return r;
}

}  // namespace

int main() {
    const Scenario scenarios[] = {
        {.name = "clean"},
        {.name = "jitter 0-40 ms", .jitterMaxTicks = 40 * kTicksPerMs},
        {.name = "camera clock +200 ppm", .clockPpm = 200, .jitterMaxTicks = 40 * kTicksPerMs},
        {.name = "sender clock 200 ppm fast", .jitterMaxTicks = 40 * kTicksPerMs, .senderClock = true},
        {.name = "camera restart", .jitterMaxTicks = 10 * kTicksPerMs, .restartAt = 900},
        {.name = "5 s stall", .jitterMaxTicks = 10 * kTicksPerMs, .stallAt = 900},
    };
    std::printf("|stamp - capture - c| over 40 s after the first 20 s of a 60 s, 25 fps stream\n");
    std::printf("%-26s %-5s %8s %8s %9s %8s %9s %10s %9s\n", "scenario", "mode", "p50 ms", "p99 ms",
                "max ms", "c ms", "settled", "re-anchor", "ns/frame");
    for (const Scenario& s : scenarios) {
        for (int mode = 0; mode <= 1; ++mode) {
            const Result r = Measure(s, mode == 1);
            char reanchor[32] = "-";
            if (r.reanchorMs) std::snprintf(reanchor, sizeof reanchor, "%.0f ms", *r.reanchorMs);
            std::printf("%-26s %-5d %8.3f %8.3f %9.3f %8.2f %9d %10s %9.0f\n", s.name, mode, r.p50Ms, r.p99Ms,
                        r.maxMs, r.constantMs, r.settledFrame, reanchor, mode == 1 ? r.nsPerFrame : 0.0);
        }
    }
    return 0;
}
