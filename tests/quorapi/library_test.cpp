// Library start and end, traces and time stamps.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorapi/quorapi.h"
#include "quorapi/testing.h"
#include "tests/quorapi/test_nodes.h"

namespace quorapi_test {
namespace {

using quorapi::TraceLevel;

// Every test starts from library state that no other test has left behind. The trace target, the
// data size limit and the time stamp clock all belong to the process, not to an object, so the
// destructor has to put each of them back.
class LibraryTest : public ::testing::Test {
protected:
    // The destructor body runs before the members are destroyed, so the library has been exited
    // before dir_ deletes the folder that may hold its trace file. Members go in reverse order:
    // traces_ gives up the observer first, then the folder is removed. A failed ASSERT leaves the
    // test early but still comes through here.
    ~LibraryTest() override {
        (void)CQuorNode::ExitLibrary();
        // Zero means no limit, not a limit of zero bytes.
        quorapi::SetDataSizeLimit(0);
        // A null clock brings back the built-in one with its own frequency.
        quorapi::SetTimeStampClock(nullptr, 0);
    }
    TempDir dir_;
    TraceLines traces_;
};

TEST_F(LibraryTest, InitLibraryAcceptsKnownSettings) {
    EXPECT_EQ(CQuorNode::InitLibrary(""), S_OK);
    EXPECT_EQ(CQuorNode::InitLibrary("trace=none; dataSizeLimit=4096;"), S_OK);
    EXPECT_EQ(quorapi::GetDataSizeLimit(), 4096);
    EXPECT_EQ(CQuorNode::InitLibrary("trace=stderr"), S_OK);
    EXPECT_EQ(quorapi::GetDataSizeLimit(), 4096);  // not named: kept
    EXPECT_EQ(CQuorNode::ExitLibrary(), S_OK);
}

TEST_F(LibraryTest, InitLibraryRefusesBadSettingsAndChangesNothing) {
    ASSERT_EQ(CQuorNode::InitLibrary("dataSizeLimit=100"), S_OK);
    const std::string file = dir_.File("trace.log");
    // 99999999999 is above 2147483647, the largest signed 32-bit number. The row with the log file
    // names a good setting before an unknown one, so the whole string must be checked before any
    // part of it takes effect. The last row fails because its folder does not exist.
    const std::vector<std::string> refused = {
         "colour=blue", "dataSizeLimit=-1", "dataSizeLimit=abc", "dataSizeLimit=99999999999",
          "trace=", "dataSizeLimit", "trace=" + file + ";unknown=1",
          "trace=" + dir_.File("no/such/folder.log")};
    for (const std::string& bad : refused) {
        SCOPED_TRACE(bad);
        EXPECT_LT(CQuorNode::InitLibrary(bad), 0);
        EXPECT_EQ(quorapi::GetDataSizeLimit(), 100);
    }
    // If the good half of a refused string had been kept, this line would have created the file
    // that the next check looks for.
    CQuorConfiguration::TraceInformation("Video", "after refusals");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LibraryTest, TraceLinesGoToTheFileAndTheObserver) {
    const std::string file = dir_.File("trace.log");
    // With no trace file named yet, the line reaches only the observer.
    CQuorConfiguration::TraceInformation("Video", "before init");
    ASSERT_EQ(CQuorNode::InitLibrary("trace=" + file), S_OK);
    CQuorConfiguration::TraceInformation("Video", "hello");
    // The file gets a space in place of the line break, so that one trace stays one line. The
    // observer gets the text unchanged.
    CQuorConfiguration::TraceWarning("Video", "two\nlines");
    CQuorConfiguration::TraceError("Kamera 1", "Fehler 0x80004005 bei InitHardware: Load");
    ASSERT_EQ(CQuorNode::ExitLibrary(), S_OK);
    CQuorConfiguration::TraceInformation("Video", "after exit");

    const std::string text = ReadFile(file);
    EXPECT_EQ(text.find("before init"), std::string::npos);
    EXPECT_EQ(text.find("after exit"), std::string::npos);
    EXPECT_NE(text.find(" INFO Video: hello\n"), std::string::npos);
    EXPECT_NE(text.find(" WARN Video: two lines\n"), std::string::npos);
    EXPECT_NE(text.find(" ERROR Kamera 1: Fehler 0x80004005 bei InitHardware: Load\n"),
              std::string::npos);
    // Three traces were made between init and exit. An unfolded line break in the warning would
    // make this four.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // Each line starts with a time stamp "YYYY-MM-DD HH:MM:SS.mmm".
    EXPECT_EQ(text.substr(4, 1), "-");
    // The date takes 10 characters, the space 1 and the time 8, so the point before the
    // milliseconds is at index 19.
    EXPECT_EQ(text.substr(19, 1), ".");

    const auto lines = traces_.Lines();
    ASSERT_EQ(lines.size(), 5u);  // the observer hears them all
    EXPECT_EQ(lines[0].text, "before init");
    EXPECT_EQ(lines[2].level, TraceLevel::Warning);
    EXPECT_EQ(lines[2].text, "two\nlines");
    EXPECT_EQ(lines[3].source, "Kamera 1");
    EXPECT_EQ(lines[4].text, "after exit");
    EXPECT_STREQ(quorapi::TraceLevelName(TraceLevel::Error), "ERROR");
}

TEST_F(LibraryTest, TracesFromManyThreadsKeepWholeLines) {
    const std::string file = dir_.File("trace.log");
    ASSERT_EQ(CQuorNode::InitLibrary("trace=" + file), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Four threads with 200 calls each make 800 lines. The long run of one letter
                // makes a line torn by another thread easy to see.
                CQuorConfiguration::TraceInformation("T" + std::to_string(t), std::string(100, 'x'));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(CQuorNode::ExitLibrary(), S_OK);
    EXPECT_EQ(traces_.Lines().size(), 800u);
    std::istringstream in(ReadFile(file));
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        // The last 102 characters are the colon, the space and the 100 letters.
        ASSERT_EQ(line.substr(line.size() - 102), ": " + std::string(100, 'x'));
    }
    EXPECT_EQ(count, 800);
}

// Regression: a trace call on another thread could still be inside an
// observer after SetTraceObserver({}) had returned, and its owner was gone.
TEST_F(LibraryTest, NoObserverCallIsUnderWayAfterItsRemovalReturned) {
    std::atomic<bool> removed{false};
    std::atomic<bool> lateCall{false};
    std::atomic<bool> running{true};
    quorapi::SetTraceObserver([&](quorapi::TraceLevel, const std::string&, const std::string&) {
        // Keeps each call inside the observer for 20 ms, so that the removal below very likely
        // arrives while one is running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (removed.load()) lateCall = true;
    });
    std::thread tracer([&] {
        while (running.load()) CQuorConfiguration::TraceInformation("Test", "line");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quorapi::SetTraceObserver({});
    // Set only after the removal has returned, so an observer that sees it true was still running
    // too late.
    removed = true;
    // Longer than the observer's 20 ms sleep, which gives a late call time to wake up and report
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = false;
    tracer.join();
    EXPECT_FALSE(lateCall.load());
}

TEST_F(LibraryTest, TimeStampsAreMonotonicHundredNanosecondTicks) {
    EXPECT_EQ(CQuorNode::GetTimeStampFrequency(), 10'000'000);
    std::int64_t first = 0;
    std::int64_t second = 0;
    ASSERT_EQ(CQuorNode::GetTimeStamp(&first), S_OK);
    ASSERT_EQ(CQuorNode::GetTimeStamp(&second), S_OK);
    EXPECT_GT(first, 0);
    EXPECT_GE(second, first);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Turns seconds and nanoseconds into 100 ns ticks: 5 s and 250,000,000 ns give 50,000,000 +
    // 2,500,000 = 52,500,000.
    const std::int64_t ticks = now.tv_sec * 10'000'000LL + now.tv_nsec / 100;
    EXPECT_LT(ticks - second, 10'000'000);  // within a second of the monotonic clock
    EXPECT_LT(CQuorNode::GetTimeStamp(nullptr), 0);
}

TEST_F(LibraryTest, AnInjectedClockReplacesClockAndFrequencyUntilRemoved) {
    std::atomic<std::int64_t> now{1000};
    // The clock refers to a local variable, so it must not be called once this test has ended.
    quorapi::SetTimeStampClock([&now] { return now.load(); }, 1000);
    std::int64_t stamp = 0;
    ASSERT_EQ(CQuorNode::GetTimeStamp(&stamp), S_OK);
    EXPECT_EQ(stamp, 1000);
    now = 1040;
    ASSERT_EQ(CQuorNode::GetTimeStamp(&stamp), S_OK);
    EXPECT_EQ(stamp, 1040);
    EXPECT_EQ(CQuorNode::GetTimeStampFrequency(), 1000);

    quorapi::SetTimeStampClock(nullptr, 0);
    EXPECT_EQ(CQuorNode::GetTimeStampFrequency(), 10'000'000);
    ASSERT_EQ(CQuorNode::GetTimeStamp(&stamp), S_OK);
    EXPECT_GT(stamp, 1040);
}

TEST_F(LibraryTest, DataSizeLimitFromInitLibraryLimitsGrants) {
    ASSERT_EQ(CQuorNode::InitLibrary("dataSizeLimit=1234"), S_OK);
    TestPacket packet;
    // The request for 524288 bytes is cut to 1234. Null data is accepted because its size is 0.
    ASSERT_EQ(packet.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, nullptr, 524288, 0), S_OK);
    EXPECT_EQ(packet.GetDataSizeMax(), 1234);
}

}  // namespace
}  // namespace quorapi_test
