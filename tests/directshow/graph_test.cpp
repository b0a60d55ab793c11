// The capture graph and acquisition control of a local camera system.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "directshow/sample_grabber_cb.h"
#include "tests/support/jpeg_check.h"
#include "tests/directshow/local_camera_fixture.h"

namespace directshow_test {
namespace {

using testing_support::DecodedJpeg;
using testing_support::DecodeJpeg;

using namespace std::chrono_literals;
using testing_support::DataCall;

// Frames every 10 ms keep the acquisitions short.
constexpr std::int64_t kFastInterval = 100000;

// Steps shared by the graph tests. A test judges the outcome by the system's own fields, by the
// messages the recording host received and by the trace lines, so these records have to be cleared
// between cases that run in one test.
class GraphTest : public LocalCameraTest {
protected:
    // Adds a system with one channel and initialises its hardware at once. The return value of
    // InitHardware is dropped, so a failed initialisation still hands back the system and the
    // caller checks its status. Anything that has to be set before the initialisation needs
    // AddSystem and a separate InitHardware call instead.
    CVideoSystem* InitCamera(const std::string& id = "c#1") {
        CVideoSystem* system = AddSystem(id, "Cam");
        (void)system->InitHardware(buffer_);
        return system;
    }
    // Polls every 2 ms and gives up with false after 5 s. The count is compared with the device's
    // running total, not with frames since the call: to wait for three more, a caller passes
    // FramesPainted() + 3.
    bool WaitForFrames(const dshow::VirtualCameraDevice& device, std::int64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (device.FramesPainted() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Joins severity and text into one string, so that a whole list can be compared at once, for
    // example with "1 Video channel (Cam): System is not available".
    std::vector<std::string> Messages() {
        std::vector<std::string> texts;
        for (const auto& m : host_.Messages()) texts.push_back(std::to_string(m.severity) + " " + m.text);
        return texts;
    }
    char16_t buffer_[256] = {};
};

TEST_F(GraphTest, InitHardwareNegotiatesBuildsTheGraphAndAnnouncesTheFormat) {
    AddCamera(u"Cam", u"c#1", {Yuy2(640, 480), Yuy2(320, 240)});
    CVideoSystem* system = InitCamera();
    CVideoChannel* channel = ChannelOf(system);
    EXPECT_EQ(system->GetStatusCode(), 0);
    EXPECT_EQ(system->GetDataTimeout(), 5000u);
    EXPECT_EQ(system->mConnectSourceResult, S_OK);
    EXPECT_EQ(system->mConnectGrabResult, S_OK);
    // The camera lists 640 x 480 first, yet the channel ends up with 320 x 240: coming first in
    // the list is not enough to be chosen.
    EXPECT_EQ(channel->resolutionWidth, 320);
    EXPECT_EQ(channel->GetDataFormat().dataType, DT_PICTURE_DYNAMIC);
    EXPECT_EQ(channel->GetDataFormat().requestedSize, 150000);
    EXPECT_EQ(channel->maxImageSize, 150000);
    (void)channel->SetSampleRate(25, 1);
    // Yuy2 fills in an interval of 333333 units of 100 ns, and 10000000 / 333333 gives the 30.00
    // Hz expected here.
    EXPECT_EQ(traces_.Matching("hardware settings"),
              std::vector<std::string>{"'Video channel (Cam)' - hardware settings:   320 x   240 @  30.00 Hz"});
    EXPECT_EQ(traces_.Matching("software settings"),
              std::vector<std::string>{"'Video channel (Cam)' - software settings:   320 x   240 @   0.00 Hz - quality: 50"});
    EXPECT_TRUE(traces_.Matching("Crossbar").empty()) << "a USB camera has no crossbar";
    // A failed step is traced with this word, so an empty match means that no step of the
    // initialisation reported an error.
    EXPECT_TRUE(traces_.Matching("Fehler").empty());
}

TEST_F(GraphTest, EveryFailingGraphStepIsReportedAndTheFormatStillAnnounced) {
    AddCamera(u"Cam", u"c#1", {Yuy2(320, 240)});
    struct Case {
        const char* call;
        int skip;
        const char* step;
    };
    // A row makes one call fail and names the step that must then show up in the trace. The last
    // two rows share IGraphBuilder::Connect: with skip 0 the first connection fails, the one from
    // the source; with skip 1 that one goes through and the second fails, the one behind the
    // grabber.
    const Case cases[] = {
        {"CoCreateInstance(CLSID_CaptureGraphBuilder2)", 0, "InitHardware: mBuild.CoCreateInstance"},
        {"CoCreateInstance(CLSID_FilterGraph)", 0, "InitHardware: mGraph.CoCreateInstance"},
        {"ICaptureGraphBuilder2::SetFiltergraph", 0, "InitHardware: SetFiltergraph"},
        {"IGraphBuilder::AddFilter(Video Source)", 0, "InitHardware: AddVideoFilter"},
        {"CoCreateInstance(CLSID_SampleGrabber)", 0, "InitHardware: CLSID_SampleGrabber"},
        {"IGraphBuilder::AddFilter(Sample Grabber)", 0, "InitHardware: AddSampleFilter"},
        {"CoCreateInstance(CLSID_AVIDec)", 0, "InitHardware: AddAviFilterByCLSID"},
        {"IGraphBuilder::AddFilter(Null Renderer)", 0, "InitHardware: AddRendererFilterByCLSID"},
        {"IBaseFilter::EnumPins", 0, "InitHardware: EnumPins"},
        {"QueryInterface(IID_IMediaFilter)", 0, "InitHardware: QueryInterface-IID_IMediaFilter"},
        {"IMediaFilter::SetSyncSource", 0, "InitHardware: SetSyncSource"},
        {"ISampleGrabber::SetMediaType", 0, "InitHardware: SetMediaType"},
        {"IGraphBuilder::Connect", 0, "InitHardware: ConnectSource"},
        {"IGraphBuilder::Connect", 1, "InitHardware: ConnectGrab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // The old system goes before the records are wiped, so whatever its destruction traces or
        // reports is wiped as well and cannot be taken for a result of this case.
        Configuration().Clear();
        traces_.Clear();
        host_.Clear();
        // Armed before InitCamera, because the graph is built in there. The final 1 limits the
        // fault to a single failure, so later calls of the same name work again.
        dshow::GlobalFaults().Set(c.call, E_FAIL, c.skip, 1);
        CVideoSystem* system = InitCamera();
        EXPECT_EQ(system->GetStatusCode(), 3);
        EXPECT_EQ(system->GetStatusText(), "System is not available");
        // 0x80004005 is the value of E_FAIL. Comparing the whole list also demands that there is
        // just one error line: a failed step must not set off reports from the steps after it.
        EXPECT_EQ(traces_.Matching("Fehler"), std::vector<std::string>{std::string("Fehler 0x80004005 bei ") + c.step});
        EXPECT_EQ(ChannelOf(system)->GetDataFormat().dataType, DT_PICTURE_DYNAMIC);

        // Without a connected grabber the channel fails at preparation and
        // says so; a grabber without a renderer behind it still runs.
        (void)system->PrepareAcquisition(buffer_);
        if (std::string(c.step) != "InitHardware: ConnectGrab") {
            EXPECT_EQ(Messages(), std::vector<std::string>{"1 Video channel (Cam): System is not available"});
        } else {
            EXPECT_TRUE(Messages().empty());
        }
        (void)system->FinishAcquisition(buffer_);
        // Disarms a fault that this case may have left unused, so it cannot hit a call of the next
        // case.
        dshow::GlobalFaults().Clear();
    }
}

TEST_F(GraphTest, UnpluggedCameraWithoutAFreeOneIsNotAvailable) {
    // No camera was added, so the backend has neither one with this id nor another that could take
    // its place.
    CVideoSystem* system = InitCamera("gone#1");
    EXPECT_EQ(system->GetStatusCode(), 3);
    // The configured id "gone#1" does not survive the failed adoption; the system is left without
    // one.
    EXPECT_EQ(system->uniqueIdString, "");
    // Adoption finds no device at all, then the graph cannot bind one.
    EXPECT_EQ(traces_.Matching("Fehler"),
              (std::vector<std::string>{"Fehler 0x80004005 bei GetCaptureDeviceByIndex: pEnumMoniker",
                                        "Fehler 0x80004005 bei InitHardware: SetFiltergraph"}));
    EXPECT_EQ(ChannelOf(system)->GetDataFormat().dataType, DT_PICTURE_DYNAMIC);
}

TEST_F(GraphTest, FormatThatCannotBeNegotiatedStillStreamsTheCurrentFormat) {
    dshow::VideoFormat current = Yuy2(160, 120, kFastInterval);
    dshow::VideoFormat other = Yuy2(320, 240);
    // Without video info the one listed format cannot be negotiated, while the pin keeps a current
    // format of another size. The size of the decoded picture later tells which of the two was
    // streamed.
    other.videoInfo = false;
    dshow::VirtualCamera camera = dshow::VirtualCamera::WithFormats(u"Cam", u"c#1", {other});
    camera.pins[0].current = current;
    auto device = backend_->Add(camera);
    CVideoSystem* system = InitCamera();
    EXPECT_EQ(system->GetStatusCode(), 3);
    EXPECT_EQ(system->GetStatusText(), "The video settings are not supported by the camera.");
    // Status 3 does not mean here that the graph is missing: the source is connected, which is why
    // an acquisition can still be run below.
    EXPECT_EQ(system->mConnectSourceResult, S_OK);
    (void)system->PrepareAcquisition(buffer_);
    (void)system->StartAcquisition(buffer_);
    EXPECT_TRUE(host_.WaitForData([](const std::vector<DataCall>& d) { return d.size() >= 2; }, 5s));
    (void)system->StopAcquisition(buffer_);
    (void)system->FinishAcquisition(buffer_);
    const auto data = host_.Data();
    // Has to end the test on failure, since data[0] is read next.
    ASSERT_FALSE(data.empty());
    const DecodedJpeg jpeg = DecodeJpeg(data[0].bytes.data(), data[0].bytes.size());
    EXPECT_EQ(jpeg.width, 160);
    EXPECT_EQ(jpeg.height, 120);
}

TEST_F(GraphTest, CrossbarUpstreamIsTraced) {
    dshow::VirtualCamera camera = dshow::VirtualCamera::WithFormats(u"Tuner", u"tv#1", {Yuy2(320, 240)});
    camera.crossbar = true;
    backend_->Add(camera);
    InitCamera("tv#1");
    // The line names the system, "Cam" by default of InitCamera, and not the friendly name "Tuner"
    // of the device.
    EXPECT_EQ(traces_.Matching("Crossbar"),
              std::vector<std::string>{"Added Analog Video Crossbar filter to system \"Cam\" with hardware devices "
                                       "unique Id string \"tv#1\"."});
}

TEST_F(GraphTest, InactiveSystemBuildsNoGraphAndDeactivatesItsChannels) {
    AddCamera(u"Cam", u"c#1", {Yuy2(320, 240)});
    CVideoSystem* system = AddSystem("c#1", "Cam");
    // Has to come before InitHardware, which InitCamera would already have called.
    system->SetActive(false);
    (void)system->InitHardware(buffer_);
    EXPECT_FALSE(system->mGraph);
    EXPECT_FALSE(ChannelOf(system)->IsActive());
    // Unlike a failed initialisation, which still announces DT_PICTURE_DYNAMIC, a deactivated
    // channel announces no data at all.
    EXPECT_EQ(ChannelOf(system)->GetDataFormat().dataType, DT_NONE);
}

TEST_F(GraphTest, AcquisitionDeliversOnlyBetweenStartAndStopAndTracesTheFigures) {
    auto device = AddCamera(u"Cam", u"c#1", {Rgb24(320, 240, kFastInterval)});
    CVideoSystem* system = InitCamera();
    (void)system->PrepareAcquisition(buffer_);
    // Preparation points the system at its own member, so the callback lives exactly as long as
    // the system does.
    ASSERT_EQ(system->mSampleGrabberCB, &system->mFrameCallback);
    // The fourth frame painted means the third has reached the callback.
    ASSERT_TRUE(WaitForFrames(*device, 4)) << "no frames before the start";
    EXPECT_TRUE(host_.Data().empty()) << "samples before the start reach the host";
    (void)system->StartAcquisition(buffer_);
    ASSERT_TRUE(host_.WaitForData([](const std::vector<DataCall>& d) { return d.size() >= 5; }, 5s));
    (void)system->StopAcquisition(buffer_);
    // Taken right after the stop and compared again after the finish, so a picture that slips
    // through while the graph runs on is noticed.
    const std::size_t delivered = host_.Data().size();
    ASSERT_TRUE(WaitForFrames(*device, device->FramesPainted() + 3)) << "the graph runs on after the stop";
    (void)system->FinishAcquisition(buffer_);
    const std::int64_t painted = device->FramesPainted();
    // 50 ms are five frame intervals of 10 ms, enough for a graph that still runs to paint again
    // and be caught.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(device->FramesPainted(), painted) << "the graph is stopped at finish";

    const CSampleGrabberCB& cb = system->mFrameCallback;
    // Read once the graph has been stopped, so no further frame changes the counts while they are
    // compared.
    const sinks::HandOffCounts counts = cb.mHandOff.Counts();
    EXPECT_EQ(static_cast<std::size_t>(counts.transmitted), host_.Data().size());
    EXPECT_EQ(host_.Data().size(), delivered);
    // The wait for the fourth painted frame before the start guarantees three frames that reached
    // the callback too early.
    EXPECT_GE(counts.droppedDuringStart, 3);
    EXPECT_GE(counts.droppedAfterStop, 3);
    // A received frame ends in exactly one of these three counts, so none is lost without a trace
    // or counted twice.
    EXPECT_EQ(counts.received, counts.transmitted + counts.droppedDuringStart + counts.droppedAfterStop);
    EXPECT_EQ(traces_.Matching("' received ").size(), 1u);
    EXPECT_EQ(traces_.Matching("' dropped: too big").size(), 1u);
    EXPECT_EQ(traces_.Matching("' max data size of received images").size(), 1u);

    const DataCall first = host_.Data().front();
    EXPECT_EQ(first.packetId, static_cast<std::int32_t>(ChannelOf(system)->GetId()));
    const DecodedJpeg jpeg = DecodeJpeg(first.bytes.data(), first.bytes.size());
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.width, 320);
    EXPECT_EQ(jpeg.height, 240);
    // JPEG is lossy, so the means are compared within 12 steps per colour channel. Four different
    // quadrants also reveal a picture that is mirrored or upside down.
    for (int q = 0; q < 4; ++q) {
        const dshow::Rgb want = dshow::TestPictureQuadrantColour(q);
        const DecodedJpeg::Mean seen = jpeg.QuadrantMean(q);
        EXPECT_NEAR(seen.r, want.r, 12) << "quadrant " << q;
        EXPECT_NEAR(seen.g, want.g, 12) << "quadrant " << q;
        EXPECT_NEAR(seen.b, want.b, 12) << "quadrant " << q;
    }

    // A new preparation runs the graph again without rebuilding it.
    host_.Clear();
    (void)system->PrepareAcquisition(buffer_);
    (void)system->StartAcquisition(buffer_);
    EXPECT_TRUE(host_.WaitForData([](const std::vector<DataCall>& d) { return !d.empty(); }, 5s));
    (void)system->FinishAcquisition(buffer_);
}

// With "timeStamps" 1 a virtual camera's pictures carry the time it painted
// them: before the callback handed them on, a frame interval apart.
TEST_F(GraphTest, CaptureTimeModeStampsVirtualCameraPicturesWithTheirPaintTime) {
    auto device = AddCamera(u"Cam", u"c#1", {Rgb24(320, 240, kFastInterval)});
    CVideoSystem* system = AddSystem("c#1", "Cam");
    // Set between AddSystem and InitHardware, so the mode already holds when the hardware is
    // initialised.
    ChannelOf(system)->captureTimeStamps = true;
    (void)system->InitHardware(buffer_);
    (void)system->PrepareAcquisition(buffer_);
    (void)system->StartAcquisition(buffer_);
    // Thirty pictures give at least 29 spacings, enough for a few late frames to leave the median
    // alone.
    ASSERT_TRUE(host_.WaitForData([](const std::vector<DataCall>& d) { return d.size() >= 30; }, 10s));
    (void)system->StopAcquisition(buffer_);
    (void)system->FinishAcquisition(buffer_);
    const std::vector<DataCall> data = host_.Data();
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A picture is painted before it is handed to the host, so its stamp may not lie after the
        // time of receipt.
        EXPECT_LE(data[i].timeStamp, data[i].receivedAt) << i;
        if (i > 0) {
            EXPECT_GT(data[i].timeStamp, data[i - 1].timeStamp) << i;
        }
    }
    // The camera paints on a grid of its interval; a late wake-up on a busy
    // machine moves single frames, so the median spacing is the interval.
    std::vector<std::int64_t> spacing;
    for (std::size_t i = 1; i < data.size(); ++i) spacing.push_back(data[i].timeStamp - data[i - 1].timeStamp);
    // Moves the middle value to its sorted place without sorting the rest: of 29 spacings, index
    // 14 has 14 on either side.
    std::nth_element(spacing.begin(), spacing.begin() + static_cast<std::ptrdiff_t>(spacing.size() / 2), spacing.end());
    // The tolerance is 20000 units of 100 ns, so a median from 8 to 12 ms passes.
    EXPECT_NEAR(static_cast<double>(spacing[spacing.size() / 2]), static_cast<double>(kFastInterval),
                kFastInterval * 0.2);
    // The mode would prove little if pictures had been stamped on callback instead, so that count
    // must have stayed at zero.
    EXPECT_EQ(system->mFrameCallback.mStampedOnCallback.load(), 0);
    EXPECT_FALSE(traces_.Matching("stamped when handed on: 0").empty());
}

// Every local camera system has a frame callback of its own, wherever it
// stands among the systems: sixteen IP camera systems before it once left a
// present camera without one ("System index higher than maximum supported").
TEST_F(GraphTest, EveryLocalCameraHasAFrameCallbackOfItsOwnWhereverItsSystemStands) {
    AddCamera(u"Cam", u"c#1", {Rgb24(160, 120, kFastInterval)});
    AddCamera(u"Cam 2", u"c#2", {Rgb24(160, 120, kFastInterval)});
    // The first camera stands at index 0, 15 or 16 and the second one place after it. With 15
    // systems before them, the pair straddles the limit: indices 15 and 16.
    for (const int systemsBefore : {0, 15, 16}) {
        SCOPED_TRACE(std::to_string(systemsBefore) + " IP camera systems before the cameras");
        Configuration().Clear();
        for (int i = 0; i < systemsBefore; ++i) ASSERT_NE(Configuration().AddSystem(NT_SYSTEM, VST_IPCAMERA), nullptr);
        CVideoSystem* first = InitCamera("c#1");
        CVideoSystem* second = AddSystem("c#2", "Cam 2");
        (void)second->InitHardware(buffer_);
        // Cleared after both initialisations, so the checks at the end of the round see the
        // acquisition alone.
        host_.Clear();
        traces_.Clear();
        for (CVideoSystem* system : {first, second}) {
            (void)system->PrepareAcquisition(buffer_);
            (void)system->StartAcquisition(buffer_);
        }
        const auto firstId = static_cast<std::int32_t>(ChannelOf(first)->GetId());
        const auto secondId = static_cast<std::int32_t>(ChannelOf(second)->GetId());
        // Counted per channel id, because a total of ten pictures could also come from one camera
        // while the other stays silent.
        const bool bothDeliver = host_.WaitForData(
            [&](const std::vector<DataCall>& data) {
                const auto of = [&](std::int32_t id) {
                    return std::count_if(data.begin(), data.end(), [&](const DataCall& d) { return d.packetId == id; });
                };
                return of(firstId) >= 5 && of(secondId) >= 5;
            },
            10s);
        // Both are finished before anything is checked, since finishing writes the figures that
        // the last check of the round counts.
        for (CVideoSystem* system : {first, second}) {
            (void)system->StopAcquisition(buffer_);
            (void)system->FinishAcquisition(buffer_);
        }
        EXPECT_TRUE(bothDeliver) << "pictures of each camera";
        ASSERT_NE(first->mSampleGrabberCB, nullptr);
        ASSERT_NE(second->mSampleGrabberCB, nullptr);
        // Two systems sharing a callback would mix their pictures and figures.
        EXPECT_NE(first->mSampleGrabberCB, second->mSampleGrabberCB);
        EXPECT_EQ(Messages(), std::vector<std::string>{});
        EXPECT_EQ(traces_.Matching("Init SampleGrabber"), std::vector<std::string>{});
        EXPECT_EQ(traces_.Matching("' received ").size(), 2u) << "each callback traces its own figures";
    }
}

TEST_F(GraphTest, FailingPreparationStepsReportTheChannelNotAvailable) {
    AddCamera(u"Cam", u"c#1", {Rgb24(160, 120, kFastInterval)});
    struct Case {
        const char* call;
        const char* step;
    };
    // These calls belong to the preparation, so the graph behind them is complete and initialised
    // without a fault.
    const Case cases[] = {
        {"ISampleGrabber::SetBufferSamples", "PrepareAcquisition: SetBufferSamples"},
        {"ISampleGrabber::SetOneShot", "PrepareAcquisition: SetOneShot"},
        {"ISampleGrabber::GetConnectedMediaType", "PrepareAcquisition: GetConnectedMediaType"},
        {"ISampleGrabber::SetCallback", "PrepareAcquisition: SetCallback"},
        {"QueryInterface(IID_IMediaControl)", "PrepareAcquisition: QueryInterface"},
        {"IMediaControl::Run", "PrepareAcquisition: Run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Configuration().Clear();
        CVideoSystem* system = InitCamera();
        host_.Clear();
        traces_.Clear();
        // Armed after InitCamera, so the single failure is not spent on a call made during the
        // initialisation.
        dshow::GlobalFaults().Set(c.call, E_FAIL, 0, 1);
        (void)system->PrepareAcquisition(buffer_);
        // Whichever step fails, the host gets the same single message; the trace alone tells the
        // steps apart.
        EXPECT_EQ(Messages(), std::vector<std::string>{"1 Video channel (Cam): System is not available"});
        EXPECT_EQ(traces_.Matching("Fehler"), std::vector<std::string>{std::string("Fehler 0x80004005 bei ") + c.step});
        (void)system->FinishAcquisition(buffer_);
        dshow::GlobalFaults().Clear();
    }
}

TEST_F(GraphTest, FailingStopAtFinishIsTracedAndStatisticsStillFollow) {
    AddCamera(u"Cam", u"c#1", {Rgb24(160, 120, kFastInterval)});
    CVideoSystem* system = InitCamera();
    (void)system->PrepareAcquisition(buffer_);
    (void)system->StartAcquisition(buffer_);
    // Armed while the graph runs. There is no StopAcquisition before the finish, so
    // FinishAcquisition meets a system that is still delivering.
    dshow::GlobalFaults().Set("IMediaControl::Stop", E_FAIL, 0, 1);
    (void)system->FinishAcquisition(buffer_);
    EXPECT_EQ(traces_.Matching("Fehler"), std::vector<std::string>{"Fehler 0x80004005 bei FinishAcquisition: Stop"});
    // A failed stop must not end the finish early: the figures are written after it all the same.
    EXPECT_EQ(traces_.Matching("' received ").size(), 1u);
}

TEST_F(GraphTest, DestroyingARunningSystemStopsStreamingAndReleasesEveryObject) {
    auto device = AddCamera(u"Cam", u"c#1", {Rgb24(320, 240, kFastInterval)});
    CVideoSystem* system = InitCamera();
    // The number of objects held by a complete graph, used as the measure for the second
    // initialisation.
    const std::int64_t afterInit = dshow::LiveObjectCount();
    EXPECT_GT(afterInit, baseline_);
    // A second initialisation replaces the graph instead of adding one.
    (void)system->InitHardware(buffer_);
    // A graph that was added instead of replaced would leave more objects alive than the first one
    // did.
    EXPECT_EQ(dshow::LiveObjectCount(), afterInit);
    (void)system->PrepareAcquisition(buffer_);
    (void)system->StartAcquisition(buffer_);
    ASSERT_TRUE(host_.WaitForData([](const std::vector<DataCall>& d) { return d.size() >= 2; }, 5s));
    Configuration().Clear();  // while frames are being encoded
    // Read after the clearing has returned. If destruction left the stream running, the total
    // would grow during the five frame intervals that follow.
    const std::int64_t painted = device->FramesPainted();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(device->FramesPainted(), painted);
    // Checked here as well as in TearDown, so a leak is pinned to the destruction of a running
    // system.
    EXPECT_EQ(dshow::LiveObjectCount(), baseline_);
}

}  // namespace
}  // namespace directshow_test
