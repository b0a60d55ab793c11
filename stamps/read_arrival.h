#pragma once

// The arrival of a packet, from the time its read began and ended.
//
// A demuxer holds the last frame or two of a stream back until the data after
// them comes (the H.264 parser keeps one frame until the next begins, the
// MPEG-TS demuxer one PES until the next starts). When a stream stops, those
// frames come out only when the stream goes on or the reader gives the stream
// up, seconds later, although their data came before the wait. So a packet
// that comes out right after a long wait, continuing the stream time from
// before it, is taken to have arrived on time after the packet before the
// wait: the time of that packet plus the stream time between them (never later
// than its read). At most kHeldPackets packets after one wait are taken so.
//
// Pure arithmetic; one per stream, on the reading thread.

#include <cstdint>
#include <optional>

namespace stamps {

class ReadArrival {
 public:
  // A wait this long (and at least kWaitFrames frame intervals) can hide held frames.
  static constexpr int64_t kLongWaitTicks = 10'000'000;  // 1 s
  static constexpr int64_t kWaitFrames = 3;
  // A read that returns within this found its packet waiting.
  static constexpr int64_t kWaitingReadTicks = 40'000;  // 4 ms
  static constexpr int kHeldPackets = 2;

  // readStart/readEnd: host ticks around the read; streamTicks: the packet's
  // stream time in host ticks, if it has one; frameTicks: the stream's frame
  // interval in host ticks (0: unknown, taken as 40 ms).
  int64_t Arrival(int64_t readStart, int64_t readEnd, std::optional<int64_t> streamTicks,
                  int64_t frameTicks);

  // The stream was opened again: what came before does not continue.
  void Restart();

  uint64_t HeldPackets() const { return heldPackets_; }

 private:
  std::optional<int64_t> lastArrival_;
  std::optional<int64_t> lastStream_;
  int heldLeft_ = 0;
  uint64_t heldPackets_ = 0;
};

}  // namespace stamps
