#include "stamps/stamp_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace stamps {

namespace {

constexpr size_t kRecentFrames = 101;
constexpr double kRateFollow = 0.05;  // share of a new rate taken per bin

std::string Ms(int64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ticks) / kTicksPerMs);
  return text;
}

int64_t Median(std::vector<int64_t> values) {
  if (values.empty()) {
    return 0;
  }
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void PushRing(std::vector<int64_t>& ring, size_t& next, int64_t value) {
  if (ring.size() < kRecentFrames) {
    ring.push_back(value);
  } else {
    ring[next] = value;
  }
  next = (next + 1) % kRecentFrames;
}

}  // namespace

const char* StampSourceName(StampSource source) {
  switch (source) {
    case StampSource::SenderClock: return "sender clock";
    case StampSource::StreamClock: return "stream clock";
    case StampSource::Arrival: break;
  }
  return "arrival";
}

std::string StampModelSummary::ToString() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "source %s, rate error %+.1f ppm, transport delay smallest %s median %s, "
                "frames %llu, re-anchors %llu, stamped on arrival %llu, held back %llu",
                StampSourceName(source), rateErrorPpm, Ms(smallestDelayTicks).c_str(),
                Ms(medianDelayTicks).c_str(), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(reanchors),
                static_cast<unsigned long long>(stampedOnArrival),
                static_cast<unsigned long long>(heldBack));
  std::string out = text;
  out += framesUntilSettled ? ", settled after " + std::to_string(*framesUntilSettled) + " frames"
                            : ", not settled";
  return out;
}

StampModel::StampModel(StampModelConfig config, TraceFn trace)
    : config_(config), trace_(std::move(trace)) {
  if (config_.timeBase.num <= 0 || config_.timeBase.den <= 0) {
    config_.timeBase = TimeBase{};
  }
  reorderTicks_ = std::clamp<int64_t>(config_.reorderTicks, 0, kMaxReorderTicks);
}

void StampModel::Trace(const std::string& line) const {
  if (trace_) {
    trace_(line);
  }
}

int64_t StampModel::Unwrap(int64_t raw) {
  if (config_.wrapBits > 0 && config_.wrapBits < 63 && lastRaw_) {
    const int64_t range = int64_t{1} << config_.wrapBits;
    const int64_t diff = raw - *lastRaw_;
    if (diff < -range / 2) {
      wrapOffset_ += range;
    } else if (diff > range / 2) {
      wrapOffset_ -= range;  // a late frame from before the wrap
    }
  }
  lastRaw_ = raw;
  return raw + wrapOffset_;
}

int64_t StampModel::ToTicks(int64_t unwrapped) const {
  const __int128 scaled = static_cast<__int128>(unwrapped) * config_.timeBase.num * kTicksPerSecond;
  return static_cast<int64_t>(scaled / config_.timeBase.den);
}

double StampModel::ExpectedLeastExcess(uint64_t k) const {
  // The least of k draws from the n excesses seen before, sorted and counted
  // from 0, is the i-th with the chance ((n - i) / n)^k - ((n - i - 1) / n)^k.
  const size_t n = priorExcess_.size();
  if (n == 0 || k == 0 || k > 20 * n) {
    return 0.0;  // beyond 20 n frames: less than e^-20 of the largest excess
  }
  double expected = 0.0;
  double atLeast = 1.0;  // chance that the least is the i-th smallest or above
  for (size_t i = 0; i < n && atLeast > 1e-9; ++i) {
    const double above = std::pow(static_cast<double>(n - i - 1) / static_cast<double>(n),
                                  static_cast<double>(k));
    expected += static_cast<double>(priorExcess_[i]) * (atLeast - above);
    atLeast = above;
  }
  return expected;
}

void StampModel::NoteExcess(int64_t excess) { PushRing(recentExcess_, excessNext_, excess); }

void StampModel::Anchor(int64_t streamTicks, int64_t arrival, const char* why) {
  // The first frames after a re-anchor met the usual delay, not the least. As
  // long as the envelope rests on few of them, the stamps are put earlier by
  // the excess that the least of so many frames met before (the same camera
  // behind the same link), while the envelope sinks to the least delay as the
  // next frames arrive. The excess before is counted from its least, so that
  // the stamps come back to the envelope once it holds more frames than that.
  priorExcess_ = recentExcess_;
  std::sort(priorExcess_.begin(), priorExcess_.end());
  const int64_t least = priorExcess_.empty() ? 0 : priorExcess_.front();
  for (int64_t& excess : priorExcess_) {
    excess -= least;
  }
  framesSinceAnchor_ = 0;
  if (anchored_) {
    ++reanchors_;
    Trace(std::string("stamps re-anchored at frame ") + std::to_string(frames_) + ": " + why);
  }
  anchored_ = true;
  originStream_ = streamTicks;
  originDelta_ = arrival - streamTicks;
  intercept_ = 0.0;
  bins_.clear();
  lastX_ = 0;
  haveLastX_ = false;
  lateRun_.clear();
  lastSenderMap_.reset();
}

void StampModel::AddPoint(int64_t x, int64_t d) {
  const int64_t bin = x >= 0 ? x / kBinTicks : -((-x + kBinTicks - 1) / kBinTicks);
  if (!bins_.empty()) {
    const Point& last = bins_.back();
    const int64_t lastBin =
        last.x >= 0 ? last.x / kBinTicks : -((-last.x + kBinTicks - 1) / kBinTicks);
    if (bin == lastBin) {
      if (d < last.d) {
        bins_.back() = Point{x, d};
      }
      return;
    }
    if (bin < lastBin) {
      return;  // a frame out of order: its bin is closed
    }
  }
  const bool closedOne = !bins_.empty();
  bins_.push_back(Point{x, d});
  if (bins_.size() > kWindowBins) {
    bins_.erase(bins_.begin());
  }
  if (closedOne) {
    Fit();
  }
}

void StampModel::Fit() {
  // The newest bin has only just opened: the rate comes from the closed ones.
  const size_t n = bins_.size() - 1;
  if (n >= kSettleBins) {
    // The lower convex hull of the bins' lowest points. Only the frames that
    // met the least delay shape it, however rare they are, and one low frame
    // moves it no more than its place on the hull allows. The rate is the
    // hull's mean slope over the middle half of the window: the single edge
    // under the middle (the line closest to all points) may join two low
    // frames a few seconds apart, whose delays then set the rate alone.
    hull_.clear();
    for (size_t i = 0; i < n; ++i) {
      while (hull_.size() >= 2) {
        const Point& a = bins_[hull_[hull_.size() - 2]];
        const Point& b = bins_[hull_.back()];
        const Point& c = bins_[i];
        // b lies on or above the segment a-c: not on the lower hull.
        const __int128 cross = static_cast<__int128>(b.x - a.x) * (c.d - a.d) -
                               static_cast<__int128>(b.d - a.d) * (c.x - a.x);
        if (cross > 0) {
          break;
        }
        hull_.pop_back();
      }
      hull_.push_back(i);
    }
    auto hullAt = [&](double x) {
      size_t edge = 0;
      while (edge + 2 < hull_.size() && static_cast<double>(bins_[hull_[edge + 1]].x) < x) {
        ++edge;
      }
      const Point& a = bins_[hull_[edge]];
      const Point& b = bins_[hull_[edge + 1]];
      return static_cast<double>(a.d) + static_cast<double>(b.d - a.d) *
                                            (x - static_cast<double>(a.x)) / static_cast<double>(b.x - a.x);
    };
    if (hull_.size() >= 2) {
      const double from = static_cast<double>(bins_[0].x);
      const double span = static_cast<double>(bins_[n - 1].x) - from;
      const double x25 = from + 0.25 * span;
      const double x75 = from + 0.75 * span;
      const double target = std::clamp((hullAt(x75) - hullAt(x25)) / (x75 - x25), -kMaxRateError, kMaxRateError);
      // The hull's edges change as rare low frames come and go; followed
      // a twentieth of the way per bin (a time constant of 10 s), the rate
      // moves the stamps smoothly instead of in steps.
      slope_ = slopeFitted_ ? slope_ + kRateFollow * (target - slope_) : target;
      slopeFitted_ = true;
    }
    if (slopeFitted_ && !settled_) {
      settled_ = true;
      framesUntilSettled_ = frames_;
    }
  }
  // The line runs under every point of the window (the open bin's too): the
  // least delay met within it.
  double lowest = 0.0;
  for (size_t i = 0; i <= n; ++i) {
    const double at = static_cast<double>(bins_[i].d) - slope_ * static_cast<double>(bins_[i].x);
    if (i == 0 || at < lowest) {
      lowest = at;
    }
  }
  intercept_ = lowest;
}

std::optional<int64_t> StampModel::SenderStamp(const FrameTimes& frame, int64_t streamTicks,
                                               int64_t envelopeStamp) {
  if (!frame.senderTicks) {
    return std::nullopt;
  }
  const int64_t sender = *frame.senderTicks;
  const int64_t arrival = frame.arrivalTicks;
  const int64_t map = sender - streamTicks;
  std::string refusal;
  if (sender > arrival + kSenderAheadTicks) {
    refusal = "sender clock ahead of arrival by " + Ms(sender - arrival);
  } else if (sender > envelopeStamp + kSenderAheadTicks) {
    // Later than the frame could have come with the least delay seen: the
    // sender's clock runs ahead of the host's.
    refusal = "sender clock ahead of the least delay by " + Ms(sender - envelopeStamp);
  } else if (arrival - sender > kSenderMaxDelayTicks) {
    refusal = "sender clock behind arrival by " + Ms(arrival - sender);
  } else if (!senderTrusted_ && lastStamp_ && sender < envelopeStamp - kSenderBehindTicks) {
    // Taken now, the stamps would go back to it: a clock that far behind the
    // least delay seen is as doubtful as one ahead of it, and the stream
    // clock stamps the frames at capture time plus a constant all the same.
    refusal = "sender clock behind the least delay by " + Ms(envelopeStamp - sender);
  } else if (lastSenderMap_ && std::llabs(map - *lastSenderMap_) > kSenderAgreeTicks) {
    refusal = "consecutive sender times disagree by " + Ms(std::llabs(map - *lastSenderMap_));
  }
  const bool second = lastSenderMap_.has_value();
  lastSenderMap_ = map;
  if (refusal.empty()) {
    if (!second) {
      return std::nullopt;  // one sender time proves nothing yet
    }
    if (!senderTrusted_) {
      Trace("stamps from the sender clock from frame " + std::to_string(frames_));
    }
    senderTrusted_ = true;
    senderRefusal_.clear();
    return sender;
  }
  if (senderTrusted_ || senderRefusal_.empty()) {
    Trace("stamps from the stream clock from frame " + std::to_string(frames_) + ": " + refusal);
  }
  senderTrusted_ = false;
  senderRefusal_ = refusal;
  return std::nullopt;
}

int64_t StampModel::HeldTicks(const FrameTimes& frame) const {
  if (!frame.streamTime || !frame.newestStreamTime) {
    return 0;
  }
  int64_t ahead = *frame.newestStreamTime - *frame.streamTime;
  if (config_.wrapBits > 0 && config_.wrapBits < 63) {
    const int64_t range = int64_t{1} << config_.wrapBits;
    ahead = ((ahead % range) + range) % range;
    if (ahead > range / 2) {
      return 0;
    }
  }
  const int64_t ticks = ahead > 0 ? ToTicks(ahead) : 0;
  return ticks <= kMaxReorderTicks ? ticks : 0;
}

int64_t StampModel::Emit(int64_t stamp, int64_t arrival, StampSource source,
                         std::optional<int64_t> streamTicks) {
  if (lastStamp_ && stamp <= *lastStamp_) {
    const bool sameTime = streamTicks && lastStampStream_ && *streamTicks == *lastStampStream_;
    if (sameTime) {
      stamp = *lastStamp_;
    } else {
      // Counted only where the frame is later than the one before: a frame
      // handed on in decode order before the later frame it was sent after
      // is no fault of the stamps.
      if (!streamTicks || !lastStampStream_ || *streamTicks > *lastStampStream_) {
        ++heldBack_;
      }
      stamp = *lastStamp_ + 1;
    }
  }
  lastStamp_ = stamp;
  lastStampStream_ = streamTicks;
  lastSource_ = source;
  const int64_t delay = arrival - stamp;
  PushRing(recentDelays_, recentNext_, delay);
  if (!haveSmallestDelay_ || delay < smallestDelay_) {
    smallestDelay_ = delay;
    haveSmallestDelay_ = true;
  }
  return stamp;
}

void StampModel::Reopened() {
  // The unwrapping goes on: a stream time that carries on is not a wrap, and
  // one that starts elsewhere shows as a step.
  reopenPending_ = anchored_;
}

int64_t StampModel::Stamp(const FrameTimes& frame) {
  ++frames_;
  const int64_t arrival = frame.arrivalTicks;
  if (!frame.streamTime) {
    ++stampedOnArrival_;
    return Emit(arrival, arrival, StampSource::Arrival, std::nullopt);
  }
  // The envelope and its steps are judged on the newest frame that had come
  // with this one: a reordered frame came as late as that one, not later. Its
  // own stamp is that frame's, less the stream time between the two.
  const int64_t own = ToTicks(Unwrap(*frame.streamTime));
  const int64_t held = HeldTicks(frame);
  const int64_t st = own + held;
  // A frame sent after one that is shown later than it: those sent together
  // come spread over up to that much stream time.
  reorderTicks_ = std::max(reorderTicks_, held);
  const int64_t stepTicks = kStepTicks + reorderTicks_;
  const uint64_t reanchorsBefore = reanchors_;
  const bool reopened = reopenPending_;
  reopenPending_ = false;
  const char* after = reopened ? " after the stream was opened again" : "";
  if (!anchored_) {
    Anchor(st, arrival, "first frame");
  } else if (reopened && haveLastX_ && arrival - lastArrival_ > kReopenKeepTicks) {
    Anchor(st, arrival, ("stream opened again after " + Ms(arrival - lastArrival_)).c_str());
  }

  int64_t x = st - originStream_;
  int64_t d = arrival - st - originDelta_;
  bool late = false;
  // Within a stream a small step back is noise of the sender, or a frame the
  // decoder handed on late (a leading picture where decoding began); the first
  // frame of a stream opened again must carry on (its backlog never repeats a
  // time).
  if (haveLastX_ && x < lastX_ - (reopened ? 0 : stepTicks)) {
    Anchor(st, arrival, ("stream time went back by " + Ms(lastX_ - x) + after).c_str());
  } else {
    const double excess = static_cast<double>(d) - Line(x);
    if (excess < -static_cast<double>(stepTicks)) {
      Anchor(st, arrival,
             ("stream time ran ahead of arrival by " + Ms(static_cast<int64_t>(-excess)) + after).c_str());
    } else if (excess > static_cast<double>(stepTicks)) {
      // Late: either a backlog after a stall, which catches up (it comes
      // faster than the stream's own pace, so its excess shrinks), or a step
      // back in stream time, whose excess stays. Catching up by less than a
      // quarter of the stream time since the earliest of the run's last
      // frames is a step: a reader that decodes each backlog frame before it
      // reads the next still catches up faster than that. Counted over
      // several frames, so that a backlog read late once (the reader busy
      // with what it had buffered) is not taken for a step; a step shows at
      // its second frame all the same.
      // Frames that came with the same newest frame (B-frames sent
      // together) span no stream time: they neither judge the run nor join it.
      const int64_t lateBy = static_cast<int64_t>(excess);
      if (!lateRun_.empty() && x > lateRun_.front().first &&
          (lateRun_.front().second - lateBy) * 4 < (x - lateRun_.front().first)) {
        Anchor(st, arrival, ("stream time fell behind arrival by " + Ms(lateBy) + after).c_str());
      } else {
        late = true;
        if (lateRun_.empty() || x > lateRun_.back().first) {
          lateRun_.emplace_back(x, lateBy);
        }
        if (lateRun_.size() > kLateRunFrames) {
          lateRun_.pop_front();
        }
      }
    }
  }
  if (reopened && reanchors_ == reanchorsBefore) {
    Trace("stream opened again at frame " + std::to_string(frames_) +
          ": its stream time carries on, the stamps keep their anchor");
  }
  x = st - originStream_;
  d = arrival - st - originDelta_;

  if (!late) {
    double excess = static_cast<double>(d) - Line(x);
    if (excess < 0) {
      intercept_ += excess;  // a frame with less delay: the envelope sinks now
      excess = 0;
    }
    NoteExcess(static_cast<int64_t>(std::llround(excess)));
    AddPoint(x, d);
    ++framesSinceAnchor_;
    lateRun_.clear();
  }
  lastX_ = x;
  lastArrival_ = arrival;
  haveLastX_ = true;

  // The sender clock is judged against the envelope itself: a sender that
  // agrees with the least delay seen is trusted right after a re-anchor too.
  const double envelope = Line(x);
  const int64_t origin = own + originDelta_;
  int64_t stamp =
      origin + static_cast<int64_t>(std::floor(envelope - ExpectedLeastExcess(framesSinceAnchor_)));
  if (const auto sender = SenderStamp(frame, own, origin + static_cast<int64_t>(std::floor(envelope)))) {
    return Emit(*sender, arrival, StampSource::SenderClock, own);
  }
  // An envelope that sinks soon after an anchor (the anchor frame met more
  // than the least delay: B-frames sent late, jitter) would move the stamps
  // earlier at once and squeeze the camera's spacing. Between frames of one
  // anchor the stamps come earlier than the stream time says by at most
  // kSlewTicks a frame, or by the share of the lag that a few seconds of
  // stream time take back, so that the lag is gone within them.
  // Judged from the newest frame before this one (in decode order the frames
  // sent after a later one are left out).
  const bool anchoredNow = reanchors_ != reanchorsBefore || framesSinceAnchor_ <= 1;
  if (!anchoredNow && slewStream_ && own > *slewStream_) {
    const int64_t natural = own - *slewStream_;
    const int64_t floorStamp = slewStamp_ + natural;
    if (stamp < floorStamp) {
      const int64_t lag = floorStamp - stamp;
      const int64_t slew = std::max<int64_t>(kSlewTicks, static_cast<int64_t>(
                                                              static_cast<double>(lag) * static_cast<double>(natural) /
                                                              static_cast<double>(kSlewSpanTicks)));
      // Never later than the frame came, though.
      stamp = std::max(stamp, std::min(floorStamp - slew, frame.arrivalTicks));
    }
  }
  const int64_t emitted = Emit(stamp, arrival, StampSource::StreamClock, own);
  if (anchoredNow || !slewStream_ || own > *slewStream_) {
    slewStream_ = own;
    slewStamp_ = emitted;
  }
  return emitted;
}

StampModelSummary StampModel::Summary() const {
  StampModelSummary summary;
  summary.source = lastSource_;
  summary.rateErrorPpm = -slope_ * 1e6;
  summary.smallestDelayTicks = haveSmallestDelay_ ? smallestDelay_ : 0;
  summary.medianDelayTicks = Median(recentDelays_);
  summary.frames = frames_;
  summary.reanchors = reanchors_;
  summary.stampedOnArrival = stampedOnArrival_;
  summary.heldBack = heldBack_;
  summary.framesUntilSettled = framesUntilSettled_;
  return summary;
}

}  // namespace stamps
