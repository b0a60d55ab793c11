/*
 * Sets up local camera tests without real hardware and provides short builders for formats,
 * cameras and systems. SetUp installs the virtual backend and empties the global configuration;
 * tests then add cameras to the backend and systems to the configuration, and read the outcome
 * from the host and trace recorders. The configuration, the faults and the backend are global
 * state, so TearDown resets them and compares the count of live objects with the one taken at the
 * start.
 */
#pragma once

// The fixture of the local camera tests: virtual cameras installed as the
// capture layer's backend, an empty driver configuration, a recording host
// and the trace lines. Every test leaves no capture-layer object behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directshow/capture_devices.h"
#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "driver/parallel_messages.h"
#include "driver/video_nodes.h"
#include "platform/capture/virtual/virtual_camera.h"
#include "tests/support/recording_host.h"

namespace directshow_test {

// The interval is the time per frame in units of 100 ns: 333333 is about 30 frames per second,
// 100000 is 100.
inline dshow::VideoFormat Format(const dshow::GUID& subtype, std::int32_t width, std::int32_t height,
                                 std::int64_t interval) {
    dshow::VideoFormat format;
    format.subtype = subtype;
    format.width = width;
    format.height = height;
    format.interval = interval;
    return format;
}
inline dshow::VideoFormat Rgb24(std::int32_t w, std::int32_t h, std::int64_t interval = 333333) {
    return Format(dshow::MEDIASUBTYPE_RGB24, w, h, interval);
}
inline dshow::VideoFormat Yuy2(std::int32_t w, std::int32_t h, std::int64_t interval = 333333) {
    return Format(dshow::MEDIASUBTYPE_YUY2, w, h, interval);
}
inline dshow::VideoFormat Mjpg(std::int32_t w, std::int32_t h, std::int64_t interval = 333333) {
    return Format(dshow::MEDIASUBTYPE_MJPG, w, h, interval);
}

class LocalCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        baseline_ = dshow::LiveObjectCount();
        dshow::SetBackend(backend_);
        Configuration().Clear();
        (void)CParallelMessageCallback::ClearEntries();
    }
    void TearDown() override {
        // The systems go first, since they hold the capture objects; only then can the count be
        // back at the baseline.
        Configuration().Clear();
        dshow::GlobalFaults().Clear();
        dshow::SetBackend(nullptr);
        EXPECT_EQ(dshow::LiveObjectCount(), baseline_) << "capture-layer objects left alive";
    }

    static CVideoConfiguration& Configuration() { return TheVideoConfiguration(); }

    std::shared_ptr<dshow::VirtualCameraDevice> AddCamera(std::optional<std::u16string> name,
                                                          std::optional<std::u16string> path,
                                                          std::vector<dshow::VideoFormat> formats) {
        return backend_->Add(dshow::VirtualCamera::WithFormats(std::move(name), std::move(path), std::move(formats)));
    }

    // A local camera system with one channel, as a configuration file holds it.
    CVideoSystem* AddSystem(const std::string& uniqueId, const std::string& name = "Cam") {
        auto* system = dynamic_cast<CVideoSystem*>(Configuration().AddSystem(NT_SYSTEM, VST_DIRECTSHOW));
        EXPECT_NE(system, nullptr);
        system->SetName(name);
        (void)system->SetUniqueIdString(uniqueId);
        auto* channel = dynamic_cast<CVideoChannel*>(system->AddChildNode(NT_PACKET, VST_DIRECTSHOW));
        EXPECT_NE(channel, nullptr);
        channel->SetName("Video channel (" + name + ")");
        return system;
    }
    // The cast gives null if the first child is not a video channel.
    static CVideoChannel* ChannelOf(CNode* system) {
        return dynamic_cast<CVideoChannel*>(system->GetChildNode(0));
    }
    CVideoSystem* SystemAt(std::uint16_t i) {
        return dynamic_cast<CVideoSystem*>(Configuration().GetChildNode(i));
    }

    // Error trace lines of a step.
    std::vector<std::string> StepErrors(const std::string& step) { return traces_.Matching(" bei " + step); }

    std::shared_ptr<dshow::VirtualCameraBackend> backend_ = std::make_shared<dshow::VirtualCameraBackend>();
    testing_support::RecordingHost host_;
    testing_support::TraceRecorder traces_;
    std::int64_t baseline_ = 0;
};

}  // namespace directshow_test
