#include "stamps/read_arrival.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace stamps {
namespace {

constexpr int64_t kMs = 10'000;
constexpr int64_t kFrame = 40 * kMs;

struct Read {
  int64_t startMs;
  int64_t endMs;
  std::optional<int64_t> streamMs;
  int64_t expectedArrivalMs;
};

struct Case {
  const char* name;
  std::vector<Read> reads;
};

class ReadArrivalCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReadArrivalCases, ArrivalOfEachRead) {
  ReadArrival arrival;
  for (size_t i = 0; i < GetParam().reads.size(); ++i) {
    const Read& r = GetParam().reads[i];
    std::optional<int64_t> stream;
    if (r.streamMs) {
      stream = *r.streamMs * kMs;
    }
    EXPECT_EQ(arrival.Arrival(r.startMs * kMs, r.endMs * kMs, stream, kFrame),
              r.expectedArrivalMs * kMs)
        << "read " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadArrivalCases,
    ::testing::Values(
        // Live packets: arrival is the end of their read.
        Case{"live", {{0, 40, 0, 40}, {40, 80, 40, 80}, {80, 121, 80, 121}}},
        // The stream stops; 10 s later the reader gives up and the demuxer
        // lets its last two frames go: they arrived with the frame before.
        Case{"held_at_loss", {{0, 40, 0, 40}, {40, 80, 40, 80}, {80, 10080, 80, 120},
                              {10080, 10080, 120, 160}, {10080, 10080, 160, 10080}}},
        // A camera that paused capturing: its next frame is 15 s on in stream
        // time as well, so it is live.
        Case{"camera_paused", {{0, 40, 0, 40}, {40, 15040, 15040, 15040}}},
        // A short wait is no stall.
        Case{"short_wait", {{0, 40, 0, 40}, {40, 300, 40, 300}}},
        // After the wait the second packet had to be waited for: live.
        Case{"second_waited_for", {{0, 40, 0, 40}, {40, 5040, 40, 80},
                                   {5040, 5080, 80, 5080}}},
        // Without stream time nothing can be told: stamped on its read.
        Case{"no_stream_time", {{0, 40, 0, 40}, {40, 5040, std::nullopt, 5040}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stamps
