#include "stamps/stamp_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace stamps {
namespace {

constexpr int64_t kFrameTicks = 40 * kTicksPerMs;  // 25 fps
constexpr int64_t kPtsPerFrame = 3600;             // 90 kHz
constexpr int64_t kWrap33 = int64_t{1} << 33;

// A camera at 25 fps whose frames cross a link; every time is known.
struct Stream {
  const char* name;
  int frames = 1500;                 // 60 s
  double clockPpm = 0.0;             // camera clock against the host clock
  int64_t jitterMaxTicks = 0;        // extra delay 0..max per frame, order kept
  int64_t firstPts = 0;
  int stepAt = -1;                   // from this frame on the stream time jumps ...
  int64_t stepPts = 0;               // ... by this much
  int64_t gapBeforeStepTicks = 0;    // the camera sends nothing for this long before the step
  int stallAt = -1;                  // the link holds frames from here ...
  int64_t stallTicks = 0;            // ... for this long, then lets them through at once ...
  int64_t burstSpacingTicks = kTicksPerMs;  // ... this far apart (a reader decoding each: more)
  int burstLateAt = -1;              // this frame of the burst is read this much later
  int64_t burstLateTicks = 0;        // (a reader busy with what it had buffered)
  int reopenAt = -1;                 // the reader opens the stream again before this frame
  int missingEvery = 0;              // every n-th frame has no stream time
  unsigned seed = 12345;             // of the jitter
  bool senderClock = false;          // the frame carries its capture time by the sender's clock
  int64_t senderAheadTicks = 0;      // ... which runs this far ahead of the host's
  // Expectations.
  uint64_t reanchors = 0;
  StampSource source = StampSource::StreamClock;
};

struct Frame {
  FrameTimes times;
  int64_t captureTicks = 0;
};


std::vector<Frame> Generate(const Stream& s) {
  std::vector<Frame> out;
  std::mt19937_64 random(s.seed);
  const int64_t t0 = 1000 * kTicksPerSecond;
  const int64_t baseDelay = 5 * kTicksPerMs;
  int64_t lastArrival = 0;
  for (int k = 0; k < s.frames; ++k) {
    Frame f;
    const int64_t gap = (s.stepAt >= 0 && k >= s.stepAt) ? s.gapBeforeStepTicks : 0;
    f.captureTicks = t0 + k * kFrameTicks + gap;
    int64_t pts = s.firstPts +
                  std::llround(static_cast<double>(k) * kPtsPerFrame * (1.0 + s.clockPpm * 1e-6));
    if (s.stepAt >= 0 && k >= s.stepAt) {
      pts += s.stepPts;
    }
    pts = ((pts % kWrap33) + kWrap33) % kWrap33;
    const int64_t jitter =
        s.jitterMaxTicks > 0 ? static_cast<int64_t>(random() % (s.jitterMaxTicks + 1)) : 0;
    int64_t arrival = f.captureTicks + baseDelay + jitter;
    const int64_t stallFrom = t0 + s.stallAt * kFrameTicks;
    if (s.stallAt >= 0 && f.captureTicks >= stallFrom && f.captureTicks < stallFrom + s.stallTicks) {
      arrival = std::max(stallFrom + s.stallTicks, lastArrival + s.burstSpacingTicks);  // the burst
      if (k == s.stallAt + s.burstLateAt) {
        arrival += s.burstLateTicks;
      }
    }
    arrival = std::max(arrival, lastArrival);
    lastArrival = arrival;
    f.times.arrivalTicks = arrival;
    if (s.missingEvery == 0 || k % s.missingEvery != s.missingEvery / 2) {
      f.times.streamTime = pts;
    }
    if (s.senderClock) {
      f.times.senderTicks = f.captureTicks + s.senderAheadTicks + static_cast<int64_t>(random() % 10);
    }
    out.push_back(f);
  }
  return out;
}

int64_t Percentile(std::vector<int64_t> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

class StampModelStreams : public ::testing::TestWithParam<Stream> {};

// Stamps lie within 1 ms of the true capture time plus one constant per stream,
// and never go backwards, once the model has settled.
TEST_P(StampModelStreams, StampsFollowCaptureTime) {
  const Stream& s = GetParam();
  const std::vector<Frame> frames = Generate(s);
  std::vector<std::string> traces;
  StampModel model(StampModelConfig{TimeBase{1, 90000}, 33},
                   [&](const std::string& line) { traces.push_back(line); });
  std::vector<int64_t> stamps;
  for (size_t k = 0; k < frames.size(); ++k) {
    if (static_cast<int>(k) == s.reopenAt) {
      model.Reopened();
    }
    stamps.push_back(model.Stamp(frames[k].times));
  }

  for (size_t k = 1; k < stamps.size(); ++k) {
    ASSERT_GT(stamps[k], stamps[k - 1]) << "frame " << k;
  }
  // Stamps held back to keep them increasing (squeezed) only where a step or
  // a reopening explains it.
  EXPECT_LE(model.Summary().heldBack, s.stepAt >= 0 || s.reopenAt >= 0 ? 2u : 0u);

  // Judged from 15 s on (the model settles within that under 40 ms of jitter), leaving out frames
  // without stream time and the first frame of a step: a step that only a late frame shows
  // re-anchors on the second, which is judged.
  const int judgeFrom = 375;
  auto judged = [&](int k) {
    if (k < judgeFrom || !frames[k].times.streamTime) {
      return false;
    }
    return !(s.stepAt >= 0 && k == s.stepAt);
  };
  std::vector<int64_t> offsets;
  for (int k = 0; k < s.frames; ++k) {
    if (judged(k)) {
      offsets.push_back(stamps[k] - frames[k].captureTicks);
    }
  }
  const int64_t c = Percentile(offsets, 0.5);
  std::vector<int64_t> errors;
  int64_t worst = 0;
  int worstFrame = -1;
  for (int k = 0; k < s.frames; ++k) {
    if (judged(k)) {
      const int64_t e = std::llabs(stamps[k] - frames[k].captureTicks - c);
      errors.push_back(e);
      if (e > worst) {
        worst = e;
        worstFrame = k;
      }
    }
  }
  EXPECT_LE(worst, kTicksPerMs) << "worst frame " << worstFrame << ", constant " << c;
  // The constant is the smallest transport delay (5 ms here), or nothing with
  // a sender clock on the host's clock.
  const int64_t expectedC = s.source == StampSource::SenderClock ? 0 : 5 * kTicksPerMs;
  EXPECT_NEAR(static_cast<double>(c), static_cast<double>(expectedC), kTicksPerMs);
  // Every stamp stays at or before its arrival, except by the sender clock.
  if (s.source == StampSource::StreamClock) {
    for (int k = 0; k < s.frames; ++k) {
      ASSERT_LE(stamps[k], frames[k].times.arrivalTicks) << "frame " << k;
    }
  }

  const StampModelSummary summary = model.Summary();
  EXPECT_EQ(summary.source, s.source);
  EXPECT_EQ(summary.reanchors, s.reanchors);
  EXPECT_EQ(summary.frames, static_cast<uint64_t>(s.frames));
  const uint64_t missing = s.missingEvery ? static_cast<uint64_t>(s.frames / s.missingEvery) : 0;
  EXPECT_EQ(summary.stampedOnArrival, missing);
  ASSERT_TRUE(summary.framesUntilSettled.has_value());
  EXPECT_LE(*summary.framesUntilSettled, 260u);
  if (s.source == StampSource::StreamClock && s.stepAt < 0) {
    EXPECT_NEAR(summary.rateErrorPpm, s.clockPpm, 30.0);
  }
  const size_t reanchorTraces = static_cast<size_t>(std::count_if(
      traces.begin(), traces.end(),
      [](const std::string& t) { return t.find("re-anchored") != std::string::npos; }));
  EXPECT_EQ(reanchorTraces, s.reanchors);
  RecordProperty("p99_us", std::to_string(Percentile(errors, 0.99) / 10));
}

const int64_t kMs = kTicksPerMs;

INSTANTIATE_TEST_SUITE_P(
    Synthetic, StampModelStreams,
    ::testing::Values(
        Stream{.name = "clean"},
        Stream{.name = "jitter_0_40ms", .jitterMaxTicks = 40 * kMs},
        Stream{.name = "clock_plus_200ppm", .clockPpm = 200, .jitterMaxTicks = 40 * kMs},
        Stream{.name = "clock_minus_300ppm", .clockPpm = -300, .jitterMaxTicks = 40 * kMs},
        Stream{.name = "wrap_33_bits", .jitterMaxTicks = 10 * kMs, .firstPts = kWrap33 - 30 * 90000},
        Stream{.name = "step_forward", .jitterMaxTicks = 1 * kMs, .stepAt = 900,
               .stepPts = 3600 * 90000, .reanchors = 1},
        Stream{.name = "step_back", .jitterMaxTicks = 1 * kMs, .stepAt = 900,
               .stepPts = -20 * 90000, .reanchors = 1},
        // The camera restarts: 2 s without frames, its stream time only 0.5 s on.
        Stream{.name = "restart_behind", .jitterMaxTicks = 1 * kMs, .stepAt = 900,
               .stepPts = 45000, .gapBeforeStepTicks = 2 * kTicksPerSecond, .reanchors = 1},
        Stream{.name = "stall_5s_burst", .jitterMaxTicks = 10 * kMs, .stallAt = 700,
               .stallTicks = 5 * kTicksPerSecond},
        // A reader that decodes each backlog frame before reading the next: the
        // burst catches up at 25 ms a frame, still faster than the camera's pace.
        Stream{.name = "stall_5s_slow_burst", .jitterMaxTicks = 10 * kMs, .stallAt = 700,
               .stallTicks = 5 * kTicksPerSecond, .burstSpacingTicks = 25 * kMs},
        // The reader gave the silent stream up and opened it again; the backlog
        // comes after the reopening and continues the stream time: the anchor holds.
        Stream{.name = "stall_5s_reopened", .jitterMaxTicks = 10 * kMs, .stallAt = 700,
               .stallTicks = 5 * kTicksPerSecond, .burstSpacingTicks = 25 * kMs, .reopenAt = 700},
        // The reopened reader hands on the backlog it read while it opened the
        // stream (at the burst's pace), then reads the rest late once.
        Stream{.name = "stall_5s_reopened_read_late_once", .jitterMaxTicks = 10 * kMs, .stallAt = 700,
               .stallTicks = 5 * kTicksPerSecond, .burstSpacingTicks = 10 * kMs, .burstLateAt = 20,
               .burstLateTicks = 130 * kMs, .reopenAt = 700},
        // The camera restarted, found again by a reopening: its stream time from 0.
        Stream{.name = "restart_reopened", .jitterMaxTicks = 1 * kMs, .stepAt = 900,
               .stepPts = -900 * kPtsPerFrame, .gapBeforeStepTicks = 1 * kTicksPerSecond,
               .reopenAt = 900, .reanchors = 1},
        Stream{.name = "missing_pts", .jitterMaxTicks = 10 * kMs, .missingEvery = 50},
        Stream{.name = "sender_clock", .jitterMaxTicks = 40 * kMs, .senderClock = true,
               .source = StampSource::SenderClock},
        Stream{.name = "sender_clock_ahead", .jitterMaxTicks = 40 * kMs, .senderClock = true,
               .senderAheadTicks = 50 * kMs},
        // Behind by 1.5 s: taken, it would move the stamps back by as much.
        Stream{.name = "sender_clock_behind", .jitterMaxTicks = 40 * kMs, .senderClock = true,
               .senderAheadTicks = -1500 * kMs}),
    [](const ::testing::TestParamInfo<Stream>& info) { return std::string(info.param.name); });

// Before the model settles, the first frame is stamped on arrival and later
// ones no later than their arrival.
TEST(StampModel, FirstFrameIsStampedOnArrival) {
  StampModel model(StampModelConfig{});
  EXPECT_EQ(model.Stamp(FrameTimes{.streamTime = 1000, .arrivalTicks = 5'000'000}), 5'000'000);
  EXPECT_FALSE(model.Settled());
  // 40 ms on in stream time, arrived 30 ms late: stamped 40 ms after the first.
  EXPECT_EQ(model.Stamp(FrameTimes{.streamTime = 1000 + 3600, .arrivalTicks = 5'700'000}),
            5'400'000);
}

// The first frame after a reopening: the anchor holds while the stream time
// carries on; any step back, a jump ahead of arrival, or a long absence
// re-anchors on that frame, which is then stamped on arrival (no jitter here).
struct Reopening {
  const char* name;
  int64_t streamTime;  // of the first frame after the reopening (the last before: 49 * 3600)
  int64_t awayTicks;   // host time from the last frame before to the first after
  bool reanchored;
};

class StampModelReopening : public ::testing::TestWithParam<Reopening> {};

TEST_P(StampModelReopening, KeepsTheAnchorOnlyWhileTheStreamTimeCarriesOn) {
  const Reopening& r = GetParam();
  std::vector<std::string> traces;
  StampModel model(StampModelConfig{}, [&](const std::string& t) { traces.push_back(t); });
  int64_t arrival = 10 * kTicksPerSecond;
  int64_t last = 0;
  for (int k = 0; k < 50; ++k, arrival += kFrameTicks) {
    last = model.Stamp(FrameTimes{.streamTime = 500000 + k * 3600, .arrivalTicks = arrival});
  }
  arrival += r.awayTicks - kFrameTicks;
  model.Reopened();
  const int64_t stamp = model.Stamp(FrameTimes{.streamTime = 500000 + r.streamTime, .arrivalTicks = arrival});
  EXPECT_GE(stamp, last);
  EXPECT_EQ(model.Summary().reanchors, r.reanchored ? 1u : 0u);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_NE(traces[0].find(r.reanchored ? "re-anchored" : "keep their anchor"), std::string::npos) << traces[0];
  if (r.reanchored) {
    EXPECT_EQ(stamp, arrival);
  } else {
    // By the stream time: 40 ms a frame after the last stamp, however late it came.
    EXPECT_EQ(stamp, last + (r.streamTime - 49 * 3600) * kTicksPerSecond / 90000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AfterAReopening, StampModelReopening,
    ::testing::Values(
        Reopening{"carries_on_in_time", 50 * 3600, kFrameTicks, false},
        // The backlog of a 5 s stall, its first frame 4 s late.
        Reopening{"backlog_after_a_stall", 51 * 3600, 5 * kTicksPerSecond, false},
        // 60 ms behind the last frame: within a stream that would pass for noise.
        Reopening{"slightly_back", 48 * 3600 + 1800, kFrameTicks, true},
        Reopening{"from_zero", -500000, 1 * kTicksPerSecond, true},
        Reopening{"ahead_of_arrival", 49 * 3600 + 90000, kFrameTicks, true},
        Reopening{"away_too_long", 49 * 3600 + 61 * 90000, 61 * kTicksPerSecond, true}),
    [](const ::testing::TestParamInfo<Reopening>& info) { return std::string(info.param.name); });

// Right after a camera restart the envelope rests on a few frames, which met
// more than the least delay (under 0-10 ms of jitter the least of 1 frame
// lies 5 ms above it on average, of 9 frames 1 ms): the stamps of the first
// second after the step stay within 1 ms of the constant of before on
// average over 40 streams (taking the anchor frame's delay for the typical
// one until the next half second gave 1.24 ms).
TEST(StampModel, FramesAfterARestartLandOnTheConstantOnAverage) {
  double sum = 0.0;
  int count = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const Stream s{.name = "restart_jittered", .jitterMaxTicks = 10 * kTicksPerMs, .stepAt = 900,
                   .stepPts = -900 * kPtsPerFrame, .gapBeforeStepTicks = 1 * kTicksPerSecond, .seed = seed};
    const std::vector<Frame> frames = Generate(s);
    StampModel model(StampModelConfig{});
    std::vector<int64_t> offsets;
    for (const Frame& f : frames) {
      offsets.push_back(model.Stamp(f.times) - f.captureTicks);
    }
    ASSERT_EQ(model.Summary().reanchors, 1u);
    const int64_t c = Percentile(std::vector<int64_t>(offsets.begin() + 500, offsets.begin() + 900), 0.5);
    for (int k = 900; k < 925; ++k, ++count) {
      sum += std::fabs(static_cast<double>(offsets[k] - c));
    }
  }
  EXPECT_LT(sum / count, 1.0 * kTicksPerMs) << "mean distance from the constant, ticks";
}

// A live encoder with B-frames sends a frame only after the later frame it is
// predicted from: in decode order, one packet per frame interval, the frame
// taken (bFrames) intervals before the packet is sent. The picture sink gets
// the frames back in display order, the motion sink in decode order; both
// tell the model the newest stream time that had come with each.
struct Reordered {
  const char* name;
  int rateHz;
  int bFrames;
  bool displayOrder;
  int64_t jitterMaxTicks = 0;
  // The sinks tell the model the stream's reordering depth when the stream
  // states it; without it the model learns it from the first B-frames.
  bool depthKnown = true;
  // The encoder stops at this packet for this long, then sends what it owes
  // at once (1 ms apart).
  int stallAtPacket = -1;
  int64_t stallTicks = 0;
};

class StampModelReordered : public ::testing::TestWithParam<Reordered> {};

TEST_P(StampModelReordered, FramesAreStampedByTheirOwnCaptureTime) {
  const Reordered& r = GetParam();
  const int64_t frameTicks = kTicksPerSecond / r.rateHz;
  const int64_t ptsPerFrame = 90000 / r.rateHz;
  const int64_t t0 = 1000 * kTicksPerSecond;
  const int64_t baseDelay = 5 * kTicksPerMs;
  const int frames = 40 * r.rateHz + 1;
  // Decode order: the key frame, then each anchor frame before its B-frames.
  std::vector<int> decode = {0};
  for (int anchor = r.bFrames + 1; anchor < frames; anchor += r.bFrames + 1) {
    decode.push_back(anchor);
    for (int b = anchor - r.bFrames; b < anchor; ++b) {
      decode.push_back(b);
    }
  }
  std::mt19937_64 random(7);
  struct Sent {
    int index;
    FrameTimes times;
  };
  std::vector<Sent> sent;
  int64_t newest = 0;
  int64_t lastArrival = 0;
  for (size_t k = 0; k < decode.size(); ++k) {
    const int i = decode[k];
    newest = std::max<int64_t>(newest, i * ptsPerFrame);
    const int64_t jitter =
        r.jitterMaxTicks > 0 ? static_cast<int64_t>(random() % (r.jitterMaxTicks + 1)) : 0;
    int64_t sendTicks = t0 + static_cast<int64_t>(k + r.bFrames) * frameTicks;
    const int64_t stallFrom = t0 + static_cast<int64_t>(r.stallAtPacket + r.bFrames) * frameTicks;
    if (r.stallAtPacket >= 0 && sendTicks >= stallFrom && sendTicks < stallFrom + r.stallTicks) {
      sendTicks = std::max(stallFrom + r.stallTicks, lastArrival + kTicksPerMs - baseDelay);
    }
    lastArrival = std::max(lastArrival, sendTicks + baseDelay + jitter);
    sent.push_back(Sent{i, FrameTimes{.streamTime = i * ptsPerFrame, .arrivalTicks = lastArrival,
                                      .newestStreamTime = newest}});
  }
  if (r.displayOrder) {
    std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.index < b.index; });
  }
  std::vector<std::string> traces;
  const int64_t depthTicks = r.depthKnown ? (r.bFrames + 1) * frameTicks : 0;
  StampModel model(StampModelConfig{TimeBase{1, 90000}, 33, depthTicks},
                   [&](const std::string& line) { traces.push_back(line); });
  std::vector<std::optional<int64_t>> offsets(frames);
  int64_t newestSeen = -1;
  int64_t lastStamp = 0;
  for (const Sent& f : sent) {
    const int64_t stamp = model.Stamp(f.times);
    if (newestSeen >= 0) {
      ASSERT_GT(stamp, lastStamp) << "frame " << f.index;
    }
    lastStamp = stamp;
    // In decode order only a frame later than all before it (a key or anchor
    // frame: what starts a group of pictures) has a stamp of its own.
    if (f.index > newestSeen) {
      offsets[static_cast<size_t>(f.index)] = stamp - (t0 + f.index * frameTicks);
      newestSeen = f.index;
    }
  }
  EXPECT_EQ(model.Summary().reanchors, 0u) << (traces.empty() ? "" : traces.front());
  // Until the first frame sent without delay has come, the envelope rests on
  // frames the encoder held; from then on (and from the third second), every
  // stamp lies within 1 ms of capture time plus the least delay.
  int judged = 0;
  for (int i = std::max(2 * r.rateHz, 2 * r.bFrames + 3); i < frames; ++i) {
    if (offsets[static_cast<size_t>(i)]) {
      EXPECT_NEAR(static_cast<double>(*offsets[static_cast<size_t>(i)]), static_cast<double>(baseDelay), kTicksPerMs) << "frame " << i;
      ++judged;
    }
  }
  EXPECT_GT(judged, frames / (r.displayOrder ? 2 : 2 * (r.bFrames + 1)));
}

INSTANTIATE_TEST_SUITE_P(
    BFrames, StampModelReordered,
    ::testing::Values(Reordered{"pictures_25fps_2b", 25, 2, true},
                      Reordered{"pictures_25fps_2b_jitter", 25, 2, true, 1 * kTicksPerMs},
                      Reordered{"pictures_10fps_3b", 10, 3, true},
                      Reordered{"pictures_1fps_2b", 1, 2, true},
                      Reordered{"pictures_60fps_7b", 60, 7, true},
                      Reordered{"groups_25fps_2b", 25, 2, false},
                      Reordered{"groups_10fps_3b", 10, 3, false},
                      Reordered{"groups_1fps_2b", 1, 2, false},
                      Reordered{"pictures_25fps_2b_depth_learned", 25, 2, true, 0, false},
                      Reordered{"groups_25fps_2b_depth_learned", 25, 2, false, 0, false},
                      // Regression: B-frames of one burst share their newest
                      // frame, and two of them taken for a run that did not
                      // catch up re-anchored the stamps three times.
                      Reordered{"pictures_25fps_2b_3s_stall_resent", 25, 2, true, 0, true, 300, 3 * kTicksPerSecond},
                      Reordered{"groups_25fps_2b_3s_stall_resent", 25, 2, false, 0, true, 300, 3 * kTicksPerSecond}),
    [](const ::testing::TestParamInfo<Reordered>& info) { return std::string(info.param.name); });

// Time bases other than 90 kHz, and a stream time that does not wrap.
TEST(StampModel, MillisecondTimeBase) {
  StampModel model(StampModelConfig{TimeBase{1, 1000}, 0});
  int64_t arrival = kTicksPerSecond;
  for (int k = 0; k < 200; ++k, arrival += kFrameTicks) {
    const int64_t extra = (k % 3) * kTicksPerMs;
    const int64_t stamp =
        model.Stamp(FrameTimes{.streamTime = int64_t{1} << 40 | (k * 40), .arrivalTicks = arrival + extra});
    if (k > 0) {
      EXPECT_EQ(stamp, arrival) << k;
    }
  }
}

}  // namespace
}  // namespace stamps
