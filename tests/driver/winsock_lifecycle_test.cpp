// Start-up and clean-up of the socket library at InitDriver and ExitDriver,
// with failures injected into the Winsock layer. Runs the entry points
// in-process, where the layer's test hooks reach the driver's copy.

#include <gtest/gtest.h>

#include <string>

#include "driver/driver_state.h"
#include "driver/video_nodes.h"
#include "platform/text.h"
#include "platform/winsock/winsock.h"
#include "tests/support/recording_host.h"
#include "video_acquisition/driver.h"

namespace {

using testing_support::TraceRecorder;

// Injected failures and the count of start-ups outlive a single test, so TearDown has to undo
// both.
class WinsockLifecycleTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The injected failures are taken back first, since a clean-up failure still set could end
        // the loop early. The loop then calls WSACleanup until it fails, which closes each
        // start-up a test left open.
        winsock::SetStartupFailureForTesting(0);
        winsock::SetCleanupFailureForTesting(0);
        while (winsock::WSACleanup() == 0) {
        }
    }
    char16_t buffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
    TraceRecorder traces_;
};

TEST_F(WinsockLifecycleTest, StartupSetsTheSocketTimeOut) {
    // Zeroed so that the 30000 below must come from this InitDriver and not from an earlier test.
    driver::SocketTimeout.store(0);
    ASSERT_EQ(InitDriver(3, u"", buffer_), S_OK);
    EXPECT_EQ(driver::SocketTimeout.load(), 30000u);
    EXPECT_EQ(driver::GetDriverHandle(), 3);
    EXPECT_EQ(buffer_[0], u'\0');
    EXPECT_EQ(ExitDriver(buffer_), S_OK);
    EXPECT_EQ(buffer_[0], u'\0');
}

TEST_F(WinsockLifecycleTest, FailedStartupIsWordedIntoTheBufferAndTraced) {
    winsock::SetStartupFailureForTesting(10050);
    EXPECT_EQ(InitDriver(3, u"", buffer_), E_FAIL);
    const std::string expected =
        "Video: Error initialising Winsock.dll (error code: 10050). Network not available.";
    // The same text must stand in the host's buffer and in exactly one trace line.
    EXPECT_EQ(platform::Utf16ToUtf8(buffer_), expected);
    EXPECT_EQ(traces_.Matching(expected).size(), 1u);
}

TEST_F(WinsockLifecycleTest, FailedCleanupIsReportedAndExitGoesOn) {
    ASSERT_EQ(InitDriver(3, u"", buffer_), S_OK);
    winsock::SetCleanupFailureForTesting(10093);
    // A failed clean-up does not fail ExitDriver: it still returns S_OK, and the text is expected
    // in the buffer, in the trace and in the configuration's status.
    EXPECT_EQ(ExitDriver(buffer_), S_OK);
    const std::string expected = "Video: Error terminating Winsock.dll (error code: 10093). "
                                 "Missing successful initialisation of Winsock.dll.";
    EXPECT_EQ(platform::Utf16ToUtf8(buffer_), expected);
    EXPECT_EQ(traces_.Matching(expected).size(), 1u);
    EXPECT_EQ(TheVideoConfiguration().GetStatusCode(), 1);
    EXPECT_EQ(TheVideoConfiguration().GetStatusText(), expected);
}

}  // namespace
