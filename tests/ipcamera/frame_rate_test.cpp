// The frame-rate measurement with packets and clock given by hand: which
// intervals count, when the reading ends, and the arithmetic of the result.

#include "ipcamera/frame_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using ipcamera::FrameRateMeasurement;
using ipcamera::FrameRead;

constexpr std::int64_t kFrequency = 10000000;  // 100 ns ticks

// Reads from a script: each step is what the read gives and how far the
// clock moves during it. After the script every read fails at once.
class ScriptedFrames final : public ipcamera::FrameRateSource {
public:
    struct Step {
        FrameRead read;
        std::int64_t ticks;
    };
    explicit ScriptedFrames(std::vector<Step> steps) : steps_(std::move(steps)) {}
    FrameRead Read() override {
        ++reads;
        if (next_ == steps_.size()) return FrameRead::kFailed;
        const Step& step = steps_[next_++];
        now_ += step.ticks;
        return step.read;
    }
    std::int64_t Now() override { return now_; }
    void StartedUntil(std::int64_t deadline) override { this->deadline = deadline; }

    int reads = 0;
    std::int64_t deadline = 0;

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::int64_t now_ = 1000;
};

std::vector<ScriptedFrames::Step> Video(int count, std::int64_t ticks) {
    return std::vector<ScriptedFrames::Step>(static_cast<std::size_t>(count), {FrameRead::kVideo, ticks});
}

std::vector<ScriptedFrames::Step> operator+(std::vector<ScriptedFrames::Step> a,
                                            const std::vector<ScriptedFrames::Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FrameRateTest, IntervalsAndArithmetic) {
    struct Case {
        std::string what;
        std::vector<ScriptedFrames::Step> steps;
        bool determined;
        std::int32_t frames, failed, tooShort, tooLong;
        double fpsAll, fps2, rate;
    };
    // 20 intervals alternating 300000 and 500000 ticks: 400000 on average.
    std::vector<ScriptedFrames::Step> alternating;
    for (int i = 0; i < 10; ++i) alternating = alternating + Video(1, 300000) + Video(1, 500000);
    const std::vector<Case> cases = {
        {"steady 25 Hz", Video(21, 400000), true, 21, 0, 0, 0, 25.0, 25.0, 25.0},
        // The first interval (start to first frame) counts for fpsAll only.
        {"slow first frame", Video(1, 1000000) + alternating, true, 21, 0, 0, 0, 21.0 / 0.9, 25.0, 25.0},
        {"29.97 Hz rounds to hundredths", Video(21, 333667), true, 21, 0, 0, 0, kFrequency / 333667.0,
         kFrequency / 333667.0, 29.97},
        {"23.976 Hz rounds up", Video(21, 417083), true, 21, 0, 0, 0, kFrequency / 417083.0,
         kFrequency / 417083.0, 23.98},
        // Under 1 ms and over 10 s are counted apart; the clock still moves on.
        {"too short and too long", Video(1, 400000) + Video(2, 9999) + Video(1, 100000001) + Video(20, 400000), true,
         21, 0, 2, 1, 21.0 / ((400000.0 + 2 * 9999 + 100000001 + 20 * 400000) / kFrequency), 25.0, 25.0},
        // Exactly 1 ms and exactly 10 s are accepted.
        {"bounds accepted", Video(1, 10000) + Video(1, 100000000) + Video(19, 10000), true, 21, 0, 0, 0,
         21.0 / ((10000.0 * 20 + 100000000) / kFrequency), 20.0 / ((100000000.0 + 19 * 10000) / kFrequency), 2.0},
        // Other streams' packets neither count nor move the previous frame.
        {"other streams ignored",
         Video(1, 400000) + std::vector<ScriptedFrames::Step>{{FrameRead::kOther, 200000}} + Video(1, 200000) +
             Video(19, 400000),
         true, 21, 0, 0, 0, 25.0, 25.0, 25.0},
        {"failures end it", Video(5, 400000) + std::vector<ScriptedFrames::Step>(3, {FrameRead::kFailed, 0}), false, 5,
         3, 0, 0, 0.0, 0.0, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedFrames frames(c.steps);
        const FrameRateMeasurement m = ipcamera::MeasureFrameRate(frames, kFrequency, 20000, 3);
        EXPECT_EQ(m.determined, c.determined);
        EXPECT_EQ(m.frames, c.frames);
        EXPECT_EQ(m.failed, c.failed);
        EXPECT_EQ(m.tooShort, c.tooShort);
        EXPECT_EQ(m.tooLong, c.tooLong);
        EXPECT_NEAR(m.fpsAll, c.fpsAll, 1e-9);
        EXPECT_NEAR(m.fps2, c.fps2, 1e-9);
        EXPECT_NEAR(m.fps1, m.fps2, 1e-9);
        EXPECT_DOUBLE_EQ(m.rate, c.rate);
    }
}

TEST(FrameRateTest, TheDeadlineEndsTheReading) {
    // 100 ms at 10 MHz: the deadline is 1000000 ticks after the start.
    ScriptedFrames frames(Video(21, 400000));
    const FrameRateMeasurement m = ipcamera::MeasureFrameRate(frames, kFrequency, 100, 3);
    EXPECT_EQ(frames.deadline, 1000 + 1000000);
    EXPECT_FALSE(m.determined);
    EXPECT_EQ(m.frames, 3) << "reads at 400000, 800000 and 1200000 ticks; the clock then lies past it";
    EXPECT_EQ(frames.reads, 3);
    EXPECT_DOUBLE_EQ(m.rate, -1.0);
}

}  // namespace
