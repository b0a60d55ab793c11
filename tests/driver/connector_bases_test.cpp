#include "driver/connector_bases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/win32/event.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connector whose initialisation blocks until released or cancelled, and
// that writes to its own members afterwards, as a stream opening does.
class BlockingConnectorNode : public CVideoConnectorAsyncControl {
public:

    HRESULT InitHardware(char16_t* messageBuffer) override {
        EXPECT_NE(messageBuffer, nullptr) << "the thread passes a buffer of its own";
        cancel.Reset();  // a cancel belongs to the opening it was meant for
        started.Set();
        platform::WaitAny(release, cancel, 10000);
        writtenAfterRelease.assign(1024, 0x5A);  // touches this object after the wait
        return cancel.IsSet() ? E_FAIL : result_;
    }
    HRESULT ProcessPeriod() override {
        ++periods;
        return S_OK;
    }
    double GetSampleRate() override { return rateHz; }

    void CancelInitHardware() override { cancel.Set(); }

    platform::ManualResetEvent started{false};
    platform::ManualResetEvent release{false};
    platform::ManualResetEvent cancel{false};
    std::vector<unsigned char> writtenAfterRelease;
    std::atomic<int> periods{0};
    double rateHz = 10.0;

protected:
    explicit BlockingConnectorNode(HRESULT result = S_OK) : result_(result) {}

private:
    HRESULT result_;
};
using BlockingConnector = platform::Finished<BlockingConnectorNode>;

TEST(AsyncControlTest, WaitWithoutStartReturnsTheLastResultAtOnce) {
    BlockingConnector connector;
    const auto before = Clock::now();
    EXPECT_EQ(connector.ParalellWaitFor_InitHardware(nullptr), S_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(100));
}

TEST(AsyncControlTest, WaitCollectsTheResultOfTheThread) {
    BlockingConnector connector(E_INVALIDARG);
    ASSERT_EQ(connector.ParalellStart_InitHardware(nullptr), S_OK);
    ASSERT_TRUE(connector.started.Wait(5000));
    connector.release.Set();
    EXPECT_EQ(connector.ParalellWaitFor_InitHardware(nullptr), E_INVALIDARG);
}

// Regression: an initialisation whose wait had given up went on and later
// closed the stream and released the sink while the host's thread stopped and
// finished the acquisition on them. The wait now ends the thread before it
// returns: nothing runs on after the failure was reported.
TEST(AsyncControlTest, SlowInitialisationIsEndedWhenTheWaitGivesUp) {
    BlockingConnector connector(S_OK);
    connector.SetInitWaitMs(50);
    ASSERT_EQ(connector.ParalellStart_InitHardware(nullptr), S_OK);
    ASSERT_TRUE(connector.started.Wait(5000));
    const auto before = Clock::now();
    EXPECT_EQ(connector.ParalellWaitFor_InitHardware(nullptr), E_FAIL);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(2000));
    EXPECT_TRUE(connector.cancel.IsSet()) << "the opening was cancelled";
    EXPECT_EQ(connector.writtenAfterRelease.size(), 1024u) << "the thread had ended when the wait returned";
    connector.SetInitWaitMs(5000);
    EXPECT_EQ(connector.ParalellWaitFor_InitHardware(nullptr), E_FAIL) << "the cancelled result";
}

// Regression: the initialisation thread outlived its connector when the wait
// had given up and the configuration was cleared, and then wrote to freed
// memory. Destruction now ends the thread first, before any destructor.
TEST(AsyncControlTest, DestructionWaitsForItsInitialisationThread) {
    auto connector = std::make_unique<BlockingConnector>();
    connector->SetInitWaitMs(10);
    ASSERT_EQ(connector->ParalellStart_InitHardware(nullptr), S_OK);
    ASSERT_TRUE(connector->started.Wait(5000));
    EXPECT_EQ(connector->ParalellWaitFor_InitHardware(nullptr), E_FAIL);
    const auto before = Clock::now();
    connector.reset();  // cancels the blocked opening and joins the thread
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(2000));
}

TEST(AsyncControlTest, NewStartEndsAStaleInitialisation) {
    BlockingConnector connector;
    connector.SetInitWaitMs(10);
    ASSERT_EQ(connector.ParalellStart_InitHardware(nullptr), S_OK);
    ASSERT_TRUE(connector.started.Wait(5000));
    ASSERT_EQ(connector.ParalellWaitFor_InitHardware(nullptr), E_FAIL);
    connector.started.Reset();
    ASSERT_EQ(connector.ParalellStart_InitHardware(nullptr), S_OK);
    ASSERT_TRUE(connector.started.Wait(5000));
    connector.release.Set();
    connector.SetInitWaitMs(5000);
    EXPECT_EQ(connector.ParalellWaitFor_InitHardware(nullptr), S_OK);
}

// A configuration with thousands of connectors must not start a thread for
// each at once: a start pass waits for a free place instead.
TEST(AsyncControlTest, InitialisationThreadsThatRunAtOnceAreBounded) {
    constexpr int kConnectors = CVideoConnectorAsyncControl::kMaxInitThreads + 4;
    std::vector<std::unique_ptr<BlockingConnector>> connectors;
    for (int i = 0; i < kConnectors; ++i) connectors.push_back(std::make_unique<BlockingConnector>());
    // The host's start pass, on a thread of its own: it stalls at the first
    // connector that finds no place.
    std::atomic<int> startsDone{0};
    std::thread host([&] {
        for (auto& connector : connectors) {
            (void)connector->ParalellStart_InitHardware(nullptr);
            ++startsDone;
        }
    });
    for (int i = 0; i < CVideoConnectorAsyncControl::kMaxInitThreads; ++i) {
        ASSERT_TRUE(connectors[i]->started.Wait(5000)) << "connector " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(startsDone.load(), CVideoConnectorAsyncControl::kMaxInitThreads);
    EXPECT_FALSE(connectors[CVideoConnectorAsyncControl::kMaxInitThreads]->started.IsSet());

    for (auto& connector : connectors) connector->release.Set();  // places free up
    host.join();
    for (auto& connector : connectors) EXPECT_EQ(connector->ParalellWaitFor_InitHardware(nullptr), S_OK);
}

TEST(PeriodicBaseTest, RatesUpToOneThousandHertzStartTheWorker) {
    struct Case {
        double rateHz;
        HRESULT prepare;
        HRESULT start;
    };
    for (const Case& c : {Case{1000.0, S_OK, S_OK}, Case{1000.5, E_FAIL, E_FAIL}}) {
        BlockingConnector connector;
        connector.rateHz = c.rateHz;
        EXPECT_EQ(connector.PrepareAcquisition(nullptr), c.prepare) << c.rateHz;
        EXPECT_EQ(connector.StartAcquisition(nullptr), c.start) << c.rateHz;
        EXPECT_EQ(connector.StopAcquisition(nullptr), S_OK);
    }
}

TEST(PeriodicBaseTest, WorkerCallsProcessPeriodBetweenStartAndStop) {
    BlockingConnector connector;
    connector.rateHz = 200.0;
    ASSERT_EQ(connector.PrepareAcquisition(nullptr), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(connector.periods.load(), 0) << "no call before the start";
    ASSERT_EQ(connector.StartAcquisition(nullptr), S_OK);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (connector.periods.load() < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(connector.periods.load(), 3);
    EXPECT_EQ(connector.StopAcquisition(nullptr), S_OK);
    const int afterStop = connector.periods.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(connector.periods.load(), afterStop);
}

TEST(PeriodicBaseTest, StopWithoutPrepareSucceeds) {
    BlockingConnector connector;
    EXPECT_EQ(connector.StopAcquisition(nullptr), S_OK);
    EXPECT_EQ(connector.StartAcquisition(nullptr), E_FAIL);
}

}  // namespace
