// Detection, synchronisation and device adoption over virtual cameras.

#include <gtest/gtest.h>

#include "resources/substitute_picture.h"
#include "tests/directshow/local_camera_fixture.h"

namespace directshow_test {
namespace {

using dshow::ComPtr;
using dshow::IBaseFilter;

// Runs detection, synchronisation and device adoption against virtual cameras and checks both
// results they leave: the configuration tree and the error traces. A test plugs in cameras, or
// puts systems with chosen identities into the tree beforehand, then calls the detect, sync or
// adopt entry point and reads back systems, channels and traced steps. The device backend, the
// fault tables, the traces and the tree are shared state, so tests that go through several cases
// reset what the previous case left before relying on counts or names.
class DetectionTest : public LocalCameraTest {};

TEST_F(DetectionTest, NoDeviceTracesOnceAndEndsTheList) {
    EXPECT_EQ(DetectDirectShowCameras(), S_OK);
    EXPECT_EQ(traces_.Matching("Start detecting next camera.").size(), 1u);
    // With no device at all the list already ends at the missing enumerator, traced as E_FAIL
    // (0x80004005). A list that has devices and runs out ends in Next instead, traced as 0x1.
    EXPECT_EQ(StepErrors("GetCaptureDeviceByIndex: pEnumMoniker"),
              std::vector<std::string>{"Fehler 0x80004005 bei GetCaptureDeviceByIndex: pEnumMoniker"});
    EXPECT_EQ(Configuration().GetChildNodeCount(), 0);
}

TEST_F(DetectionTest, IdenticalCamerasGetNumberedSystemsWithOneChannelEach) {
    // The smaller format is listed second and still becomes the channel's resolution, so list
    // order does not decide. The second camera offers only 640x480 and gets that.
    AddCamera(u"USB Camera", u"usb#1", {Yuy2(640, 480), Yuy2(320, 240, 400000)});
    AddCamera(u"USB Camera", u"usb#2", {Yuy2(640, 480)});
    ASSERT_EQ(DetectDirectShowCameras(), S_OK);
    ASSERT_EQ(Configuration().GetChildNodeCount(), 2);

    CVideoSystem* first = SystemAt(0);
    EXPECT_EQ(first->GetName(), "USB Camera-1");
    EXPECT_EQ(first->uniqueIdString, "usb#1");
    EXPECT_EQ(first->GetStatusCode(), 0);
    ASSERT_EQ(first->GetChildNodeCount(), 1);
    CVideoChannel* channel = ChannelOf(first);
    EXPECT_EQ(channel->GetName(), "Video channel (USB Camera-1)");
    EXPECT_EQ(channel->resolutionWidth, 320);
    EXPECT_EQ(channel->resolutionHeight, 240);
    // The frame interval of the chosen format is 400000 units of 100 ns, that is 40 ms: 10,000,000
    // / 400,000 = 25 frames a second.
    EXPECT_DOUBLE_EQ(channel->GetSampleRate(), 25.0);
    EXPECT_EQ(channel->jpegQuality, 50);
    EXPECT_EQ(channel->mode, 0);
    EXPECT_EQ(channel->GetDataFormat().dataType, DT_PICTURE_DYNAMIC);
    EXPECT_EQ(channel->GetDataFormat().requestedSize, 150000);
    EXPECT_EQ(channel->GetDataFormat().defaultData.size(), static_cast<std::size_t>(SubstitutePictureSize));
    VARIANT stored(VT_BSTR);
    // The identity lives in the member and in the stored parameter; both must agree.
    ASSERT_EQ(first->ReadParameter("uniqueIdString", &stored), S_OK);
    EXPECT_EQ(stored.bstrVal, u"usb#1");

    EXPECT_EQ(SystemAt(1)->GetName(), "USB Camera-2");
    EXPECT_EQ(ChannelOf(SystemAt(1))->resolutionWidth, 640);
}

TEST_F(DetectionTest, SuffixCountsSystemsOfEveryKind) {
    // The suffix is the number of systems already in the tree plus one, whatever their kind or
    // name: one IP camera is there, so the first USB camera becomes number 2.
    ASSERT_NE(Configuration().AddSystem(NT_SYSTEM, VST_IPCAMERA), nullptr);
    AddCamera(u"USB Camera", u"usb#1", {Rgb24(320, 240)});
    ASSERT_EQ(DetectDirectShowCameras(), S_OK);
    ASSERT_EQ(Configuration().GetChildNodeCount(), 2);
    EXPECT_EQ(Configuration().GetChildNode(1)->GetName(), "USB Camera-2");
}

TEST_F(DetectionTest, UnnamedDeviceIsCalledCamera) {
    AddCamera(u"", u"usb#1", {Rgb24(320, 240)});
    ASSERT_EQ(DetectDirectShowCameras(), S_OK);
    ASSERT_EQ(Configuration().GetChildNodeCount(), 1);
    EXPECT_EQ(SystemAt(0)->GetName(), "Camera-1");
    // The fallback name is numbered like a real one, and the channel name is built from the
    // numbered result.
    EXPECT_EQ(ChannelOf(SystemAt(0))->GetName(), "Video channel (Camera-1)");
}

TEST_F(DetectionTest, DeviceWithoutVideoFormatIsLeftOutSilentlyAndTheNextIsExamined) {
    dshow::VideoFormat audio = Rgb24(320, 240);
    // Only this flag differs from a usable format, so nothing else can be the reason the device is
    // left out.
    audio.video = false;
    dshow::VirtualCamera noVideo = dshow::VirtualCamera::WithFormats(u"Audio", u"a#1", {audio});
    backend_->Add(noVideo);
    AddCamera(u"Video", u"v#1", {Rgb24(320, 240)});
    ASSERT_EQ(DetectDirectShowCameras(), S_OK);
    ASSERT_EQ(Configuration().GetChildNodeCount(), 1);
    EXPECT_EQ(SystemAt(0)->uniqueIdString, "v#1");
    EXPECT_TRUE(traces_.Matching("Fehler").size() == 1u) << "only the end of the list is an error line";
}

TEST_F(DetectionTest, MissingDevicePathUsesTheFriendlyNameAndSyncSeesTheTwinAsConfigured) {
    AddCamera(u"Grabber", std::nullopt, {Rgb24(320, 240)});
    ASSERT_EQ(DetectDirectShowCameras(), S_OK);
    ASSERT_EQ(Configuration().GetChildNodeCount(), 1);
    EXPECT_EQ(SystemAt(0)->uniqueIdString, "Grabber");
    // A failed path read is traced but does not cost the device its place; the friendly name takes
    // over as identity.
    EXPECT_EQ(StepErrors("GetCaptureDeviceByIndex: ReadDevicePath").size(), 1u);

    // Without a path both devices have the identity "Grabber", so sync cannot tell them apart and
    // adds no second system.
    AddCamera(u"Grabber", std::nullopt, {Rgb24(320, 240)});
    ASSERT_EQ(SyncDirectShowCameras(), S_OK);
    EXPECT_EQ(Configuration().GetChildNodeCount(), 1);
}

TEST_F(DetectionTest, DeviceWithNeitherNameNorPathIsSkipped) {
    AddCamera(std::nullopt, std::nullopt, {Rgb24(320, 240)});
    AddCamera(u"Second", u"s#1", {Rgb24(320, 240)});
    ASSERT_EQ(DetectDirectShowCameras(), S_OK);
    ASSERT_EQ(Configuration().GetChildNodeCount(), 1);
    // The skipped device uses up no number: the suffix comes from the tree, not from the device's
    // index.
    EXPECT_EQ(SystemAt(0)->GetName(), "Second-1");
    EXPECT_EQ(StepErrors("GetCaptureDeviceByIndex: ReadFriendlyName").size(), 1u);
}

TEST_F(DetectionTest, FailingDeviceCallsSkipThatDeviceWithTheirTrace) {
    struct Case {
        const char* call;
        const char* step;
    };
    for (const Case& c : {Case{"IMoniker::BindToStorage", "GetCaptureDeviceByIndex: BindToStorage"},
                          Case{"IMoniker::BindToObject", "GetCaptureDeviceByIndex: BindToObject"}}) {
        SCOPED_TRACE(c.call);
        // Otherwise the second case would start with the first case's Good-1 in the tree, and the
        // count and name below would no longer describe this run alone.
        Configuration().Clear();
        traces_.Clear();
        auto broken = std::make_shared<dshow::VirtualCameraBackend>();
        // The fault is set on this camera alone, so the good one behind it shows that the walk
        // goes on.
        broken->Add(dshow::VirtualCamera::WithFormats(u"Broken", u"b#1", {Rgb24(320, 240)}))
            ->Faults()
            .Set(c.call, E_FAIL);
        broken->Add(dshow::VirtualCamera::WithFormats(u"Good", u"g#1", {Rgb24(320, 240)}));
        dshow::SetBackend(broken);
        ASSERT_EQ(DetectDirectShowCameras(), S_OK);
        ASSERT_EQ(Configuration().GetChildNodeCount(), 1);
        EXPECT_EQ(SystemAt(0)->GetName(), "Good-1");
        EXPECT_EQ(StepErrors(c.step).size(), 1u);
    }
}

TEST_F(DetectionTest, EnumerationThatCannotBeSetUpEndsTheListWithItsTrace) {
    AddCamera(u"Cam", u"c#1", {Rgb24(320, 240)});
    struct Case {
        const char* call;
        const char* step;
        const char* line;
    };
    for (const Case& c :
         {Case{"CoCreateInstance(CLSID_SystemDeviceEnum)", "GetCaptureDeviceByIndex: CoCreateInstance",
               "Fehler 0x80004005 bei GetCaptureDeviceByIndex: CoCreateInstance"},
          Case{"ICreateDevEnum::CreateClassEnumerator", "GetCaptureDeviceByIndex: CreateClassEnumerator",
               "Fehler 0x80004005 bei GetCaptureDeviceByIndex: CreateClassEnumerator"},
          Case{"IEnumMoniker::Reset", "GetCaptureDeviceByIndex: Reset",
               "Fehler 0x80004005 bei GetCaptureDeviceByIndex: Reset"}}) {
        SCOPED_TRACE(c.call);
        traces_.Clear();
        dshow::GlobalFaults().Set(c.call, E_FAIL);
        ComPtr<IBaseFilter> filter;
        bool end = false;
        EXPECT_EQ(GetCaptureDeviceByIndex(0, filter.Put(), nullptr, nullptr, &end), E_FAIL);
        // A set-up failure concerns every index, so it ends the list; a single failing device is
        // merely passed over.
        EXPECT_TRUE(end);
        EXPECT_EQ(StepErrors(c.step), std::vector<std::string>{c.line});
        // A CoCreateInstance fault left in place would stop the next case before its own fault is
        // reached.
        dshow::GlobalFaults().Clear();
    }
    // The end of the enumeration is traced with the enumerator's S_FALSE.
    traces_.Clear();
    ComPtr<IBaseFilter> filter;
    bool end = false;
    // Index 1 is just past the only camera. S_FALSE counts as a success code, so it has to be
    // turned into E_FAIL for the caller, while the trace keeps the 0x1.
    EXPECT_EQ(GetCaptureDeviceByIndex(1, filter.Put(), nullptr, nullptr, &end), E_FAIL);
    EXPECT_TRUE(end);
    EXPECT_EQ(StepErrors("GetCaptureDeviceByIndex: Next"),
              std::vector<std::string>{"Fehler 0x1 bei GetCaptureDeviceByIndex: Next"});
}

TEST_F(DetectionTest, AddHardwareRefusesMissingFilterOrIdentityWithoutAddingAnything) {
    // A missing filter is refused with a trace but still returns S_OK, hence the 0x0 in the line.
    EXPECT_EQ(AddHardware(nullptr, "x", "x"), S_OK);
    EXPECT_EQ(StepErrors("AddHardware: source pointer is NULL"),
              std::vector<std::string>{"Fehler 0x0 bei AddHardware: source pointer is NULL"});
    AddCamera(u"Cam", u"c#1", {Rgb24(320, 240)});
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(FindCaptureDeviceByUniqueId(filter.Put(), "c#1"), S_OK);
    // The filter is real this time, leaving only the identity to refuse.
    EXPECT_EQ(AddHardware(filter.Get(), "", "Cam"), S_OK);
    EXPECT_EQ(StepErrors("AddHardware: Empty Id string").size(), 1u);
    dshow::GlobalFaults().Set("IBaseFilter::EnumPins", E_OUTOFMEMORY);
    // The injected E_OUTOFMEMORY is not passed on: both the result and the trace carry E_FAIL.
    EXPECT_EQ(AddHardware(filter.Get(), "c#1", "Cam"), E_FAIL);
    EXPECT_EQ(StepErrors("AddHardware: EnumPins"),
              std::vector<std::string>{"Fehler 0x80004005 bei AddHardware: EnumPins"});
    EXPECT_EQ(Configuration().GetChildNodeCount(), 0);
}

TEST_F(DetectionTest, SyncAddsNewCamerasOnceAndMarksMissingOnes) {
    AddCamera(u"Cam", u"c#1", {Rgb24(320, 240)});
    CVideoSystem* gone = AddSystem("unplugged#9", "Old");
    // Identities are compared with case, so "C#1" does not claim the camera "c#1": this system is
    // marked missing and the camera is added as new, third in the tree and therefore Cam-3.
    CVideoSystem* caseOnly = AddSystem("C#1", "Case");  // differs only in letter case
    ASSERT_EQ(SyncDirectShowCameras(), S_OK);
    ASSERT_EQ(Configuration().GetChildNodeCount(), 3);
    EXPECT_EQ(SystemAt(2)->uniqueIdString, "c#1");
    EXPECT_EQ(SystemAt(2)->GetName(), "Cam-3");
    EXPECT_EQ(gone->GetStatusCode(), 3);
    EXPECT_EQ(gone->GetStatusText(), "System is not available");
    // A missing camera's system stays in the tree under its name; only its status changes.
    EXPECT_EQ(gone->GetName(), "Old");
    EXPECT_EQ(caseOnly->GetStatusCode(), 3);
    EXPECT_EQ(SystemAt(2)->GetStatusCode(), 0);

    ASSERT_EQ(SyncDirectShowCameras(), S_OK);
    EXPECT_EQ(Configuration().GetChildNodeCount(), 3);
}

TEST_F(DetectionTest, SyncWithoutAnyDeviceMarksEveryCameraSystem) {
    CVideoSystem* a = AddSystem("a#1", "A");
    CVideoSystem* b = AddSystem("b#1", "B");
    // A device list that ends at once is no failure of the sync, and the marking must still take
    // place.
    ASSERT_EQ(SyncDirectShowCameras(), S_OK);
    EXPECT_EQ(a->GetStatusCode(), 3);
    EXPECT_EQ(b->GetStatusCode(), 3);
}

TEST_F(DetectionTest, ReplacedCameraIsAdoptedUnlessAnotherSystemClaimsIt) {
    AddCamera(u"New", u"new#1", {Rgb24(320, 240)});
    CVideoSystem* old = AddSystem("old#1", "Old");
    // No device has the identity "old#1", and no other system claims "new#1", so this system may
    // take the camera over.
    old->AdoptCaptureDevice();
    EXPECT_EQ(old->uniqueIdString, "new#1");
    VARIANT stored(VT_BSTR);
    ASSERT_EQ(old->ReadParameter("uniqueIdString", &stored), S_OK);
    EXPECT_EQ(stored.bstrVal, u"new#1");
    EXPECT_EQ(old->GetStatusCode(), 0);

    // A second orphan finds the camera claimed: its identity is emptied.
    CVideoSystem* other = AddSystem("other#1", "Other");
    other->AdoptCaptureDevice();
    EXPECT_EQ(other->uniqueIdString, "");
    EXPECT_EQ(other->GetStatusCode(), 3);
    EXPECT_EQ(other->GetStatusText(), "System is not available");
    // The variant still holds "new#1" from the read above, so the comparison also shows that this
    // read replaced it.
    ASSERT_EQ(other->ReadParameter("uniqueIdString", &stored), S_OK);
    EXPECT_EQ(stored.bstrVal, u"");
}

TEST_F(DetectionTest, StoredIdentityLongerThanTheFieldIsCut) {
    CVideoSystem* system = AddSystem("", "Long");
    (void)system->SetUniqueIdString(std::string(3000, 'x'));
    // An identity that is too long is shortened, not refused: 3000 characters go in and 2047
    // remain.
    EXPECT_EQ(system->uniqueIdString.size(), 2047u);
}

}  // namespace
}  // namespace directshow_test
