// How the IP camera system walks its connectors for each acquisition step:
// in order, skipping inactive connectors and connectors without channels,
// ending at the first failure, refusing a child that is no connector; the
// data time-out of the initialisation and the start time of the acquisition.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/node_factory.h"
#include "driver/parallel_messages.h"
#include "driver/video_nodes.h"
#include "ipcamera/node_types.h"
#include "ipcamera/video_system_ipcamera.h"
#include "resources/string_table.h"
#include "tests/support/recording_host.h"

namespace {

constexpr std::uint16_t kWalkConnector = 900;
constexpr std::uint16_t kPlainChannel = 901;

std::vector<std::string> g_calls;
std::string g_failing;  // "name:step" that fails

// A connector that records each step it is asked for.
class WalkConnector : public CVideoConnectorBase {
public:
    HRESULT InitHardware(char16_t*) override { return Step("InitHardware"); }
    HRESULT ParalellStart_InitHardware(char16_t*) override { return Step("ParalellStart"); }
    HRESULT ParalellWaitFor_InitHardware(char16_t*) override { return Step("ParalellWaitFor"); }
    HRESULT PrepareAcquisition(char16_t*) override { return Step("Prepare"); }
    HRESULT StartAcquisition(char16_t*) override { return Step("Start"); }
    HRESULT StopAcquisition(char16_t*) override { return Step("Stop"); }
    HRESULT FinishAcquisition(char16_t*) override { return Step("Finish"); }

private:
    HRESULT Step(const char* step) {
        const std::string call = GetName() + ":" + step;
        g_calls.push_back(call);
        return call == g_failing ? E_FAIL : S_OK;
    }
};

struct Child {
    enum Kind { kConnector, kChannel } kind;
    bool active = true;
    bool withChannel = true;
};

struct Step {
    const char* name;
    std::function<HRESULT(CVideoSystemIPCamera&, char16_t*)> run;
    bool announcesCollectorStatus;  // else a null status text
};

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipcamera::RegisterNodeTypes();
        driver::RegisterNodeType(driver::NodeParent::System, NT_CONNECTOR, kWalkConnector,
                                 &driver::MakeFinished<WalkConnector>);
        driver::RegisterNodeType(driver::NodeParent::System, NT_PACKET, kPlainChannel,
                                 &driver::MakeFinished<CVideoChannelBase>);
        driver::RegisterNodeType(driver::NodeParent::Connector, driver::kAnyNodeType, kPlainChannel,
                                 &driver::MakeFinished<CVideoChannelBase>);
        g_calls.clear();
        g_failing.clear();
        // The initialisation's status line, as InitHardware of the driver sets it.
        CParallelMessageCallback::SetFormatId(resources::IDS_INITIALIZING_FORMAT);
    }
    void TearDown() override { driver::ClearNodeTypes(); }

    CVideoSystemIPCamera* Build(const std::vector<Child>& children) {
        auto* system = dynamic_cast<CVideoSystemIPCamera*>(configuration_.AddSystem(16, VST_IPCAMERA));
        EXPECT_NE(system, nullptr);
        int n = 0;
        for (const Child& child : children) {
            ++n;
            CNode* node = child.kind == Child::kConnector ? system->AddChildNode(NT_CONNECTOR, kWalkConnector)
                                                          : system->AddChildNode(NT_PACKET, kPlainChannel);
            EXPECT_NE(node, nullptr);
            if (node == nullptr) continue;
            node->SetName("c" + std::to_string(n));
            node->SetActive(child.active);
            if (child.kind == Child::kConnector && child.withChannel) {
                EXPECT_NE(dynamic_cast<WalkConnector*>(node)->AddChildNode(NT_PACKET, kPlainChannel), nullptr);
            }
        }
        return system;
    }

    testing_support::ManualClock clock_;
    testing_support::RecordingHost host_;
    testing_support::TraceRecorder traces_;
    CVideoConfiguration configuration_;
};

const std::vector<Step>& Steps() {
    static const std::vector<Step> steps = {
        {"InitHardware", [](CVideoSystemIPCamera& s, char16_t* b) { return s.InitHardware(b); }, true},
        {"ParalellStart", [](CVideoSystemIPCamera& s, char16_t* b) { return s.ParalellStart_InitHardware(b); },
         true},
        {"ParalellWaitFor", [](CVideoSystemIPCamera& s, char16_t* b) { return s.ParalellWaitFor_InitHardware(b); },
         true},
        {"Prepare", [](CVideoSystemIPCamera& s, char16_t* b) { return s.PrepareAcquisition(b); }, false},
        {"Start", [](CVideoSystemIPCamera& s, char16_t* b) { return s.StartAcquisition(b); }, false},
        {"Stop", [](CVideoSystemIPCamera& s, char16_t* b) { return s.StopAcquisition(b); }, false},
        {"Finish", [](CVideoSystemIPCamera& s, char16_t* b) { return s.FinishAcquisition(b); }, false},
    };
    return steps;
}

TEST_F(WalkTest, EveryStepWalksTheConnectorsByTheSameRules) {
    using K = Child;
    struct Layout {
        const char* what;
        std::vector<Child> children;
        const char* failing;  // connector whose step fails, or ""
        std::vector<std::string> called;
        HRESULT result;
    };
    const Layout layouts[] = {
        {"inactive and channel-less connectors are skipped",
         {{K::kConnector}, {K::kConnector, false}, {K::kConnector, true, false}, {K::kConnector}},
         "",
         {"c1", "c4"},
         S_OK},
        {"the first failure ends the walk", {{K::kConnector}, {K::kConnector}, {K::kConnector}}, "c2", {"c1", "c2"},
         E_FAIL},
        {"a child that is no connector ends the walk", {{K::kConnector}, {K::kChannel}, {K::kConnector}}, "",
         {"c1"}, E_INVALIDARG},
        {"an inactive child that is no connector ends it as well",
         {{K::kChannel, false}, {K::kConnector}}, "", {}, E_INVALIDARG},
    };
    for (const Layout& layout : layouts) {
        for (const Step& step : Steps()) {
            SCOPED_TRACE(std::string(layout.what) + ", " + step.name);
            configuration_.Clear();
            CVideoSystemIPCamera* system = Build(layout.children);
            ASSERT_NE(system, nullptr);
            g_calls.clear();
            g_failing = *layout.failing != '\0' ? std::string(layout.failing) + ":" + step.name : "";
            host_.Clear();
            traces_.Clear();
            char16_t buffer[256] = {};
            EXPECT_EQ(step.run(*system, buffer), layout.result);
            std::vector<std::string> expected;
            for (const std::string& name : layout.called) expected.push_back(name + ":" + step.name);
            EXPECT_EQ(g_calls, expected);
            // One status text before each connector's step.
            const auto status = host_.StatusCalls();
            ASSERT_EQ(status.size(), layout.called.size());
            for (const auto& call : status) EXPECT_EQ(call.text.has_value(), step.announcesCollectorStatus);
            EXPECT_EQ(traces_.Matching("pModule==NULL").size(), layout.result == E_INVALIDARG ? 1u : 0u);
        }
    }
}

TEST_F(WalkTest, InitialisationSetsTheDataTimeOutAndTheStartItsTime) {
    CVideoSystemIPCamera* empty = Build({});
    empty->SetDataTimeout(123);
    const std::int64_t before = empty->acquisitionStartTime.load();
    clock_.Advance(777);
    EXPECT_EQ(empty->InitHardware(nullptr), S_OK);
    EXPECT_EQ(empty->StartAcquisition(nullptr), S_OK);
    EXPECT_EQ(empty->GetDataTimeout(), 123u) << "a system without children is left as it is";
    EXPECT_EQ(empty->acquisitionStartTime.load(), before);

    CVideoSystemIPCamera* system = Build({{Child::kConnector}});
    system->SetDataTimeout(123);
    EXPECT_EQ(system->InitHardware(nullptr), S_OK);
    EXPECT_EQ(system->GetDataTimeout(), 5000u);
    system->SetDataTimeout(123);
    EXPECT_EQ(system->ParalellStart_InitHardware(nullptr), S_OK);
    EXPECT_EQ(system->GetDataTimeout(), 5000u);
    clock_.Advance(5000);
    EXPECT_EQ(system->StartAcquisition(nullptr), S_OK);
    EXPECT_EQ(system->acquisitionStartTime.load(), clock_.Now());
}

}  // namespace
