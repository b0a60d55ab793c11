// The Video4Linux2 backend on its own: enumeration and identities, the
// capability table, applying a format, streaming and the failures of every
// system call, through a scripted camera; and once against the real system.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/text.h"
#include "platform/win32/worker.h"
#include "tests/v4l2/v4l2_fixture.h"

namespace v4l2_test {
namespace {

using dshow::VideoFormat;

// Both fields take part in the defaulted comparison, so comparing two vectors of these checks
// names, identities and their order in one step.
struct Listed {
    std::string name;
    std::string id;
    bool operator==(const Listed&) const = default;
};
// Found by GoogleTest through argument-dependent lookup, so that a failed comparison prints
// readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Listed& d) { return out << d.name << " | " << d.id; }

// What the local camera code sees of the devices, position by position.
std::vector<Listed> ListedDevices() {
    std::vector<Listed> listed;
    // The bound of 32 positions keeps the loop finite should the end never be reported.
    for (std::uint16_t i = 0; i < 32; ++i) {
        dshow::ComPtr<dshow::IBaseFilter> filter;
        std::string id, name;
        bool end = false;
        // A position that fails without reporting the end is skipped and the walk goes on, so a
        // hole in the numbering does not hide the devices after it. The result is looked at before
        // the end flag.
        if (SUCCEEDED(GetCaptureDeviceByIndex(i, filter.Put(), &id, &name, &end))) listed.push_back({name, id});
        if (end) break;
    }
    return listed;
}

// Turns a format into one comparable string, such as "YUY2 640x480 333333". The last number is the
// frame interval in units of 100 ns, so 333333 is 30 frames per second; a subtype outside the
// three known ones reads "other".
std::string Describe(const VideoFormat& f) {
    const char* subtype = f.subtype == dshow::MEDIASUBTYPE_YUY2   ? "YUY2"
                          : f.subtype == dshow::MEDIASUBTYPE_MJPG ? "MJPG"
                          : f.subtype == dshow::MEDIASUBTYPE_RGB24 ? "RGB24"
                                                                   : "other";
    return std::string(subtype) + " " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " +
           std::to_string(f.interval);
}

std::vector<std::string> Capabilities(dshow::Device& device) {
    std::vector<std::string> described;
    // Kept in a local because the loop below runs over a member of an element: a temporary vector
    // would be destroyed before the first pass. at(0) throws if the device has no pin, which fails
    // the test instead of reading past the end.
    const std::vector<dshow::PinConfig> pins = device.Pins();
    for (const VideoFormat& f : pins.at(0).capabilities) described.push_back(Describe(f));
    return described;
}

// A function that returns a value cannot use ASSERT, so a wrong count is only recorded here. An
// empty list yields null, which is why callers check the pointer with ASSERT_TRUE before using it.
std::shared_ptr<dshow::Device> OnlyDevice(dshow::V4l2Backend& backend) {
    auto devices = backend.Devices();
    EXPECT_EQ(devices.size(), 1u);
    return devices.empty() ? nullptr : devices.front();
}

using BackendTest = V4l2Test;

TEST_F(BackendTest, CaptureNodesAreListedByCardNameWithIdentitiesThatSurviveRenumbering) {
    ScriptedCamera usb = UsbCamera("/dev/video0");
    ScriptedCamera metadata = UsbCamera("/dev/video1");
    // Without the video capture capability the node must stay out of the list, although it has a
    // by-id link of its own below.
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    ScriptedCamera card = UsbCamera("/dev/video2");
    card.card = "Capture Card";
    card.busInfo = "PCI:0000:03:00.0";
    ScriptedCamera cheap = UsbCamera("/dev/video3");
    cheap.card = "Cheap Cam";
    // This camera gets no link at all, so its expected identity is built from the card name and
    // the bus information.
    cheap.busInfo = "usb-0000:00:14.0-2";
    for (const auto& c : {usb, metadata, card, cheap}) io_->Plug(c);
    const std::string byId = "/dev/v4l/by-id/usb-Acme_USB_Camera_0001-video-index0";
    io_->AddLink(byId, "/dev/video0");
    io_->AddLink("/dev/v4l/by-id/usb-Acme_USB_Camera_0001-video-index1", "/dev/video1");
    // A second link to the first camera: the expected identity is still the by-id one, so by-id
    // takes precedence over by-path.
    io_->AddLink("/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0", "/dev/video0");
    io_->AddLink("/dev/v4l/by-path/pci-0000:03:00.0-video-index0", "/dev/video2");

    EXPECT_EQ(ListedDevices(), (std::vector<Listed>{{"USB Camera", byId},
                                                    {"Capture Card", "/dev/v4l/by-path/pci-0000:03:00.0-video-index0"},
                                                    {"Cheap Cam", "Cheap Cam (usb-0000:00:14.0-2)"}}));

    // Plugged in again, the camera comes back under another number.
    io_->Unplug("/dev/video0");
    io_->Plug(UsbCamera("/dev/video4"));
    // The same link now leads to another node, and the identity has to follow the link and not the
    // number. The new node comes after video2 and video3, hence the check of the last entry.
    io_->AddLink(byId, "/dev/video4");
    const std::vector<Listed> again = ListedDevices();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again.back(), (Listed{"USB Camera", byId}));
    dshow::ComPtr<dshow::IBaseFilter> filter;
    EXPECT_EQ(FindCaptureDeviceByUniqueId(filter.Put(), byId), S_OK);
    EXPECT_TRUE(traces_.Matching("V4L2").empty());
}

TEST_F(BackendTest, NodesThatCannotBeOpenedOrQueriedAreLeftOutWithTheReasonButABusyCameraKeepsItsIdentity) {
    for (const char* node : {"/dev/video0", "/dev/video1", "/dev/video2"}) io_->Plug(UsbCamera(node));
    // The link is the only thing that sets this node apart from video0, which fails with the same
    // error. It supplies an identity without the node being opened, so the device stays listed.
    io_->AddLink("/dev/v4l/by-id/usb-Acme_USB_Camera_0002-video-index0", "/dev/video2");
    io_->FailCall("/dev/video0", "open", EBUSY);
    io_->FailCall("/dev/video1", "VIDIOC_QUERYCAP", EIO);
    io_->FailCall("/dev/video2", "open", EBUSY);
    const auto devices = backend_->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->DevicePath(), u"/dev/v4l/by-id/usb-Acme_USB_Camera_0002-video-index0");
    // Formats can only be asked of an open node, so a busy camera is listed with an empty table.
    EXPECT_TRUE(devices[0]->Pins().at(0).capabilities.empty());
    HRESULT failure = S_OK;
    EXPECT_FALSE(devices[0]->OpenStream(0, &failure));
    // These lines carry the bare node because no card name could be read. video2 appears twice
    // since its fault has no limit on its repetitions: a later attempt to open it fails again.
    EXPECT_EQ(traces_.Matching("V4L2"),
              (std::vector<std::string>{"V4L2 /dev/video0: open: Device or resource busy",
                                        "V4L2 /dev/video1: ioctl(VIDIOC_QUERYCAP): Input/output error",
                                        "V4L2 /dev/video2: open: Device or resource busy",
                                        "V4L2 /dev/video2: open: Device or resource busy"}));
    EXPECT_EQ(failure, dshow::E_DEVICE_BUSY);
}

TEST_F(BackendTest, CapabilityTableListsConvertibleFormatsWithDiscreteAndStepwiseSizesAndIntervals) {
    ScriptedCamera camera;
    // Fields are minimum, maximum and step, for width and then height: widths 320, 640, 960, 1280
    // and heights 240, 480, 720. 640x480 is on this grid; 640x360 is not, as 360 - 240 = 120 is no
    // multiple of 240.
    v4l2_frmsize_stepwise sizes{320, 1280, 320, 240, 720, 240};
    // Minimum, maximum and step again, so the grid holds multiples of 1/30 s up to 1/5 s. 1/15 is
    // two steps and 1/10 three, giving 666667 and 1000000; 1/20 would be one and a half.
    v4l2_frmival_stepwise rates{{1, 30}, {1, 5}, {1, 30}};
    camera.formats = {
        {V4L2_PIX_FMT_YUYV, {{640, 480, {kFps30, kFps15}, {}}, {320, 240, {kFps30}, {}}}, {}, {}},
        {V4L2_PIX_FMT_NV12, {{640, 480, {kFps30}, {}}}, {}, {}},
        {V4L2_PIX_FMT_MJPEG, {}, sizes, {kFps30}},
        {V4L2_PIX_FMT_BGR24, {{320, 240, {}, rates}}, {}, {}},
        {V4L2_PIX_FMT_RGB24, {{160, 120, {kFps30}, {}}}, {}, {}},
    };
    io_->Plug(camera);
    auto device = OnlyDevice(*backend_);
    ASSERT_TRUE(device);
    // Sizes of a range: its ends and the usual sizes on its grid (640 x 360
    // and 800 x 600 are not); intervals of a range: its ends and the usual
    // rates on its grid (1/20 and 1/25 are not).
    EXPECT_EQ(Capabilities(*device),
              (std::vector<std::string>{"YUY2 640x480 333333", "YUY2 640x480 666667", "YUY2 320x240 333333",
                                        "MJPG 320x240 333333", "MJPG 640x480 333333", "MJPG 1280x720 333333",
                                        "RGB24 320x240 333333", "RGB24 320x240 666667", "RGB24 320x240 1000000",
                                        "RGB24 320x240 2000000", "RGB24 160x120 333333"}));
    // Before any format is applied, the current one is the first entry of the table.
    EXPECT_EQ(Describe(device->Pins().at(0).current), "YUY2 640x480 333333");
    EXPECT_TRUE(traces_.Matching("V4L2").empty()) << "the EINVAL that ends each list is no failure";
}

TEST_F(BackendTest, EnumerationFailureOtherThanTheEndIsTracedAndTheSizeOfferedWithoutRate) {
    ScriptedCamera camera;
    camera.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480, {kFps30}, {}}}, {}, {}}};
    io_->Plug(camera);
    // Only EINVAL means the end of a list. EIO must be traced, and the size is kept with interval
    // 0, meaning that no rate is known.
    io_->FailCall(camera.node, "VIDIOC_ENUM_FRAMEINTERVALS", EIO);
    auto device = OnlyDevice(*backend_);
    ASSERT_TRUE(device);
    EXPECT_EQ(Capabilities(*device), std::vector<std::string>{"YUY2 640x480 0"});
    EXPECT_EQ(traces_.Matching("V4L2"),
              std::vector<std::string>{
                  "V4L2 'USB Camera' (/dev/video0): ioctl(VIDIOC_ENUM_FRAMEINTERVALS): Input/output error"});
}

TEST_F(BackendTest, AppliedFormatIsWhatTheDriverGranted) {
    ScriptedCamera camera = UsbCamera();
    // The size has to be in the camera's list, since an unlisted format is refused before the
    // driver is asked; the entry below then makes the driver grant 320x240 in its place.
    camera.formats[0].sizes.push_back({352, 288, {kFps30}, {}});
    camera.grantedSizes[{352, 288}] = {320, 240};
    io_->Plug(camera);
    auto device = OnlyDevice(*backend_);
    ASSERT_TRUE(device);
    struct Case {
        VideoFormat asked;
        const char* granted;
    };
    auto format = [](const dshow::GUID& subtype, std::int32_t w, std::int32_t h, std::int64_t interval) {
        VideoFormat f;
        f.subtype = subtype;
        f.width = w;
        f.height = h;
        f.interval = interval;
        return f;
    };
    const Case cases[] = {
        {format(dshow::MEDIASUBTYPE_YUY2, 640, 480, 666667), "YUY2 640x480 666667"},
        {format(dshow::MEDIASUBTYPE_MJPG, 1280, 720, 333333), "MJPG 1280x720 333333"},
        // Another size than asked.
        {format(dshow::MEDIASUBTYPE_YUY2, 352, 288, 333333), "YUY2 320x240 333333"},
        // A rate the camera does not list: the driver takes its own.
        {format(dshow::MEDIASUBTYPE_YUY2, 640, 480, 400000), "YUY2 640x480 333333"},
    };
    // The cases share one device, so each format is applied on top of the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.asked));
        EXPECT_EQ(device->ApplyFormat(0, c.asked), S_OK);
        EXPECT_EQ(Describe(device->Pins().at(0).current), c.granted);
    }
    // A format the camera does not list at all is refused without a call.
    EXPECT_EQ(device->ApplyFormat(0, format(dshow::MEDIASUBTYPE_RGB24, 640, 480, 333333)),
              dshow::VFW_E_INVALIDMEDIATYPE);
    // The refused request leaves the current format as the last case set it.
    EXPECT_EQ(Describe(device->Pins().at(0).current), "YUY2 640x480 333333");
}

TEST_F(BackendTest, StreamDeliversBottomUpFramesWithTheKernelTimeStamp) {
    io_->Plug(UsbCamera());
    auto device = OnlyDevice(*backend_);
    ASSERT_TRUE(device);
    HRESULT failure = S_OK;
    auto source = device->OpenStream(0, &failure);
    ASSERT_TRUE(source) << std::hex << failure;
    platform::Worker worker;  // Next wants a stop token
    std::vector<std::uint8_t> frame;
    std::vector<std::optional<dshow::REFERENCE_TIME>> stamps;
    bool ended = false;
    ASSERT_TRUE(worker.Start([&](const platform::StopToken& token) {
        for (int i = 0; i < 3 && !ended; ++i) {
            // The time stamp is read straight after Next, as it belongs to the frame just
            // delivered.
            ended = !source->Next(frame, token);
            stamps.push_back(source->CaptureTime());
        }
    }));
    // The worker writes frame, stamps and ended without a lock, so they may be read only once it
    // has finished.
    worker.Join();
    ASSERT_FALSE(ended);
    EXPECT_EQ(static_cast<std::int64_t>(frame.size()), dshow::Rgb24ImageSize(640, 480));
    // Three frames were taken, so the last is number 2: with a period of 10 ms, 1000 s + 20 ms, or
    // 10000200000 ticks.
    EXPECT_EQ(stamps.back(), ScriptedIo::TimeStampTicks(UsbCamera(), 2));
    // The first row of the buffer is the bottom of the picture: blue, then white.
    EXPECT_NEAR(frame[2], 0, 12);    // R
    EXPECT_NEAR(frame[0], 255, 12);  // B
    EXPECT_FALSE(source->Fault());
    source.reset();
}

TEST_F(BackendTest, StopEndsAWaitForAStalledCameraWithoutWaitingForThePoll) {
    io_->Plug(UsbCamera());
    auto device = OnlyDevice(*backend_);
    ASSERT_TRUE(device);
    HRESULT failure = S_OK;
    auto source = device->OpenStream(0, &failure);
    ASSERT_TRUE(source);
    io_->Stall("/dev/video0");
    platform::Worker worker;
    std::vector<std::uint8_t> frame;
    bool delivered = true;
    // Taken before the worker starts, so that the difference counts only the polls made by this
    // one call of Next.
    const int pollsBefore = io_->PollCalls();
    ASSERT_TRUE(worker.Start([&](const platform::StopToken& token) { delivered = source->Next(frame, token); },
                             [&] { source->Interrupt(); }));
    // Stopping before the poll has begun could end Next through its token alone, and the wake-up
    // would go untested.
    ASSERT_TRUE(io_->WaitForPollInProgress(5000)) << "the stream never waited";
    EXPECT_TRUE(worker.Stop(5000));
    EXPECT_FALSE(delivered);
    // One poll, ended by the wake-up: not by its time-out and a second look.
    EXPECT_EQ(io_->PollCalls() - pollsBefore, 1);
    // A requested stop must be distinguishable from a camera failure: Next returns false, but no
    // fault is recorded.
    EXPECT_FALSE(source->Fault());
    source.reset();
}

TEST_F(BackendTest, EveryFailingStreamCallIsWordedWithItsErrorTextAndLeavesNothingOpen) {
    struct Case {
        const char* call;
        int error;
        HRESULT result;
        const char* trace;
    };
    // The cases follow the order in which a stream is set up, so each later one has more to undo.
    // Busy, memory, argument and permission errors have their own results; EIO and ENOSPC become
    // E_FAIL.
    const Case cases[] = {
        {"open", EBUSY, dshow::E_DEVICE_BUSY, "open: Device or resource busy"},
        {"VIDIOC_S_FMT", EBUSY, dshow::E_DEVICE_BUSY, "ioctl(VIDIOC_S_FMT): Device or resource busy"},
        {"VIDIOC_S_PARM", EIO, E_FAIL, "ioctl(VIDIOC_S_PARM): Input/output error"},
        {"VIDIOC_REQBUFS", ENOMEM, E_OUTOFMEMORY, "ioctl(VIDIOC_REQBUFS): Cannot allocate memory"},
        {"VIDIOC_QUERYBUF", EINVAL, E_INVALIDARG, "ioctl(VIDIOC_QUERYBUF): Invalid argument"},
        {"mmap", EACCES, dshow::E_ACCESSDENIED, "mmap: Permission denied"},
        {"VIDIOC_QBUF", EIO, E_FAIL, "ioctl(VIDIOC_QBUF): Input/output error"},
        {"VIDIOC_STREAMON", ENOSPC, E_FAIL, "ioctl(VIDIOC_STREAMON): No space left on device"},
    };
    io_->Plug(UsbCamera());
    auto device = OnlyDevice(*backend_);
    ASSERT_TRUE(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        traces_.Clear();
        // The third mapping fails: two buffers are mapped already.
        io_->FailCall("/dev/video0", c.call, c.error, std::string(c.call) == "mmap" ? 2 : 0, 1);
        HRESULT failure = S_OK;
        EXPECT_FALSE(device->OpenStream(0, &failure));
        EXPECT_EQ(failure, c.result);
        // Exactly one line is expected, so undoing the earlier steps must not add failures of its
        // own.
        EXPECT_EQ(traces_.Matching("V4L2"),
                  std::vector<std::string>{std::string("V4L2 'USB Camera' (/dev/video0): ") + c.trace});
        EXPECT_EQ(io_->OpenDescriptors(), 0);
        EXPECT_EQ(io_->MappedBuffers(), 0);
    }
    // The camera streams again once the fault has passed.
    HRESULT failure = S_OK;
    EXPECT_TRUE(device->OpenStream(0, &failure));
}

// No camera and no driver on the build machines: the real system calls find
// nothing, and finding nothing is no error. On a machine with cameras, none
// is known by its bare node number.
TEST(RealSystemTest, EnumeratesTheMachinesCamerasWithoutError) {
    std::vector<std::string> errors;
    dshow::SetTraceSink([&](dshow::TraceLevel level, const std::string& text) {
        if (level == dshow::TraceLevel::Error) errors.push_back(text);
    });
    const char* saved = std::getenv("VACQ_VIRTUAL_CAMERAS");
    // The value is copied because unsetenv may invalidate what getenv returned; afterwards the
    // pointer serves only to tell whether the variable was set.
    const std::string savedValue = saved != nullptr ? saved : "";
    ::unsetenv("VACQ_VIRTUAL_CAMERAS");
    // Drops a backend installed earlier in this process, so that the next call has to choose the
    // default one.
    dshow::SetBackend(nullptr);
    std::string error;
    std::shared_ptr<dshow::Backend> backend = dshow::CurrentBackend(&error);
    // Put back before the first ASSERT, so that an early exit leaves the environment as it was.
    if (saved != nullptr) ::setenv("VACQ_VIRTUAL_CAMERAS", savedValue.c_str(), 1);
    ASSERT_TRUE(std::dynamic_pointer_cast<dshow::V4l2Backend>(backend)) << "no default Video4Linux2 backend";
    EXPECT_TRUE(error.empty());
    for (const auto& device : backend->Devices()) {
        const std::string path = platform::Utf16ToUtf8(device->DevicePath().value_or(u""));
        EXPECT_FALSE(path.empty());
        // With start position 0, rfind returns 0 only if the path begins with the prefix. A stable
        // link such as one under /dev/v4l/ does not match it.
        EXPECT_NE(path.rfind("/dev/video", 0), 0u) << path;
    }
    EXPECT_TRUE(errors.empty()) << errors.front();
    dshow::SetTraceSink(nullptr);
}

}  // namespace
}  // namespace v4l2_test
