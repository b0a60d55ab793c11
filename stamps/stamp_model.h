#pragma once

// The stamp model of one stream: turns each frame's stream time (and, where the
// stream carries one, the sender's clock) and the host time of its arrival into
// the time the camera took the frame, on the host clock.
//
// Without a trusted sender clock the model fits the stream clock to the host
// clock on the lower envelope of (arrival - stream time): the frames that met
// the least delay. Network, scheduling and decoding delay drop out; the stamp is
// then "capture time + the smallest transport delay seen", a constant per
// stream. The fit tracks a clock-rate error of up to +-500 ppm.
//
// Stamps are computed when the frame arrives: nothing is buffered, nothing waits.
// Stamps strictly increase; two frames share a stamp only when they share a
// stream time.
//
// Pure arithmetic: no clock is read, no thread is started. Not thread-safe: one
// model per stream, called from the thread that hands the stream's frames on.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stamps {

inline constexpr int64_t kTicksPerSecond = 10'000'000;  // host clock: 100 ns ticks
inline constexpr int64_t kTicksPerMs = 10'000;

// A stream's time base: one unit of stream time is num/den seconds.
struct TimeBase {
  int64_t num = 1;
  int64_t den = 90'000;
};

struct FrameTimes {
  // PTS, else DTS, in the stream's time base; empty when the frame has neither.
  std::optional<int64_t> streamTime = std::nullopt;
  // Capture time by the sender's own clock, already put on the host clock
  // (sender wall-clock time minus the host's wall-clock-minus-monotonic offset);
  // empty when the stream carries no sender clock for this frame.
  std::optional<int64_t> senderTicks = std::nullopt;
  // Host clock when the frame's packet was read.
  int64_t arrivalTicks = 0;
  // The latest stream time among the frames that had come by the time this
  // one came, in the stream's time base; empty: streamTime. An encoder with
  // B-frames sends a frame only after the later frames it is predicted from,
  // so it came as late as the newest of them, not by its own time.
  std::optional<int64_t> newestStreamTime = std::nullopt;
};

// Where a stamp came from.
enum class StampSource { Arrival, StreamClock, SenderClock };

const char* StampSourceName(StampSource source);

struct StampModelConfig {
  TimeBase timeBase;
  // Width of the stream time on the wire; a stream time that falls back by
  // more than half its range has wrapped (MPEG-TS: 33 bits). 0: never wraps.
  int wrapBits = 33;
  // How far apart in stream time the frames the encoder sends together may
  // lie (its B-frames times the frame interval), in host ticks, as far as the
  // stream tells before its first frames; the model learns it from the frames
  // as well. A frame may come this much later than the envelope before it
  // counts as late, or earlier before it counts as a step.
  int64_t reorderTicks = 0;
};

struct StampModelSummary {
  StampSource source = StampSource::Arrival;  // the source of the last stamp
  double rateErrorPpm = 0.0;                  // stream clock against host clock, + = fast
  int64_t smallestDelayTicks = 0;             // arrival - stamp, smallest
  int64_t medianDelayTicks = 0;               // arrival - stamp, median of the recent frames
  uint64_t frames = 0;
  uint64_t reanchors = 0;
  uint64_t stampedOnArrival = 0;              // frames without usable stream time
  uint64_t heldBack = 0;                      // stamps moved later to keep them increasing
  std::optional<uint64_t> framesUntilSettled; // empty while not yet settled

  std::string ToString() const;
};

class StampModel {
 public:
  // Receives one line per event worth a trace (re-anchor, sender clock
  // trusted or refused); called from Stamp().
  using TraceFn = std::function<void(const std::string&)>;

  explicit StampModel(StampModelConfig config, TraceFn trace = {});

  // Returns the frame's capture time on the host clock.
  int64_t Stamp(const FrameTimes& frame);

  // The stream was opened again (a reconnection, a reader that gave up on a
  // silent stream). When the next frame's stream time carries on from where it
  // was (the same camera after a stall, its backlog coming late), the anchor is
  // kept and the backlog is stamped by the stream's own spacing. A step in
  // stream time re-anchors as it would within the stream (any step back, how
  // small soever), and so does a stream away for longer than kReopenKeepTicks.
  void Reopened();

  StampModelSummary Summary() const;
  bool Settled() const { return settled_; }

  // Limits of the model (also what the tests and the README quote).
  static constexpr int64_t kBinTicks = kTicksPerSecond / 2;   // one envelope point per 0.5 s
  static constexpr size_t kWindowBins = 80;                   // fit over the last 40 s
  static constexpr size_t kSettleBins = 20;                   // 10 s of stream before the rate is fitted
  static constexpr double kMaxRateError = 500e-6;             // +-500 ppm
  static constexpr int64_t kStepTicks = 100 * kTicksPerMs;    // a jump of stream time beyond this is a step
  static constexpr int64_t kReopenKeepTicks = 60 * kTicksPerSecond;  // longest absence that keeps the anchor
  static constexpr int64_t kSenderAgreeTicks = 1 * kTicksPerMs;
  static constexpr int64_t kSenderAheadTicks = 1 * kTicksPerMs;
  static constexpr int64_t kSenderMaxDelayTicks = 2 * kTicksPerSecond;
  // A sender clock not yet followed is taken only while it lies at most this
  // far behind the stream clock's stamps (it would move the stamps back).
  static constexpr int64_t kSenderBehindTicks = 20 * kTicksPerMs;
  // The longest a frame may come after a later one (B-frames reordered):
  // 16 frames, the most H.264 allows, of a 1 fps camera.
  static constexpr int64_t kMaxReorderTicks = 16 * kTicksPerSecond;
  // How fast the stamps catch up with an envelope that sank: at most this
  // much a frame earlier than the stream time says, or the share of the lag
  // that kSlewSpanTicks of stream time take back.
  static constexpr int64_t kSlewTicks = 15 * kTicksPerMs / 10;
  static constexpr int64_t kSlewSpanTicks = 4 * kTicksPerSecond;

 private:
  struct Point {
    int64_t x;  // stream time in ticks, from the anchor
    int64_t d;  // arrival - stream time, from the anchor
  };

  int64_t Unwrap(int64_t raw);
  int64_t ToTicks(int64_t unwrapped) const;
  double Line(int64_t x) const { return intercept_ + slope_ * static_cast<double>(x); }
  void Anchor(int64_t x, int64_t d, const char* why);
  void AddPoint(int64_t x, int64_t d);
  void Fit();
  void NoteExcess(int64_t excess);
  // How far above the least delay the lowest of the first k frames after an
  // anchor is expected to lie, by the excess the frames met before it.
  double ExpectedLeastExcess(uint64_t k) const;
  // The sender's stamp when its clock can be trusted; envelopeStamp is the
  // stream clock's stamp of the same frame.
  std::optional<int64_t> SenderStamp(const FrameTimes& frame, int64_t streamTicks,
                                     int64_t envelopeStamp);
  // How much later the newest frame's stream time lies than the frame's own.
  int64_t HeldTicks(const FrameTimes& frame) const;
  // Stamps strictly increase: one that would not is put right after the one
  // before, unless both frames have the same stream time (streamTicks).
  int64_t Emit(int64_t stamp, int64_t arrival, StampSource source,
               std::optional<int64_t> streamTicks);
  void Trace(const std::string& line) const;

  StampModelConfig config_;
  TraceFn trace_;

  // Stream time unwrapping.
  std::optional<int64_t> lastRaw_;
  int64_t wrapOffset_ = 0;
  bool reopenPending_ = false;

  // The envelope: d = intercept + slope * x, x and d relative to the anchor.
  bool anchored_ = false;
  int64_t originStream_ = 0;  // stream ticks at the anchor
  int64_t originDelta_ = 0;   // arrival - stream ticks at the anchor
  double intercept_ = 0.0;
  double slope_ = 0.0;
  bool slopeFitted_ = false;
  std::vector<Point> bins_;   // lowest point per bin, oldest first
  std::vector<size_t> hull_;  // lower convex hull of the closed bins (indices into bins_)
  int64_t reorderTicks_ = 0;  // config_.reorderTicks, or the most a frame was held
  int64_t lastX_ = 0;
  int64_t lastArrival_ = 0;   // of the last frame with stream time
  bool haveLastX_ = false;
  bool settled_ = false;
  // After a re-anchor the envelope is the least delay of only a few frames:
  // their excess before it, sorted, and how many frames the envelope holds.
  std::vector<int64_t> priorExcess_;
  uint64_t framesSinceAnchor_ = 0;

  // A run of frames that arrived later than the envelope allows: the last
  // kLateRunFrames of them (stream time from the anchor, excess).
  static constexpr size_t kLateRunFrames = 8;
  std::deque<std::pair<int64_t, int64_t>> lateRun_;

  // Sender clock.
  std::optional<int64_t> lastSenderMap_;  // sender ticks - stream ticks
  bool senderTrusted_ = false;
  std::string senderRefusal_;

  // Output.
  std::optional<int64_t> lastStamp_;
  std::optional<int64_t> lastStampStream_;  // stream ticks of the frame of lastStamp_
  // The newest frame stamped by the stream clock: its stream ticks and stamp.
  std::optional<int64_t> slewStream_;
  int64_t slewStamp_ = 0;
  StampSource lastSource_ = StampSource::Arrival;
  std::vector<int64_t> recentDelays_;  // arrival - stamp, ring
  size_t recentNext_ = 0;
  std::vector<int64_t> recentExcess_;  // d - envelope, ring
  size_t excessNext_ = 0;
  int64_t smallestDelay_ = 0;
  bool haveSmallestDelay_ = false;
  uint64_t frames_ = 0;
  uint64_t reanchors_ = 0;
  uint64_t stampedOnArrival_ = 0;
  uint64_t heldBack_ = 0;
  std::optional<uint64_t> framesUntilSettled_;
};

}  // namespace stamps
