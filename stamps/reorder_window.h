#pragma once

// The newest stream time that has come with each packet of a stream read in
// decode order.
//
// An encoder with B-frames sends a frame only after the later frame it is
// predicted from: its packet comes as late as that one, and the stamp model
// judges its delay against that frame's stream time (FrameTimes::
// newestStreamTime). The window remembers the presentation times of the last
// kPackets packets; the newest of them that lies at most maxAheadUnits ahead
// of a packet's own time is the packet's newest. A decode time that goes back
// starts the window afresh (the stream time restarted); so does Restart().
//
// Pure arithmetic; one per stream, on the thread that reads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace stamps {

class ReorderWindow {
 public:
  // H.264 and H.265 reorder at most 16 frames.
  static constexpr std::size_t kPackets = 17;

  // maxAheadUnits: the most a frame may lie behind one sent before it, in
  // stream time units (0: no limit).
  explicit ReorderWindow(int64_t maxAheadUnits = 0) : maxAheadUnits_(maxAheadUnits) {}

  // One packet in decode order, with its presentation and decode time (either
  // may be missing). Returns the newest presentation time that had come with
  // it, at least its own; empty without one.
  std::optional<int64_t> Note(std::optional<int64_t> pts, std::optional<int64_t> dts);

  void Restart();

 private:
  int64_t maxAheadUnits_;
  std::array<int64_t, kPackets> recent_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::optional<int64_t> lastDts_;
};

}  // namespace stamps
