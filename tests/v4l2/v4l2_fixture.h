#pragma once

// The fixture of the Video4Linux2 tests: a scripted machine (ScriptedIo)
// behind the backend, the backend installed in the capture layer, an empty
// driver configuration, a recording host and the trace lines. Every test
// leaves no capture-layer object, open descriptor or mapped buffer behind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directshow/capture_devices.h"
#include "driver/parallel_messages.h"
#include "driver/video_nodes.h"
#include "platform/capture/backend.h"
#include "platform/capture/v4l2/v4l2_backend.h"
#include "tests/support/recording_host.h"
#include "tests/v4l2/scripted_camera.h"

namespace v4l2_test {

inline constexpr v4l2_fract kFps30{1, 30};
inline constexpr v4l2_fract kFps15{1, 15};

// A USB camera as it usually is: YUYV at a few sizes, MJPEG up to 1280 x 720,
// and a pixel format the layer does not take.
inline ScriptedCamera UsbCamera(const std::string& node = "/dev/video0") {
    ScriptedCamera camera;
    camera.node = node;
    camera.formats = {
        {V4L2_PIX_FMT_YUYV, {{640, 480, {kFps30, kFps15}, {}}, {320, 240, {kFps30}, {}}}, {}, {}},
        {V4L2_PIX_FMT_MJPEG, {{1280, 720, {kFps30}, {}}, {640, 480, {kFps30}, {}}}, {}, {}},
        {V4L2_PIX_FMT_NV12, {{640, 480, {kFps30}, {}}}, {}, {}},
    };
    return camera;
}

class V4l2Test : public ::testing::Test {
protected:
    void SetUp() override {
        baseline_ = dshow::LiveObjectCount();
        dshow::SetBackend(backend_);
        RouteCaptureLayerTraces();
        TheVideoConfiguration().Clear();
        (void)CParallelMessageCallback::ClearEntries();
    }
    void TearDown() override {
        TheVideoConfiguration().Clear();
        dshow::GlobalFaults().Clear();
        dshow::SetBackend(nullptr);
        EXPECT_EQ(dshow::LiveObjectCount(), baseline_) << "capture-layer objects left alive";
        EXPECT_EQ(io_->OpenDescriptors(), 0) << "device descriptors left open";
        EXPECT_EQ(io_->MappedBuffers(), 0) << "buffers left mapped";
    }

    std::vector<std::string> Messages() {
        std::vector<std::string> texts;
        for (const auto& m : host_.Messages()) texts.push_back(std::to_string(m.severity) + " " + m.text);
        return texts;
    }

    std::shared_ptr<ScriptedIo> io_ = std::make_shared<ScriptedIo>();
    std::shared_ptr<dshow::V4l2Backend> backend_ = std::make_shared<dshow::V4l2Backend>(io_);
    testing_support::RecordingHost host_;
    testing_support::TraceRecorder traces_;
    std::int64_t baseline_ = 0;
};

}  // namespace v4l2_test
