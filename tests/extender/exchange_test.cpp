// The video extender's exchange with its device, against the device
// simulator on 127.0.0.1. Every system here gets a loopback device address
// and the simulator's ports before it reads its parameters.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_state.h"
#include "extender/video_connector_extender.h"
#include "extender/video_system_extender.h"
#include "extender_simulator.h"
#include "net/socket.h"
#include "platform/win32/worker.h"
#include "resources/string_table.h"
#include "tests/support/recording_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Extender = platform::Finished<CVideoSystemVideoExtender>;
using peers::ExtenderSimulator;
using peers::ExtenderSimulatorOptions;
using testing_support::RecordingHost;
using testing_support::TraceRecorder;

constexpr std::uint32_t kLoopback = 0x7F000001;
// The upper limit of a wait. The waits return as soon as their condition holds, so a generous
// value costs time only when a test fails.
constexpr auto kEventually = 5s;
// A few exchange steps (200 ms each): long enough to see a repeat.
constexpr auto kSomeSteps = 700ms;

// Shortens the process-wide socket timings for each test and puts them back afterwards. The
// recorders are members while the systems are locals of the test bodies, so a system's last
// messages during its destruction still find a recorder.
class ExtenderExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old values must be saved before the assignments below, since these settings are
        // global and outlive the test.
        savedRetry_ = net::RetryWaitMs.load();
        savedConnected_ = net::ConnectedWaitMs.load();
        savedTimeout_ = driver::SocketTimeout.load();
        // Reconnection within a few hundred milliseconds; no receive time-out
        // unless a test sets one.
        net::RetryWaitMs = 40;
        net::ConnectedWaitMs = 300;
        driver::SocketTimeout = 0;
    }
    // Runs after the test body has ended, also when an ASSERT ended it early. The body's systems
    // are destroyed by then, so no exchange sees the values change back.
    void TearDown() override {
        net::RetryWaitMs = savedRetry_;
        net::ConnectedWaitMs = savedConnected_;
        driver::SocketTimeout = savedTimeout_;
    }

    // Only writes parameters; the system acts on them at its next ReadParameterList. The VARIANT's
    // type has to match the member that is filled: VT_UI4 goes with ulVal, VT_UI2 with uiVal.
    static void PointAt(Extender& system, const ExtenderSimulator& device) {
        VARIANT address(VT_UI4);
        address.ulVal = kLoopback;
        system.WriteParameter("ipAddress", address);
        system.WriteParameter("deviceAddress", address);
        VARIANT port(VT_UI2);
        port.uiVal = device.DescriptionPort();
        system.WriteParameter("descriptionPort", port);
        port.uiVal = device.CommandPort();
        system.WriteParameter("commandPort", port);
    }

    // Returns a system whose exchange is already running. The device must be set before
    // ReadParameterList, because that call starts the exchange with whatever address and ports it
    // finds. The checks are EXPECTs since gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one.
    static std::unique_ptr<Extender> MakeSystem(const ExtenderSimulator& device) {
        auto system = std::make_unique<Extender>();
        system->SetName("Extender 1");
        PointAt(*system, device);
        EXPECT_EQ(system->ReadParameterList(), S_OK);
        EXPECT_TRUE(system->IsExchangeRunning());
        return system;
    }

    // Polls every 5 ms, so a state that comes and goes between two looks can be missed; wait only
    // for states that last.
    static bool WaitForState(Extender& system, std::int32_t state, std::chrono::milliseconds timeout = kEventually) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            if (system.GetDeviceState() == state) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One more look after the deadline, for a state reached during the last sleep.
        return system.GetDeviceState() == state;
    }

    // Compares by substring, so the fragment may be a whole text or just a part of it.
    std::vector<testing_support::MessageCall> MessagesWith(const std::string& fragment) {
        std::vector<testing_support::MessageCall> found;
        for (const auto& m : host_.Messages()) {
            if (m.text.find(fragment) != std::string::npos) found.push_back(m);
        }
        return found;
    }

    RecordingHost host_;
    TraceRecorder traces_;

private:
    std::uint32_t savedRetry_ = 0, savedConnected_ = 0, savedTimeout_ = 0;
};

TEST_F(ExtenderExchangeTest, DeviceThatAnswersGetsDescriptionStatusRequestAndStartOnce) {
    // Only the reply to the start document is set here; the status reply expected below is the
    // simulator's own default.
    ExtenderSimulator device({.startReply = "<ZORAbenchReply><Started/></ZORAbenchReply>"});
    device.Start();
    auto system = MakeSystem(device);

    ASSERT_TRUE(device.WaitForCount("startMeasurement", 1, kEventually)) << "sequence so far: " << device.Sequence().size();
    ASSERT_TRUE(WaitForState(*system, DS_MEASURING));
    // Watches on for a few steps after the state is reached, as a document sent twice would only
    // show up later.
    std::this_thread::sleep_for(kSomeSteps);
    EXPECT_EQ(device.Sequence(), (std::vector<std::string>{"description", "getStatus", "startMeasurement"}))
        << "nothing more is sent once measuring";
    const auto received = device.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].port, peers::DevicePort::Description);
    EXPECT_EQ(received[0].text, system->DescriptionDocument()) << "sent without its ending zero";
    EXPECT_EQ(received[1].text, system->StatusRequestDocument());
    EXPECT_EQ(received[2].text, system->StartDocument());
    EXPECT_EQ(system->GetDeviceState(), DS_MEASURING);

    // Both replies are traced once, as information under "Video".
    for (const std::string reply : {"<ZORAbenchReply><Status>ready</Status></ZORAbenchReply>",
                                    "<ZORAbenchReply><Started/></ZORAbenchReply>"}) {
        int seen = 0;
        for (const auto& line : traces_.Lines()) {
            // The trace holds other lines too, so only exact matches are counted; source and level
            // are checked on those.
            if (line.text != reply) continue;
            ++seen;
            EXPECT_EQ(line.source, driver::DRIVER_TRACE_SOURCE);
            EXPECT_EQ(line.level, quorapi::TraceLevel::Information);
        }
        EXPECT_EQ(seen, 1) << reply;
    }
}

TEST_F(ExtenderExchangeTest, StatusRequestIsRepeatedUntilTheDeviceAnswers) {
    for (const int unanswered : {1, 3}) {
        ExtenderSimulator device({.unansweredStatusRequests = unanswered});
        device.Start();
        // Declared after the device and so destroyed before it: in each pass the simulator is
        // still there when the system shuts down.
        auto system = MakeSystem(device);
        ASSERT_TRUE(device.WaitForCount("startMeasurement", 1, kEventually)) << unanswered;
        std::vector<std::string> expected{"description"};
        // The request that is answered comes on top of the unanswered ones: with 3 unanswered the
        // device gets four "getStatus" between the description and the start.
        expected.insert(expected.end(), static_cast<std::size_t>(unanswered + 1), "getStatus");
        expected.push_back("startMeasurement");
        EXPECT_EQ(device.Sequence(), expected) << unanswered << " unanswered";
    }
}

TEST_F(ExtenderExchangeTest, DeviceThatNeverAnswersIsAskedOnEveryStepAndNeverStarted) {
    ExtenderSimulator device({.unansweredStatusRequests = ExtenderSimulator::kNeverAnswer});
    device.Start();
    auto system = MakeSystem(device);
    ASSERT_TRUE(device.WaitForCount("getStatus", 4, kEventually));
    const auto sequence = device.Sequence();
    EXPECT_EQ(sequence.front(), "description");
    EXPECT_EQ(device.Count("description"), 1u);
    EXPECT_EQ(device.Count("startMeasurement"), 0u);
    EXPECT_EQ(system->GetDeviceState(), DS_REQUEST_STATUS);
    // One request per step (200 ms): the four came within about 800 ms.
    const auto received = device.Received();
    // Entry 0 is the description, so entry 1 is the first status request. Three steps of 200 ms
    // lie between the first and the fourth, nominally 600 ms; the bounds leave room for a busy
    // machine.
    const auto spread = received.back().at - received[1].at;
    EXPECT_GE(spread, 400ms);
    EXPECT_LE(spread, 2000ms);
}

TEST_F(ExtenderExchangeTest, LinkThatDropsAndComesBackStartsTheSequenceAgain) {
    // A device that never answers keeps the system sending requests, and it is a request that
    // finds the device gone.
    ExtenderSimulator device({.unansweredStatusRequests = ExtenderSimulator::kNeverAnswer});
    device.Start();
    auto system = MakeSystem(device);
    ASSERT_TRUE(device.WaitForCount("getStatus", 2, kEventually));

    // The device goes: the next status request is refused, the command
    // socket closes and the exchange waits for its sockets.
    device.Stop();
    ASSERT_TRUE(WaitForState(*system, DS_WAIT_SOCKETS)) << system->GetDeviceState();

    // The new behaviour is set and the record emptied before the device starts again. Clearing
    // after the start could lose the description that the test expects first.
    device.SetUnansweredStatusRequests(0);
    device.Clear();
    device.Start();
    ASSERT_TRUE(device.WaitForCount("startMeasurement", 1, kEventually));
    const auto sequence = device.Sequence();
    // A minimum rather than an exact sequence: while the link is being rebuilt a document may be
    // sent more than once, so only the first and the last entry are fixed.
    ASSERT_GE(sequence.size(), 3u);
    EXPECT_EQ(sequence.front(), "description") << "the device is described again";
    EXPECT_EQ(sequence.back(), "startMeasurement");
    EXPECT_TRUE(WaitForState(*system, DS_MEASURING));
}

TEST_F(ExtenderExchangeTest, DescriptionSocketEventsAreWordedAndCommandSocketEventsAreNot) {
    // Set before the system is made, so its sockets run with this time-out from the start;
    // TearDown restores the saved value.
    driver::SocketTimeout = 300;  // both sockets hear nothing for longer than this
    ExtenderSimulator device({.unansweredStatusRequests = ExtenderSimulator::kNeverAnswer});
    device.Start();
    auto system = MakeSystem(device);
    // The reason for 10060 is taken from the string table, so the test follows a change of its
    // wording there.
    const std::string receiveError =
        "Extender 1: Error receiving data (error code: 10060). " + std::string(resources::LoadString(371));
    const auto end = Clock::now() + kEventually;
    while (Clock::now() < end && MessagesWith(receiveError).empty()) std::this_thread::sleep_for(10ms);
    // Further time-outs repeat the same events, which are held back.
    std::this_thread::sleep_for(kSomeSteps);

    struct Expected {
        std::string text;
        std::int32_t severity;
    };
    for (const Expected& e : {Expected{"Extender 1: Socket connected.", MS_INFORMATION},
                              Expected{"Extender 1: Lost connection.", MS_ERROR},
                              Expected{receiveError, MS_ERROR}}) {
        const auto found = MessagesWith(e.text);
        // Exactly one proves two things: the command socket's events, which would give a second
        // message, are not worded, and repeated events are held back.
        ASSERT_EQ(found.size(), 1u) << e.text << ": once, for the description socket only";
        EXPECT_EQ(found[0].severity, e.severity) << e.text;
        EXPECT_EQ(traces_.Matching(e.text).size(), 1u) << e.text;
    }
}

TEST_F(ExtenderExchangeTest, TeardownStopsTheExchangeAndStopsAMeasuringDeviceOnce) {
    struct Case {
        int unanswered;
        std::int32_t stateBefore;
        std::size_t stopDocuments;
    };
    // A device that is measuring gets one stop document at the teardown; one still being asked for
    // its status was never started and gets none.
    for (const Case c : {Case{0, DS_MEASURING, 1}, Case{ExtenderSimulator::kNeverAnswer, DS_REQUEST_STATUS, 0}}) {
        ExtenderSimulator device({.unansweredStatusRequests = c.unanswered});
        device.Start();
        auto system = MakeSystem(device);
        ASSERT_TRUE(WaitForState(*system, c.stateBefore));
        // Makes sure a request has reached the device, so that in the case without an answer the
        // teardown meets an exchange that has already asked.
        ASSERT_TRUE(device.WaitForCount("getStatus", 1, kEventually));
        // Copied now because the system no longer exists when the text is compared.
        const std::string stopDocument = system->StopDocument();
        // Drops the messages of the connection phase; what is counted below comes from the
        // teardown.
        host_.Clear();

        const auto before = Clock::now();
        // Destroying the system is the action under test, and the time measured is that of the
        // whole destruction.
        system.reset();
        // A step waiting for a reply ends at once.
        EXPECT_LT(Clock::now() - before, 1500ms) << "teardown took too long";
        if (c.stopDocuments > 0) {
            ASSERT_TRUE(device.WaitForCount("stopMeasurement", 1, kEventually));
        }
        // Counted only after the stop document has arrived, which would otherwise look like
        // something sent after the teardown.
        const std::size_t received = device.Received().size();
        std::this_thread::sleep_for(kSomeSteps);
        EXPECT_EQ(device.Received().size(), received) << "nothing is sent after the teardown";
        EXPECT_EQ(device.Count("stopMeasurement"), c.stopDocuments) << "state " << c.stateBefore;
        if (c.stopDocuments > 0) {
            EXPECT_EQ(device.Received().back().text, stopDocument);
        }

        // The description socket's closing is reported as information.
        const auto closed = MessagesWith("Extender 1: Socket disconnected.");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].severity, MS_INFORMATION);
    }
}

TEST_F(ExtenderExchangeTest, ChangedDeviceParametersMakeTheSocketsAnew) {
    ExtenderSimulator first;
    ExtenderSimulator second;
    first.Start();
    second.Start();
    auto system = MakeSystem(first);
    ASSERT_TRUE(WaitForState(*system, DS_MEASURING));

    // Reading the same parameters again keeps the exchange as it is.
    CUDPClient* const socket = system->GetDescriptionSocket();
    ASSERT_EQ(system->ReadParameterList(), S_OK);
    EXPECT_EQ(system->GetDescriptionSocket(), socket);
    EXPECT_EQ(system->GetDeviceState(), DS_MEASURING);

    PointAt(*system, second);
    ASSERT_EQ(system->ReadParameterList(), S_OK);
    // Discards what the first device received up to the switch, so the check at the end covers
    // only what comes after it.
    first.Clear();
    // The port is compared instead of the socket's pointer, since a new socket may be allocated at
    // the address of the old one.
    EXPECT_EQ(system->GetDeviceLink().descriptionPort, second.DescriptionPort());
    ASSERT_TRUE(second.WaitForCount("startMeasurement", 1, kEventually));
    EXPECT_EQ(second.Sequence(), (std::vector<std::string>{"description", "getStatus", "startMeasurement"}));
    std::this_thread::sleep_for(kSomeSteps);
    EXPECT_TRUE(first.Received().empty()) << "the old device hears nothing more";
}

TEST_F(ExtenderExchangeTest, FirstStreamPortParameterNumbersTheConnectors) {
    ExtenderSimulator device;
    device.Start();
    // Made by hand and not with MakeSystem, which would read the parameters before the first
    // stream port is written.
    auto system = std::make_unique<Extender>();
    PointAt(*system, device);
    VARIANT first(VT_UI2);
    first.uiVal = 5000;
    system->WriteParameter("firstStreamPort", first);
    ASSERT_EQ(system->ReadParameterList(), S_OK);
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
        // The connectors are added after the reading, because each takes its number from the
        // counter at the moment it is made.
        CNode* node = system->AddChildNode(NT_CONNECTOR, VST_VIDEO_EXTENDER);
        ASSERT_NE(node, nullptr);
        ports.push_back(dynamic_cast<CVideoConnectorVideoExtender&>(*node).GetStreamPort());
    }
    EXPECT_EQ(ports, (std::vector<int>{5000, 5001}));
    // Connectors made keep their ports: a later reading changes no numbering.
    first.uiVal = 6000;
    system->WriteParameter("firstStreamPort", first);
    ASSERT_EQ(system->ReadParameterList(), S_OK);
    // Two connectors moved the counter from 5000 to 5002. Had the second reading taken effect on
    // it, it would stand at 6000.
    EXPECT_EQ(system->nextStreamPort, 5002);
}

}  // namespace
