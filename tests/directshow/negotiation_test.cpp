// Format negotiation: both forms over virtual cameras' capability lists.

#include <gtest/gtest.h>

#include "directshow/format_negotiation.h"
#include "platform/text.h"
#include "tests/directshow/local_camera_fixture.h"

namespace directshow_test {
namespace {

using dshow::ComPtr;
using dshow::VideoFormat;

// Each test registers virtual cameras with a capability list, fetches a camera's pins through
// PinsOf and hands them to one of the two forms of EnumSupportedCameraFormats: one returns rate
// and size for detection, the other takes a configured channel. The outputs are then compared with
// the format the virtual device has current, so reporting and applying are both checked.
class NegotiationTest : public LocalCameraTest {
protected:
    // The pins of the device with that identity.
    ComPtr<dshow::IEnumPins> PinsOf(const std::string& id) {
        ComPtr<dshow::IBaseFilter> filter;
        EXPECT_EQ(FindCaptureDeviceByUniqueId(filter.Put(), id), S_OK);
        ComPtr<dshow::IEnumPins> pins;
        // The checks in this helper are non-fatal because it returns a value, so a failed lookup
        // goes on to here; the test then receives an empty pointer.
        if (filter) {
            EXPECT_EQ(filter->EnumPins(pins.Put()), S_OK);
        }
        return pins;
    }
    // Adds one more system to the configuration on each call, so a loop that calls this repeatedly
    // clears the configuration first.
    CVideoChannel* Channel(std::uint16_t mode, std::int32_t width, std::int32_t height, double rate) {
        CVideoChannel* channel = ChannelOf(AddSystem("cfg", "Cfg"));
        (void)channel->SetMode(mode);
        (void)channel->SetResolutionWidth(width);
        (void)channel->SetResolutionHeight(height);
        (void)channel->SetSampleRate(rate, 1);
        return channel;
    }
};

struct DetectionCase {
    const char* name;
    std::vector<VideoFormat> caps;
    // When false, the expected size and rate below are placeholders that the test does not read.
    bool usable;
    std::int32_t width, height;
    double rate;
};

TEST_F(NegotiationTest, DetectionFormChoosesNearestTo320x240PreferringOtherThanMjpg) {
    // Distance is by pixel count: 640 x 120 and 320 x 240 both have 76800 pixels, so they tie and
    // the first is kept. The differing intervals show which entry won: 400000 units of 100 ns are
    // 25 frames per second, 500000 are 20. Rates are cut to whole numbers, so 10000000 / 333667 =
    // 29.97 gives 29.
    const std::vector<DetectionCase> cases = {
        {"MJPG wins in the second pass when strictly closer", {Yuy2(640, 480), Mjpg(320, 240)}, true, 320, 240, 30},
        {"equal YUY2 is kept over MJPG", {Mjpg(320, 240, 500000), Yuy2(320, 240, 400000)}, true, 320, 240, 25},
        {"first of equal distances", {Yuy2(640, 120, 1000000), Yuy2(320, 240, 500000)}, true, 640, 120, 10},
        {"29.97 frames per second reports 29", {Yuy2(320, 240, 333667)}, true, 320, 240, 29},
        {"interval 0 is skipped", {Yuy2(320, 240, 0), Yuy2(160, 120, 666666)}, true, 160, 120, 15},
        {"no video-info capability", {[] { VideoFormat f = Yuy2(320, 240); f.videoInfo = false; return f; }()},
         false, 0, 0, 0},
    };
    int n = 0;
    for (const DetectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets an identity of its own, so PinsOf finds this row's camera and not one
        // added earlier in the loop.
        const std::string id = "d#" + std::to_string(n++);
        auto device = AddCamera(u"Cam", platform::Utf8ToUtf16(id), c.caps);
        double rate = -1;
        std::int32_t width = -1, height = -1;
        auto pins = PinsOf(id);
        EXPECT_EQ(EnumSupportedCameraFormats(pins.Get(), &rate, &width, &height), c.usable);
        if (!c.usable) continue;
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_DOUBLE_EQ(rate, c.rate);
        // Detection also applies its choice: the format is read back from pin 0 of the device.
        const VideoFormat applied = device->CurrentFormat(0);
        EXPECT_EQ(applied.width, c.width);
        EXPECT_EQ(applied.height, c.height);
    }
}

TEST_F(NegotiationTest, DetectionFormTracesEveryFormatWithItsPassNumber) {
    AddCamera(u"Cam", u"c#1", {Yuy2(640, 480), Mjpg(320, 240)});
    double rate;
    std::int32_t w, h;
    auto pins = PinsOf("c#1");
    ASSERT_TRUE(EnumSupportedCameraFormats(pins.Get(), &rate, &w, &h));
    // The first pass traces the YUY2 entry alone; the second goes over both, which is how 640 x
    // 480 appears twice and the MJPG size once. The whole list is compared, so order counts too.
    EXPECT_EQ(traces_.Matching("Format "),
              (std::vector<std::string>{"Format 0: 640 x 480 (333333)", "Format 1: 640 x 480 (333333)",
                                        "Format 1: 320 x 240 (333333)"}));
}

struct ChannelCase {
    const char* name;
    std::vector<VideoFormat> caps;
    std::uint16_t mode;
    // The configured size, as opposed to the chosen one below, which the negotiation must pick and
    // write back.
    std::int32_t width, height;
    double rate;
    std::int32_t chosenWidth, chosenHeight;
    bool adapted;  // status 1 with text 103
};

TEST_F(NegotiationTest, ChannelFormFollowsTheModeAndWritesTheSizeBack) {
    // The mode 0 rows fit a target of 76800 pixels, not the configured 160 x 120: 352 x 288 is
    // 24576 away, 160 x 120 is 57600 away. In the first mode 1 row the configured pixel rate is
    // 19200 x 25 = 480000; the entries have about 576000.6 and 384000, so the second wins
    // narrowly, and rounding 30.00003 to 30 would make a tie. In mode 3, 396039 is 400000 / 1.01
    // cut to a whole number, about 25.25 frames per second, and still counts as exact.
    const std::vector<ChannelCase> cases = {
        {"mode 0 nearest pixel count", {Yuy2(640, 480), Yuy2(352, 288), Yuy2(160, 120)}, 0, 160, 120, 25, 352, 288, false},
        {"mode 1 nearest pixel rate", {Yuy2(160, 120, 333333), Yuy2(320, 240, 2000000)}, 1, 160, 120, 25, 320, 240, false},
        {"mode 1 skips interval 0", {Yuy2(160, 120, 0), Yuy2(640, 480, 333333)}, 1, 160, 120, 25, 640, 480, false},
        {"mode 2 nearest to 640 x 480", {Yuy2(320, 240), Yuy2(800, 600), Yuy2(640, 480), Mjpg(640, 480)}, 2, 160, 120, 25, 640, 480, false},
        {"mode 3 exact match", {Yuy2(1280, 720, 333333), Yuy2(640, 480, 400000)}, 3, 640, 480, 25, 640, 480, false},
        {"mode 3 interval at the window's edge", {Yuy2(640, 480, 396039)}, 3, 640, 480, 25, 640, 480, false},
        {"mode 3 adapted when the size is missing", {Yuy2(1280, 720, 400000), Yuy2(320, 240, 400000)}, 3, 1024, 768, 25, 1280, 720, true},
        {"mode 3 adapted when the rate is outside the window", {Yuy2(640, 480, 333333)}, 3, 640, 480, 25, 640, 480, true},
        {"mode 7 like mode 0, no message", {Yuy2(640, 480), Yuy2(320, 240)}, 7, 160, 120, 25, 320, 240, false},
        {"MJPG only when strictly better", {Yuy2(640, 480), Mjpg(320, 240)}, 0, 160, 120, 25, 320, 240, false},
    };
    int n = 0;
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the system added for the row before; that row's channel pointer must not be used
        // after this.
        Configuration().Clear();
        const std::string id = "c#" + std::to_string(n++);
        auto device = AddCamera(u"Cam", platform::Utf8ToUtf16(id), c.caps);
        CVideoChannel* channel = Channel(c.mode, c.width, c.height, c.rate);
        dshow::VIDEOINFOHEADER info{};
        auto pins = PinsOf(id);
        ASSERT_TRUE(EnumSupportedCameraFormats(channel, pins.Get(), &info));
        EXPECT_EQ(info.bmiHeader.biWidth, c.chosenWidth);
        EXPECT_EQ(info.bmiHeader.biHeight, c.chosenHeight);
        EXPECT_EQ(device->CurrentFormat(0).width, c.chosenWidth);
        // The choice must agree in four places: the returned header, the device, the channel's
        // fields and the parameter read back below.
        EXPECT_EQ(channel->resolutionWidth, c.chosenWidth);
        EXPECT_EQ(channel->resolutionHeight, c.chosenHeight);
        VARIANT stored(VT_I4);
        ASSERT_EQ(channel->ReadParameter("resolutionWidth", &stored), S_OK);
        EXPECT_EQ(stored.lVal, c.chosenWidth);
        // Status 1 belongs to mode 3 falling back to another format; the other modes choose freely
        // and leave 0.
        EXPECT_EQ(channel->GetStatusCode(), c.adapted ? 1 : 0);
        if (c.adapted) {
            EXPECT_EQ(channel->GetStatusText(),
                      "The video format has been adapted because the configured settings are not available.");
        }
        EXPECT_DOUBLE_EQ(channel->GetSampleRate(), c.rate) << "the rate is never written back";
    }
}

TEST_F(NegotiationTest, ExactMatchLeavesTheChannelsParametersUntouched) {
    AddCamera(u"Cam", u"c#1", {Yuy2(320, 240, 400000), Yuy2(1280, 720, 400000)});
    auto* system = dynamic_cast<CVideoSystem*>(Configuration().AddSystem(NT_SYSTEM, VST_DIRECTSHOW));
    auto* channel = dynamic_cast<CVideoChannel*>(system->AddChildNode(NT_PACKET, VST_DIRECTSHOW));
    // The fields are assigned directly instead of through the setters, so no resolution parameter
    // has been stored before the negotiation and the read at the end can tell whether it wrote
    // one.
    channel->mode = 3;
    channel->resolutionWidth = 1280;
    channel->resolutionHeight = 720;
    (void)channel->SetSampleRate(25, 1);
    auto pins = PinsOf("c#1");
    // The header output is optional: with a null pointer the format is still negotiated.
    ASSERT_TRUE(EnumSupportedCameraFormats(channel, pins.Get(), nullptr));
    VARIANT stored(VT_I4);
    EXPECT_LT(channel->ReadParameter("resolutionWidth", &stored), 0) << "nothing written";
}

TEST_F(NegotiationTest, FailingCallsEndTheNegotiationWithTheirTrace) {
    struct Case {
        const char* call;
        int skip;
        // The detection form names its SetFormat step "SetFormat2", the exact match of the channel
        // form "SetFormat", so a trace tells which of the two places failed.
        const char* step;
    };
    const Case cases[] = {
        {"IPin::QueryInterface(IID_IAMStreamConfig)", 0, "EnumSupportedCameraFormats: QueryInterface"},
        {"IAMStreamConfig::GetFormat", 0, "EnumSupportedCameraFormats: GetFormat"},
        {"IAMStreamConfig::GetNumberOfCapabilities", 0, "EnumSupportedCameraFormats: GetNumberOfCapabilities"},
        {"IAMStreamConfig::GetStreamCaps", 1, "EnumSupportedCameraFormats: GetStreamCaps"},
        {"IAMStreamConfig::SetFormat", 0, "EnumSupportedCameraFormats: SetFormat2"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        traces_.Clear();
        const std::string id = "f#" + std::to_string(n++);
        auto device = AddCamera(u"Cam", platform::Utf8ToUtf16(id), {Yuy2(640, 480), Yuy2(320, 240)});
        // Set after the camera is added and before the negotiation; finding the device and listing
        // its pins do not use the calls named in the table.
        device->Faults().Set(c.call, E_FAIL, c.skip);
        double rate;
        std::int32_t w, h;
        auto pins = PinsOf(id);
        EXPECT_FALSE(EnumSupportedCameraFormats(pins.Get(), &rate, &w, &h));
        // 0x80004005 is E_FAIL. The one-element list also demands that the step is traced once,
        // not again by a second pass.
        EXPECT_EQ(StepErrors(c.step), std::vector<std::string>{std::string("Fehler 0x80004005 bei ") + c.step});
    }
    // An exact match that cannot be applied has its own step text.
    traces_.Clear();
    // 400000 is 25 frames per second, so size and rate both match the mode 3 channel below and the
    // exact-match branch is the one that applies the format.
    auto device = AddCamera(u"Cam", u"x#1", {Yuy2(640, 480, 400000)});
    device->Faults().Set("IAMStreamConfig::SetFormat", E_FAIL);
    CVideoChannel* channel = Channel(3, 640, 480, 25);
    auto pins = PinsOf("x#1");
    EXPECT_FALSE(EnumSupportedCameraFormats(channel, pins.Get(), nullptr));
    EXPECT_EQ(StepErrors("EnumSupportedCameraFormats: SetFormat"),
              std::vector<std::string>{"Fehler 0x80004005 bei EnumSupportedCameraFormats: SetFormat"});
}

TEST_F(NegotiationTest, FirstPinWithoutStreamConfigurationFailsAtOnce) {
    dshow::VirtualCamera camera;
    camera.friendlyName = u"Two pins";
    camera.devicePath = u"p#1";
    dshow::PinConfig noConfig;
    noConfig.streamConfig = false;
    noConfig.current = Yuy2(320, 240);
    dshow::PinConfig good;
    good.current = Yuy2(320, 240);
    good.capabilities = {Yuy2(320, 240)};
    // Order matters: the usable pin comes second, and the negotiation must fail without reaching
    // it.
    camera.pins = {noConfig, good};
    backend_->Add(camera);
    double rate;
    std::int32_t w, h;
    auto pins = PinsOf("p#1");
    EXPECT_FALSE(EnumSupportedCameraFormats(pins.Get(), &rate, &w, &h));
    EXPECT_EQ(StepErrors("EnumSupportedCameraFormats: QueryInterface").size(), 1u);
}

TEST_F(NegotiationTest, NonVideoPinIsPassedOverForTheNextOne) {
    dshow::VirtualCamera camera;
    camera.friendlyName = u"Two pins";
    camera.devicePath = u"p#2";
    dshow::PinConfig audio;
    audio.current = Yuy2(320, 240);
    // This is what makes the pin be passed over, in contrast to a pin without stream
    // configuration, which ends the negotiation.
    audio.current.video = false;
    dshow::PinConfig video;
    video.current = Yuy2(640, 480);
    video.capabilities = {Yuy2(640, 480), Rgb24(320, 240, 500000)};
    camera.pins = {audio, video};
    auto device = backend_->Add(camera);
    double rate;
    std::int32_t w, h;
    auto pins = PinsOf("p#2");
    ASSERT_TRUE(EnumSupportedCameraFormats(pins.Get(), &rate, &w, &h));
    EXPECT_EQ(w, 320);
    // The passed-over pin also has width 320, so the second pin is asked by its index 1; it
    // started at 640, which shows that the choice was applied there.
    EXPECT_EQ(device->CurrentFormat(1).width, 320);
}

}  // namespace
}  // namespace directshow_test
