// The local camera code on the Video4Linux2 backend: detection, negotiation
// of a mode, pictures reaching the host, a camera unplugged while recording
// and a camera held by another program; all through a scripted camera.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "directshow/video_channel.h"
#include "directshow/video_system.h"
#include "platform/capture/virtual/virtual_camera.h"
#include "tests/support/jpeg_check.h"
#include "tests/v4l2/v4l2_fixture.h"

namespace v4l2_test {
namespace {

using namespace std::chrono_literals;
using testing_support::DataCall;

// The stable link path serves as the unique id of the system, while scripted calls and traces go
// by the node, /dev/video0. Plug() ties the two together.
const std::string kById = "/dev/v4l/by-id/usb-Acme_USB_Camera_0001-video-index0";

// Tests plug a camera first, then call InitCamera(), then Record() or the acquisition calls one by
// one. A fault set with FailCall() before InitCamera() already strikes during initialisation, one
// set after it strikes first when a recording is prepared.
class CameraTest : public V4l2Test {
protected:
    // A configured camera system on the by-id identity, in mode 3 at width x
    // height and 30 Hz, initialised.
    CVideoSystem* InitCamera(std::int32_t width, std::int32_t height, std::uint16_t mode = 3) {
        auto* system = dynamic_cast<CVideoSystem*>(TheVideoConfiguration().AddSystem(NT_SYSTEM, VST_DIRECTSHOW));
        EXPECT_NE(system, nullptr);
        if (system == nullptr) return nullptr;
        system->SetName("Cam");
        (void)system->SetUniqueIdString(kById);
        auto* channel = dynamic_cast<CVideoChannel*>(system->AddChildNode(NT_PACKET, VST_DIRECTSHOW));
        EXPECT_NE(channel, nullptr);
        channel->SetName("Video channel (Cam)");
        (void)channel->SetMode(mode);
        (void)channel->SetResolutionWidth(width);
        (void)channel->SetResolutionHeight(height);
        (void)channel->SetSampleRate(30, 1);
        (void)system->InitHardware(buffer_);
        return system;
    }
    // Points the by-id link at this camera's node, which has to be read before the camera is moved
    // away. Tests that need a second device call io_->Plug() directly, so the link stays on the
    // first one.
    void Plug(ScriptedCamera camera) {
        io_->AddLink(kById, camera.node);
        io_->Plug(std::move(camera));
    }
    // Records until count pictures have arrived (bounded), then stops.
    bool Record(CVideoSystem* system, std::size_t count) {
        (void)system->PrepareAcquisition(buffer_);
        (void)system->StartAcquisition(buffer_);
        // Returns as soon as enough pictures are there, or after 10 s with false. The result is
        // kept rather than returned at once, so that the recording is stopped and finished after a
        // timeout too.
        const bool arrived =
            host_.WaitForData([count](const std::vector<DataCall>& d) { return d.size() >= count; }, 10s);
        (void)system->StopAcquisition(buffer_);
        (void)system->FinishAcquisition(buffer_);
        return arrived;
    }
    // An ASSERT in here leaves only this helper; the calling test carries on with its next line.
    static void ExpectTestPicture(const DataCall& data, int width, int height) {
        const testing_support::DecodedJpeg jpeg = testing_support::DecodeJpeg(data.bytes.data(), data.bytes.size());
        ASSERT_TRUE(jpeg.ok);
        EXPECT_EQ(jpeg.width, width);
        EXPECT_EQ(jpeg.height, height);
        for (int q = 0; q < 4; ++q) {
            const dshow::Rgb want = dshow::TestPictureQuadrantColour(q);
            const auto seen = jpeg.QuadrantMean(q);
            // JPEG is lossy, so each colour channel is compared as the mean of a quadrant and may
            // be off by up to 12 steps.
            EXPECT_NEAR(seen.r, want.r, 12) << "quadrant " << q;
            EXPECT_NEAR(seen.g, want.g, 12) << "quadrant " << q;
            EXPECT_NEAR(seen.b, want.b, 12) << "quadrant " << q;
        }
    }
    // Handed to the initialisation and acquisition calls as their text buffer; the tests check
    // host messages and traces instead and do not read it.
    char16_t buffer_[256] = {};
};

TEST_F(CameraTest, DetectionAddsTheCameraUnderItsStableIdentity) {
    Plug(UsbCamera());
    ScriptedCamera metadata = UsbCamera("/dev/video1");
    // Such a node can stream but lacks the video capture capability, like the metadata node many
    // USB cameras add beside the picture node. Detection has to pass over it, hence the single
    // child node expected below.
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    io_->Plug(metadata);
    ASSERT_EQ(DetectDirectShowCameras(), S_OK);
    ASSERT_EQ(TheVideoConfiguration().GetChildNodeCount(), 1);
    auto* system = dynamic_cast<CVideoSystem*>(TheVideoConfiguration().GetChildNode(0));
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->GetName(), "USB Camera-1");
    EXPECT_EQ(system->uniqueIdString, kById);
    auto* channel = dynamic_cast<CVideoChannel*>(system->GetChildNode(0));
    ASSERT_NE(channel, nullptr);
    // UsbCamera() lists 640 x 480 first, so the detected default of 320 x 240 is not simply the
    // first entry of the list.
    EXPECT_EQ(channel->resolutionWidth, 320);
    EXPECT_EQ(channel->resolutionHeight, 240);
    EXPECT_DOUBLE_EQ(channel->GetSampleRate(), 30.0);
}

TEST_F(CameraTest, PicturesOfEveryPixelFormatReachTheHostAsJpegsWithTheRightColours) {
    struct Case {
        std::uint32_t pixelFormat;
        std::uint32_t width;
        std::uint32_t height;
        // Many webcams leave the Huffman tables out of their MJPEG frames, though an ordinary JPEG
        // file carries them. With false here, the picture that reaches the host must still decode.
        bool huffmanTables;
    };
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, 320, 240, true},
        {V4L2_PIX_FMT_MJPEG, 640, 480, false},
        {V4L2_PIX_FMT_MJPEG, 320, 240, true},
        {V4L2_PIX_FMT_RGB24, 160, 120, true},
        {V4L2_PIX_FMT_BGR24, 176, 144, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pixelFormat) + " " + std::to_string(c.width));
        // The nodes of the previous case go first, while the backend they were initialised on is
        // still installed; only then are the machine and the backend replaced.
        TheVideoConfiguration().Clear();
        host_.Clear();
        io_ = std::make_shared<ScriptedIo>();
        backend_ = std::make_shared<dshow::V4l2Backend>(io_);
        dshow::SetBackend(backend_);
        ScriptedCamera camera;
        // One format, one size and one rate: negotiation has nothing else to fall back on, so a
        // picture that arrives must have come through the format under test.
        camera.formats = {{c.pixelFormat, {{c.width, c.height, {kFps30}, {}}}, {}, {}}};
        camera.mjpegWithoutHuffmanTables = !c.huffmanTables;
        Plug(camera);
        CVideoSystem* system = InitCamera(static_cast<std::int32_t>(c.width), static_cast<std::int32_t>(c.height));
        ASSERT_EQ(system->GetStatusCode(), 0);
        ASSERT_TRUE(Record(system, 3)) << "no pictures";
        ExpectTestPicture(host_.Data().front(), static_cast<int>(c.width), static_cast<int>(c.height));
        // Clearing the configuration must release the device, so it comes before the two counts.
        // They are checked in each case because TearDown() sees only the last io_.
        TheVideoConfiguration().Clear();
        EXPECT_EQ(io_->OpenDescriptors(), 0);
        EXPECT_EQ(io_->MappedBuffers(), 0);
    }
    // The traces are not cleared between the cases, so this covers all five of them.
    EXPECT_TRUE(traces_.Matching("V4L2").empty());
}

TEST_F(CameraTest, NegotiatedModeStreamsInTheFormatTheDriverGranted) {
    ScriptedCamera camera = UsbCamera();
    // Asked for 640 x 480, this driver gives 320 x 240.
    camera.grantedSizes[{640, 480}] = {320, 240};
    Plug(camera);
    // In mode 2 the size is passed as 0 x 0 and the channel picks one from the camera's list,
    // unlike mode 3, where the caller's size is used.
    CVideoSystem* system = InitCamera(0, 0, 2);
    ASSERT_EQ(system->GetStatusCode(), 0);
    auto* channel = dynamic_cast<CVideoChannel*>(system->GetChildNode(0));
    // The walk chose the listed 640 x 480 in YUYV (MJPEG comes second) ...
    EXPECT_EQ(channel->resolutionWidth, 640);
    // The trace shows the size chosen from the list, not the 320 x 240 the driver grants; only the
    // decoded picture reveals the granted size.
    EXPECT_EQ(traces_.Matching("hardware settings"),
              std::vector<std::string>{"'Video channel (Cam)' - hardware settings:   640 x   480 @  30.00 Hz"});
    // ... and the pictures come at the size granted.
    ASSERT_TRUE(Record(system, 2));
    ExpectTestPicture(host_.Data().front(), 320, 240);
}

TEST_F(CameraTest, CameraUnpluggedWhileRecordingEndsItsStreamWithAMessage) {
    Plug(UsbCamera());
    CVideoSystem* system = InitCamera(640, 480);
    ASSERT_EQ(system->GetStatusCode(), 0);
    (void)system->PrepareAcquisition(buffer_);
    (void)system->StartAcquisition(buffer_);
    ASSERT_TRUE(host_.WaitForData([](const std::vector<DataCall>& d) { return d.size() >= 2; }, 10s));
    // The limit is counted from the frames already delivered: with 2 so far it becomes 5. The
    // camera thus vanishes in the middle of a running stream and not before it.
    io_->UnplugAfterFrames("/dev/video0", static_cast<int>(io_->FramesDelivered("/dev/video0")) + 3);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The message comes while the stream is running, with no call from this test to wait on, so it
    // is polled for, 10 s at most.
    while (host_.Messages().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Messages() puts the severity in front of the text, hence the leading 1. Comparing the whole
    // list also proves that the loss is reported once and not for every failed read.
    EXPECT_EQ(Messages(), std::vector<std::string>{"1 'Video channel (Cam)': The camera has been disconnected. "
                                                   "The recording of this camera has ended."});
    // The backend traces the failed call first; the channel then repeats that text behind its own
    // name and node id. The order of the two lines is part of the check.
    EXPECT_EQ(traces_.Matching("No such device"),
              (std::vector<std::string>{
                  "V4L2 'USB Camera' (/dev/video0): ioctl(VIDIOC_DQBUF): No such device (the camera has gone)",
                  "'Video channel (Cam)' PacketId(" + std::to_string(system->GetChildNode(0)->GetId()) +
                      "): the stream has ended: V4L2 'USB Camera' (/dev/video0): ioctl(VIDIOC_DQBUF): No such "
                      "device (the camera has gone)"}));
    (void)system->StopAcquisition(buffer_);
    (void)system->FinishAcquisition(buffer_);
    EXPECT_EQ(traces_.Matching("' received ").size(), 1u);

    // The next recording finds no camera.
    host_.Clear();
    // Without this the lines of the first recording would still match below.
    traces_.Clear();
    (void)system->PrepareAcquisition(buffer_);
    EXPECT_EQ(Messages(), std::vector<std::string>{"1 Video channel (Cam): System is not available"});
    // The code differs from the 0x800700AA of a busy camera, so the trace tells a camera that is
    // gone from one that is held.
    EXPECT_EQ(traces_.Matching("Fehler"), std::vector<std::string>{"Fehler 0x8007048F bei PrepareAcquisition: Run"});
    (void)system->FinishAcquisition(buffer_);
}

TEST_F(CameraTest, CameraHeldByAnotherProgramIsReportedAsBusy) {
    Plug(UsbCamera());
    CVideoSystem* system = InitCamera(640, 480);
    ASSERT_EQ(system->GetStatusCode(), 0);
    // Set after InitCamera(), so the system is initialised with status 0 and only the open during
    // PrepareAcquisition() fails.
    io_->FailCall("/dev/video0", "open", EBUSY);
    (void)system->PrepareAcquisition(buffer_);
    // The general message comes first, then the one that gives the reason.
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"1 Video channel (Cam): System is not available",
                                        "1 'Video channel (Cam)': The camera is in use by another program."}));
    EXPECT_EQ(traces_.Matching("busy"),
              std::vector<std::string>{"V4L2 'USB Camera' (/dev/video0): open: Device or resource busy"});
    EXPECT_EQ(traces_.Matching("Fehler"), std::vector<std::string>{"Fehler 0x800700AA bei PrepareAcquisition: Run"});
    (void)system->FinishAcquisition(buffer_);
    EXPECT_TRUE(host_.Data().empty());
}

// USB cameras in use elsewhere usually refuse the format rather than the open.
TEST_F(CameraTest, CameraThatRefusesItsFormatAsBusyIsReportedAsBusy) {
    Plug(UsbCamera());
    // Set before InitCamera(), so initialisation already meets the refusal and ends with status 3;
    // preparing a recording must still tell the user why.
    io_->FailCall("/dev/video0", "VIDIOC_S_FMT", EBUSY);
    CVideoSystem* system = InitCamera(640, 480);
    EXPECT_EQ(system->GetStatusCode(), 3);
    (void)system->PrepareAcquisition(buffer_);
    const auto messages = Messages();
    // Looks for the one message and lets others stand beside it; on failure the full list is
    // printed.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "1 'Video channel (Cam)': The camera is in use by another program."),
              messages.end())
        << ::testing::PrintToString(messages);
    (void)system->FinishAcquisition(buffer_);
    EXPECT_TRUE(host_.Data().empty());
}

TEST_F(CameraTest, SystemOfACameraHeldExclusivelyKeepsItsIdentityAndIsNotAvailable) {
    Plug(UsbCamera());
    ScriptedCamera other = UsbCamera("/dev/video2");
    other.card = "Other Camera";
    // Plugged without a by-id link, so kById still leads to the held /dev/video0.
    io_->Plug(other);
    io_->FailCall("/dev/video0", "open", EBUSY);
    CVideoSystem* system = InitCamera(640, 480);
    // Not handed over to the other camera that is free.
    EXPECT_EQ(system->uniqueIdString, kById);
    EXPECT_EQ(system->GetStatusCode(), 3);
    // Only the node is named here, not the card as in the other busy test, where the camera had
    // been opened once before.
    EXPECT_FALSE(traces_.Matching("V4L2 /dev/video0: open: Device or resource busy").empty());
}

// "timeStamps" 1 hands the host the kernel's buffer stamps (start or end of
// frame alike); 0, no parameter, or a stamp not on the monotonic clock give
// the time the frame callback ran.
TEST_F(CameraTest, PicturesCarryTheBufferStampInCaptureModeAndTheCallbackTimeOtherwise) {
    struct Case {
        const char* name;
        int timeStamps;  // -1: not written
        std::uint32_t flags;
        bool bufferStamps;
    };
    const Case cases[] = {
        {"no parameter", -1, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, false},
        {"mode 0", 0, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, false},
        {"mode 1, end of frame", 1, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF, true},
        {"mode 1, start of exposure", 1, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE, true},
        {"mode 1, copied stamps", 1, V4L2_BUF_FLAG_TIMESTAMP_COPY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TheVideoConfiguration().Clear();
        host_.Clear();
        // The trace lines are counted per case further down, so those of earlier cases must be
        // gone.
        traces_.Clear();
        io_ = std::make_shared<ScriptedIo>();
        backend_ = std::make_shared<dshow::V4l2Backend>(io_);
        dshow::SetBackend(backend_);
        ScriptedCamera camera = UsbCamera();
        camera.timestampFlags = c.flags;
        Plug(camera);
        // Built by hand instead of through InitCamera(), because the parameter has to be written
        // and read back between creating the channel and InitHardware().
        auto* system = dynamic_cast<CVideoSystem*>(TheVideoConfiguration().AddSystem(NT_SYSTEM, VST_DIRECTSHOW));
        ASSERT_NE(system, nullptr);
        system->SetName("Cam");
        (void)system->SetUniqueIdString(kById);
        auto* channel = dynamic_cast<CVideoChannel*>(system->AddChildNode(NT_PACKET, VST_DIRECTSHOW));
        ASSERT_NE(channel, nullptr);
        channel->SetName("Video channel (Cam)");
        if (c.timeStamps >= 0) {
            VARIANT value(VT_UI1);
            value.bVal = static_cast<std::uint8_t>(c.timeStamps);
            ASSERT_EQ(channel->WriteParameter("timeStamps", value), S_OK);
        }
        (void)channel->ReadParameterList();
        // A missing parameter and 0 both give false; only 1 turns the buffer stamps on.
        EXPECT_EQ(channel->captureTimeStamps, c.timeStamps == 1);
        (void)channel->SetMode(3);
        (void)channel->SetResolutionWidth(320);
        (void)channel->SetResolutionHeight(240);
        (void)channel->SetSampleRate(30, 1);
        (void)system->InitHardware(buffer_);
        ASSERT_EQ(system->GetStatusCode(), 0);

        ASSERT_TRUE(Record(system, 5)) << "no pictures";
        const std::vector<DataCall> data = host_.Data();
        // The scripted stamps lie on a regular grid, so the first two give its start and its step.
        const std::int64_t first = ScriptedIo::TimeStampTicks(camera, 0);
        const std::int64_t period = ScriptedIo::TimeStampTicks(camera, 1) - first;
        std::int64_t previous = INT64_MIN;
        for (const DataCall& d : data) {
            EXPECT_GE(d.timeStamp, previous) << "a stamp went back";
            previous = d.timeStamp;
            // With first 1000 and period 300, a stamp of 1600 is frame 2 and passes once 3 frames
            // were delivered, while 1650 is off the grid. The lower bound is needed because 700
            // would also leave remainder 0.
            const bool onBufferStamp = d.timeStamp >= first && (d.timeStamp - first) % period == 0 &&
                                       (d.timeStamp - first) / period < io_->FramesDelivered(camera.node);
            if (c.bufferStamps) {
                EXPECT_TRUE(onBufferStamp) << d.timeStamp << " is no buffer's stamp";
            } else {
                // Taken in the callback, before the host was called.
                EXPECT_FALSE(onBufferStamp) << d.timeStamp;
                EXPECT_LE(d.timeStamp, d.receivedAt);
                // Together with the line above, the stamp must lie within the last 10,000,000
                // ticks before the host received the picture.
                EXPECT_GT(d.timeStamp, d.receivedAt - 10'000'000) << "not the callback's time";
            }
        }
        if (c.bufferStamps) {
            // Consecutive pictures are whole frame periods apart.
            for (std::size_t i = 1; i < data.size(); ++i) {
                // Stricter than the check in the loop above, which lets equal stamps pass. As all
                // stamps sit on the grid, a larger one is at least a full period later; skipped
                // frames are allowed.
                EXPECT_GT(data[i].timeStamp, data[i - 1].timeStamp);
            }
        }
        const bool copied = c.flags == V4L2_BUF_FLAG_TIMESTAMP_COPY;
        // At least five pictures arrive, so a single line shows that the warning is given once per
        // recording and not per picture.
        EXPECT_EQ(traces_.Matching("not on the monotonic clock").size(), copied ? 1u : 0u);
        const auto counted = traces_.Matching("pictures without one, stamped when handed on: ");
        // An ASSERT, since counted[0] is read below; both branches that read it occur only in mode
        // 1, where the line is written.
        ASSERT_EQ(counted.size(), c.timeStamps == 1 ? 1u : 0u);
        if (copied) {
            // The colon and space in the pattern matter: a count of 10 ends in 0 too, but not in
            // ": 0".
            EXPECT_FALSE(counted[0].ends_with(": 0")) << counted[0];
        }
        if (c.bufferStamps) {
            EXPECT_TRUE(counted[0].ends_with(": 0")) << counted[0];
        }
        TheVideoConfiguration().Clear();
    }
}

}  // namespace
}  // namespace v4l2_test
