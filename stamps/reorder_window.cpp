/*
 * Searches a ring of recent presentation times for the newest within each packet's reach.
 */
#include "stamps/reorder_window.h"

namespace stamps {

std::optional<int64_t> ReorderWindow::Note(std::optional<int64_t> pts, std::optional<int64_t> dts) {
  // Decode times only go forward within one stream.
  if (dts && lastDts_ && *dts < *lastDts_) {
    Restart();
  }
  if (dts) {
    lastDts_ = dts;
  }
  if (!pts) {
    return std::nullopt;
  }
  int64_t newest = *pts;
  for (std::size_t i = 0; i < count_; ++i) {
    const int64_t other = recent_[i];
    // With a limit of 5 and a pts of 10, 14 counts but 16 does not.
    if (other > newest && (maxAheadUnits_ <= 0 || other - *pts <= maxAheadUnits_)) {
      newest = other;
    }
  }
  recent_[next_] = *pts;
  next_ = (next_ + 1) % kPackets;
  if (count_ < kPackets) {
    ++count_;
  }
  return newest;
}

// Old entries may stay in recent_, since count_ bounds what Note reads.
void ReorderWindow::Restart() {
  count_ = 0;
  next_ = 0;
  lastDts_.reset();
}

}  // namespace stamps
