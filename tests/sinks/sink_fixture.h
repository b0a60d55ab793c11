#pragma once

// A small host tree for the sink tests: configuration, system, a connector
// that reports a measured frame rate, and a channel with a name and an id,
// plus the recording host and the trace recorder.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver/video_nodes.h"
#include "ffmpeg/owners.h"
#include "quorapi/quorapi.h"
#include "resources/substitute_picture.h"
#include "tests/support/recording_host.h"

namespace sinks_test {

using ffmpeg::AvPacketPtr;
using testing_support::ManualClock;

class TestConnector : public CQuorConnector, public IStreamFrameRate {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t) override {
        return type == NT_PACKET ? new CQuorPacket : nullptr;
    }
    double GetFrameRate() override { return frameRateHz; }
    double frameRateHz = 0.0;
};

class TestSystem : public CQuorSystem {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t) override {
        return type == NT_CONNECTOR ? new TestConnector : nullptr;
    }
};

class TestConfiguration : public CQuorConfiguration {
public:
    CNode* CreateChildNode(std::uint16_t type, std::uint16_t) override {
        return type == NT_SYSTEM ? new TestSystem : nullptr;
    }
};

class SinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto* system = static_cast<TestSystem*>(configuration.AddSystem(NT_SYSTEM, 3));
        ASSERT_NE(system, nullptr);
        connector = static_cast<TestConnector*>(system->AddChildNode(NT_CONNECTOR, 3));
        ASSERT_NE(connector, nullptr);
        channel = static_cast<CQuorPacket*>(connector->AddChildNode(NT_PACKET, 2));
        ASSERT_NE(channel, nullptr);
        channel->SetName("Camera 1");
        ASSERT_NE(channel->GetId(), 0u);
        SetGrantedSize(8388608);
    }

    // The channel's granted maximum data size, as the host grants it.
    void SetGrantedSize(std::int32_t size) {
        channel->SetDataSizeLimit(size);
        ASSERT_EQ(channel->SetDataFormatDynamic(DT_PICTURE_DYNAMIC, SubstitutePicture, 8388608,
                                                SubstitutePictureSize),
                  0);
    }

    std::int32_t ChannelId() const { return static_cast<std::int32_t>(channel->GetId()); }

    testing_support::RecordingHost host;
    testing_support::TraceRecorder traces;
    TestConfiguration configuration;
    TestConnector* connector = nullptr;
    CQuorPacket* channel = nullptr;
};

}  // namespace sinks_test
