/*
 * Works out a packet's arrival from the length of its read, carrying over the previous arrival and
 * stream time while held packets are expected.
 */
#include "stamps/read_arrival.h"

#include <algorithm>

namespace stamps {

int64_t ReadArrival::Arrival(int64_t readStart, int64_t readEnd,
                             std::optional<int64_t> streamTicks, int64_t frameTicks) {
  if (frameTicks <= 0) {
    frameTicks = 400'000;
  }
  const int64_t waited = readEnd - readStart;
  bool held = false;
  // At 400000 ticks a frame the 1 s floor governs; at 10000000 the wait must reach 30000000.
  if (waited >= std::max(kLongWaitTicks, kWaitFrames * frameTicks)) {
    heldLeft_ = kHeldPackets;  // the first packet after the wait may be held
    held = true;
  } else if (heldLeft_ > 0 && waited > kWaitingReadTicks) {
    heldLeft_ = 0;  // the reader waited for this one: it is live
  }
  int64_t arrival = readEnd;
  if (heldLeft_ > 0 && (held || waited <= kWaitingReadTicks) && streamTicks && lastStream_ &&
      lastArrival_) {
    const int64_t step = *streamTicks - *lastStream_;
    // Up to one and a half frame intervals continues the stream: 600000 ticks at 400000 a frame.
    if (step >= 0 && step * 2 <= frameTicks * 3) {
      arrival = std::min(readEnd, *lastArrival_ + step);
      --heldLeft_;
      ++heldPackets_;
    } else {
      heldLeft_ = 0;
    }
  } else {
    heldLeft_ = 0;
  }
  lastArrival_ = arrival;
  if (streamTicks) {
    lastStream_ = streamTicks;
  }
  return arrival;
}

void ReadArrival::Restart() {
  lastArrival_.reset();
  lastStream_.reset();
  heldLeft_ = 0;
}

}  // namespace stamps
