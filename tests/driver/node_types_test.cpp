// The node types the driver library registers, and how nodes made through
// them end: every thread stops before any part of a node is destroyed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/driver_state.h"
#include "driver/video_nodes.h"
#include "extender/video_connector_extender.h"
#include "extender/video_system_extender.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_connector_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"
#include "platform/win32/event.h"
#include "platform/win32/worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Which class a factory makes for a pair of codes.
enum class Made { None, DirectShowSystem, IPSystem, ExtenderSystem, IPConnector,
                  ExtenderConnector, DirectShowChannel, IPChannel };

Made Classify(CNode* node) {
    if (node == nullptr) return Made::None;
    if (dynamic_cast<CVideoSystemVideoExtender*>(node)) return Made::ExtenderSystem;
    if (dynamic_cast<CVideoSystemIPCamera*>(node)) return Made::IPSystem;
    if (dynamic_cast<CVideoSystem*>(node)) return Made::DirectShowSystem;
    if (dynamic_cast<CVideoConnectorVideoExtender*>(node)) return Made::ExtenderConnector;
    if (dynamic_cast<CVideoConnectorIPCamera*>(node)) return Made::IPConnector;
    if (dynamic_cast<CVideoChannelIPCamera*>(node)) return Made::IPChannel;
    if (dynamic_cast<CVideoChannel*>(node)) return Made::DirectShowChannel;
    return Made::None;
}

TEST(NodeFactoryTest, CodesMakeTheDriversClasses) {
    CVideoConfiguration configuration;
    platform::Finished<CVideoSystemIPCamera> system;
    platform::Finished<CVideoConnectorIPCamera> connector;
    platform::Finished<CVideoChannelIPCamera> channel;
    struct Case {
        CNode* parent;
        std::uint16_t type, subtype;
        Made expected;
    };
    const Case cases[] = {
        {&configuration, 16, 1, Made::DirectShowSystem},
        {&configuration, 16, 3, Made::IPSystem},
        {&configuration, 0, 3, Made::IPSystem},  // the type is not looked at
        {&configuration, 16, 807, Made::ExtenderSystem},
        {&configuration, 16, 810, Made::ExtenderSystem},
        {&configuration, 16, 2, Made::None},
        {&system, 48, 1, Made::DirectShowChannel},
        {&system, 48, 2, Made::IPChannel},
        {&system, 21, 3, Made::IPConnector},
        {&system, 21, 807, Made::ExtenderConnector},  // port 0 outside an extender system
        {&system, 21, 1, Made::None},
        {&system, 16, 3, Made::None},
        {&connector, 48, 1, Made::DirectShowChannel},
        {&connector, 7, 2, Made::IPChannel},
        {&connector, 48, 3, Made::None},
        {&channel, 48, 2, Made::None},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CNode> node(c.parent->CreateChildNode(c.type, c.subtype));
        EXPECT_EQ(Classify(node.get()), c.expected) << "(" << c.type << ", " << c.subtype << ")";
    }
}

TEST(NodeFactoryTest, ExtenderConnectorsGetConsecutivePortsPerSystem) {
    // Made without parameters: the device exchange never starts.
    platform::Finished<CVideoSystemVideoExtender> first;
    platform::Finished<CVideoSystemVideoExtender> second;
    std::unique_ptr<CNode> a(first.CreateChildNode(21, 807));
    std::unique_ptr<CNode> b(first.CreateChildNode(21, 807));
    std::unique_ptr<CNode> c(second.CreateChildNode(21, 807));
    EXPECT_EQ(dynamic_cast<CVideoConnectorVideoExtender&>(*a).streamPort, 1234);
    EXPECT_EQ(dynamic_cast<CVideoConnectorVideoExtender&>(*b).streamPort, 1235);
    EXPECT_EQ(dynamic_cast<CVideoConnectorVideoExtender&>(*c).streamPort, 1234);
    EXPECT_EQ(first.ipAddress, 0xC0A802C7u) << "the device's factory address, never contacted here";

    platform::Finished<CVideoSystemIPCamera> camera;
    std::unique_ptr<CNode> plain(camera.CreateChildNode(21, 807));
    EXPECT_EQ(dynamic_cast<CVideoConnectorVideoExtender&>(*plain).streamPort, 0)
        << "no extender system numbers it";
}

// A host whose status callback blocks while armed, as a slow host does.
struct SlowStatusHost {
    static inline platform::ManualResetEvent entered{false};
    static inline platform::ManualResetEvent release{true};
    static std::int32_t OnStatus(std::int32_t, const char16_t*) {
        if (!release.IsSet()) {
            entered.Set();
            release.Wait(10000);
        }
        return 0;
    }
    SlowStatusHost() {
        entered.Reset();
        release.Reset();
        driver::SetHostCallbacks(nullptr, nullptr, &OnStatus, 0);
    }
    ~SlowStatusHost() {
        release.Set();
        driver::SetHostCallbacks(nullptr, nullptr, nullptr, 0);
    }
};

// An IP camera system with one connector and one channel, made through the
// factories as the host library makes them.
CVideoConnectorIPCamera* AddCamera(CVideoConfiguration& configuration) {
    auto* system = configuration.AddSystem(16, VST_IPCAMERA);
    auto* connector = dynamic_cast<CQuorNode&>(*system).AddChildNode(21, VST_IPCAMERA);
    (void)dynamic_cast<CQuorNode&>(*connector).AddChildNode(48, VST_IPCAMERA_CHANNEL);
    return dynamic_cast<CVideoConnectorIPCamera*>(connector);
}

// Regression: a connector deleted while its initialisation thread ran
// aborted the host ("pure virtual method called"): the base destructor joined
// the thread only after the connector's own part was gone, while the thread
// still went on to build its stream URL.
TEST(NodeLifetimeTest, ClearingTheTreeDuringAnInitialisationWaitsForItWithTheNodeWhole) {
    SlowStatusHost host;
    CVideoConfiguration configuration;
    CVideoConnectorIPCamera* connector = AddCamera(configuration);
    ASSERT_NE(connector, nullptr);
    connector->SetInitWaitMs(10);
    ASSERT_EQ(connector->ParalellStart_InitHardware(nullptr), S_OK);
    ASSERT_TRUE(SlowStatusHost::entered.Wait(5000)) << "the initialisation reached the host";
    EXPECT_EQ(connector->ParalellWaitFor_InitHardware(nullptr), E_FAIL) << "the wait gives up";

    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SlowStatusHost::release.Set();
    });
    configuration.Clear();  // the thread goes on with the whole node, then ends
    releaser.join();
    EXPECT_EQ(configuration.GetChildNodeCount(), 0);
}

// Regression: an acquisition started and never stopped left the periodic
// worker calling into a connector whose destructors had begun.
TEST(NodeLifetimeTest, ClearingTheTreeDuringAnAcquisitionStopsTheReaderFirst) {
    CVideoConfiguration configuration;
    for (int i = 0; i < 4; ++i) {
        CVideoConnectorIPCamera* connector = AddCamera(configuration);
        ASSERT_NE(connector, nullptr);
        ASSERT_EQ(connector->PrepareAcquisition(nullptr), S_OK);
        (void)connector->StartAcquisition(nullptr);
    }
    const auto before = Clock::now();
    configuration.Clear();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
}


}  // namespace
