// The picture hand-off shared by the picture sink and the frame callback:
// the caller's time stamp reaches the host with the picture and with the
// substitute put in its place, and the size rule at its edges.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "resources/substitute_picture.h"
#include "sinks/picture_hand_off.h"
#include "tests/support/recording_host.h"

namespace sinks_test {
namespace {

TEST(PictureHandOffTest, TheCallersTimeStampAndTheSizeRuleReachTheHost) {
    testing_support::RecordingHost host;
    sinks::PictureHandOff handOff;
    handOff.Open({7, "Cam", 4, false});
    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    const struct {
        std::int64_t timeStamp;
        std::int32_t size;
        bool passed;
    } cases[] = {{1000, 4, true}, {-5, 5, false}, {3, 0, false}, {1LL << 40, -1, false}, {9, 1, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(handOff.Accept(true, false));
        handOff.HandOver({c.timeStamp, bytes, c.size});
    }
    const auto data = host.Data();
    ASSERT_EQ(data.size(), std::size(cases));
    for (std::size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(data[i].packetId, 7);
        EXPECT_EQ(data[i].timeStamp, cases[i].timeStamp);
        EXPECT_EQ(data[i].size, cases[i].passed ? cases[i].size : SubstitutePictureSize);
    }
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 1u) << "one message per opening";
    EXPECT_EQ(messages[0].timeStamp, -5);
    EXPECT_EQ(messages[0].severity, MS_WARNING);
    const sinks::HandOffCounts counts = handOff.Counts();
    EXPECT_EQ(counts.received, 5);
    EXPECT_EQ(counts.transmitted, 2);
    EXPECT_EQ(counts.droppedTooBig, 3);
    EXPECT_EQ(counts.largest, 5);

    // A new opening tells the user again; the counts go on until zeroed.
    handOff.Open({7, "Cam", 4, false});
    ASSERT_TRUE(handOff.Accept(true, false));
    handOff.HandOver({11, bytes, 5});
    EXPECT_EQ(host.Messages().size(), 2u);
    EXPECT_EQ(handOff.Counts().received, 6);
    handOff.ZeroCounts();
    EXPECT_EQ(handOff.Counts().received, 0);
}

}  // namespace
}  // namespace sinks_test
