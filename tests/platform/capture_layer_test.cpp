// The capture layer: the virtual camera file, the environment variable that
// names it, and the graph's streaming thread against its callback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/capture/capture_layer.h"
#include "platform/capture/virtual/virtual_camera.h"

namespace {

using namespace std::chrono_literals;
using namespace dshow;
namespace fs = std::filesystem;

// Restores the process-wide state the tests change: the installed backend, the environment
// variable and the global fault list. It also checks that a test leaves as many live COM objects
// as it found.
class CaptureLayerTest : public ::testing::Test {
protected:
    // Objects may already be alive when a test starts, so TearDown compares with this count and
    // not with zero.
    void SetUp() override { baseline_ = LiveObjectCount(); }
    void TearDown() override {
        SetBackend(nullptr);
        unsetenv("VACQ_VIRTUAL_CAMERAS");
        GlobalFaults().Clear();
        // A test that wrote no file has no folder. remove_all then removes nothing and reports no
        // error.
        fs::remove_all(dir_);
        // The ComPtr locals of the test body are gone by now, so a higher count means a reference
        // that was never released. The backend has to be dropped before this line, or what it
        // keeps alive could be counted too.
        EXPECT_EQ(LiveObjectCount(), baseline_);
    }
    // Returns the full path of the written file. A second call with the same name replaces the
    // content.
    std::string WriteFile(const std::string& name, const std::string& content) {
        fs::create_directories(dir_);
        const fs::path path = dir_ / name;
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // disk before the path is handed out.
        std::ofstream(path) << content;
        return path.string();
    }
    // The process id keeps test programs that run at the same time out of each other's folder. The
    // folder itself is made by the first WriteFile.
    fs::path dir_ = fs::temp_directory_path() / ("capture_layer_test_" + std::to_string(::getpid()));
    std::int64_t baseline_ = 0;
};

// The two cameras use the two ways to describe pins. The first has no "pins", so its "current" and
// "capabilities" describe one pin; the second lists two pins itself and leaves out "devicePath". A
// format gives its rate either as "fps" or as "interval", in units of 100 ns.
const char* kTwoCameras = R"({"cameras": [
  {"friendlyName": "USB Camera", "devicePath": "usb#1",
   "current": {"subtype": "YUY2", "width": 640, "height": 480, "fps": 30},
   "capabilities": [{"subtype": "MJPG", "width": 1280, "height": 720, "interval": 333333},
                    {"subtype": "RGB24", "width": 320, "height": 240, "fps": 25}],
   "faults": {"IMoniker::BindToObject": "0x80004005"}},
  {"friendlyName": "Tuner", "crossbar": true,
   "pins": [{"direction": "input", "streamConfig": false},
            {"capabilities": [{"subtype": "RGB24", "width": 160, "height": 120, "fps": 10}]}]}
]})";

TEST_F(CaptureLayerTest, FileDescribesDevicesPinsFormatsAndFaults) {
    std::string error;
    auto backend = LoadVirtualCameraFile(WriteFile("cams.json", kTwoCameras), &error);
    ASSERT_TRUE(backend) << error;
    const auto devices = backend->Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->FriendlyName(), u"USB Camera");
    EXPECT_EQ(devices[0]->DevicePath(), u"usb#1");
    const auto pins = devices[0]->Pins();
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].current.subtype, MEDIASUBTYPE_YUY2);
    // 30 pictures a second is 10,000,000 / 30 units of 100 ns, cut to 333333.
    EXPECT_EQ(pins[0].current.interval, 333333);
    ASSERT_EQ(pins[0].capabilities.size(), 2u);
    EXPECT_EQ(pins[0].capabilities[0].subtype, MEDIASUBTYPE_MJPG);
    // 25 pictures a second is 10,000,000 / 25 = 400000 units.
    EXPECT_EQ(pins[0].capabilities[1].interval, 400000);
    EXPECT_EQ(pins[0].current.interval, 333333);
    // The file holds the fault as the hexadecimal string 0x80004005, which is the value of E_FAIL.
    EXPECT_EQ(devices[0]->Faults().Take("IMoniker::BindToObject"), E_FAIL);

    // A path that the file leaves out is reported as absent, which is not the same as an empty
    // one.
    EXPECT_FALSE(devices[1]->DevicePath().has_value());
    EXPECT_TRUE(devices[1]->HasCrossbar());
    const auto tunerPins = devices[1]->Pins();
    ASSERT_EQ(tunerPins.size(), 2u);
    EXPECT_EQ(tunerPins[0].direction, PINDIR_INPUT);
    EXPECT_FALSE(tunerPins[0].streamConfig);
    EXPECT_EQ(tunerPins[1].current.width, 160) << "the current format defaults to the first capability";
}

// Each refused file must give an error that starts with its path and then says where the mistake
// is: line and column for broken JSON, the path of keys and indexes for a value that is not
// allowed.
TEST_F(CaptureLayerTest, MalformedFileIsRefusedNamingTheFileAndThePlace) {
    struct Case {
        const char* content;
        const char* place;
    };
    const Case cases[] = {
        {"{\"cameras\": [\n  {\"friendlyName\": \"x\",,}\n]}", "line 2, column 24"},
        {R"({"cameras": [{"capabilities": [{"subtype": "RGB24", "width": 1, "height": 1, "fps": 5},
                                          {"subtype": "RGB24", "width": -4, "height": 1, "fps": 5}]}]})",
         "cameras[0].capabilities[1].width: out of range"},
        {R"({"cameras": [{"current": {"subtype": "H264", "width": 1, "height": 1, "fps": 5}}]})",
         "cameras[0].current.subtype"},
        {R"({"cameras": [{"capabilities": [], "colour": 1}]})", "cameras[0]: unknown key \"colour\""},
        {R"({"camera": []})", "top level: unknown key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = WriteFile("bad.json", c.content);
        std::string error;
        EXPECT_FALSE(LoadVirtualCameraFile(path, &error));
        // rfind with position 0 can match only at the very start, so this asks whether the error
        // begins with the path.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.place), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(LoadVirtualCameraFile((dir_ / "missing.json").string(), &error));
    EXPECT_NE(error.find("missing.json: cannot be read"), std::string::npos);
}

// The variable takes effect when the device enumerator is created, so the test creates a new one
// after each change: first with no cameras, then with a good file, then with a broken one.
TEST_F(CaptureLayerTest, EnvironmentVariableNamesTheCameras) {
    ComPtr<ICreateDevEnum> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum, enumerator.PutVoid()), S_OK);
    ComPtr<IEnumMoniker> devices;
    // S_FALSE is a success code in COM. A caller that tests only for failure would go on with the
    // null enumerator checked below.
    EXPECT_EQ(enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, devices.Put(), 0), S_FALSE)
        << "without a backend there is no camera";
    EXPECT_FALSE(devices);

    setenv("VACQ_VIRTUAL_CAMERAS", WriteFile("cams.json", kTwoCameras).c_str(), 1);
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum, enumerator.PutVoid()), S_OK);
    ASSERT_EQ(enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, devices.Put(), 0), S_OK);
    ComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    ASSERT_EQ(devices->Next(1, moniker.Put(), &fetched), S_OK);
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()), S_OK);
    // Read fills the VARIANT with a string that the caller has to free. It is therefore
    // initialised first, and cleared only after the name has been compared.
    VARIANT name;
    VariantInit(&name);
    ASSERT_EQ(bag->Read(u"FriendlyName", &name, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name.bstrVal), u"USB Camera");
    VariantClear(&name);

    // A lone brace is broken JSON. The failure shows when the enumerator is created and is not
    // passed off as an empty list of cameras.
    setenv("VACQ_VIRTUAL_CAMERAS", WriteFile("bad.json", "{").c_str(), 1);
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum, enumerator.PutVoid()),
              E_INVALID_DATA);
}

// Counts the samples and takes its time over each, to catch a stop that
// does not wait for the callback in progress.
class SlowCallback final : public ISampleGrabberCB {
public:
    // The object lives on the test's stack, so AddRef and Release return fixed numbers and nothing
    // ever deletes it.
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // The flag is raised first and lowered last, so it is true for the whole call, the sleep
    // included. The sample is counted before the flag falls.
    HRESULT SampleCB(double, IMediaSample* sample) override {
        inside.store(true);
        BYTE* data = nullptr;
        EXPECT_EQ(sample->GetPointer(&data), S_OK);
        // Three bytes a pixel make 57600 bytes. A row of 480 bytes is already a multiple of four
        // and needs no padding.
        EXPECT_EQ(sample->GetSize(), 160 * 120 * 3);
        std::this_thread::sleep_for(20ms);
        samples.fetch_add(1);
        inside.store(false);
        return S_OK;
    }
    HRESULT BufferCB(double, BYTE*, LONG) override { return E_NOTIMPL; }
    std::atomic<bool> inside{false};
    std::atomic<int> samples{0};
};

// Builds the whole chain of camera, source filter, sample grabber and callback, runs it, and stops
// it while a callback is very likely in progress. On the way it checks the order the graph
// demands: filters are added before their pins are connected.
TEST_F(CaptureLayerTest, StoppingTheGraphWaitsForTheCallbackInProgress) {
    auto backend = std::make_shared<VirtualCameraBackend>();
    VideoFormat format;
    format.width = 160;
    format.height = 120;
    format.interval = 10000;  // 1 ms: the callback is nearly always busy
    backend->Add(VirtualCamera::WithFormats(u"Cam", u"c#1", {format}));
    SetBackend(backend);

    ComPtr<ICreateDevEnum> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum, enumerator.PutVoid()), S_OK);
    ComPtr<IEnumMoniker> devices;
    ASSERT_EQ(enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, devices.Put(), 0), S_OK);
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(devices->Next(1, moniker.Put(), nullptr), S_OK);
    ComPtr<IBaseFilter> source, grabberFilter;
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, source.PutVoid()), S_OK);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, graph.PutVoid()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, grabberFilter.PutVoid()), S_OK);
    ComPtr<ISampleGrabber> grabber;
    ASSERT_EQ(grabberFilter->QueryInterface(IID_ISampleGrabber, grabber.PutVoid()), S_OK);

    ComPtr<IEnumPins> pins;
    ComPtr<IPin> out, in;
    ASSERT_EQ(source->EnumPins(pins.Put()), S_OK);
    ASSERT_EQ(pins->Next(1, out.Put(), nullptr), S_OK);
    ASSERT_EQ(grabberFilter->EnumPins(pins.Put()), S_OK);
    ASSERT_EQ(pins->Next(1, in.Put(), nullptr), S_OK);
    // Both pins exist, but their filters have not joined the graph yet, so the connection is
    // refused. The same call succeeds once both are added.
    EXPECT_EQ(graph->Connect(out.Get(), in.Get()), VFW_E_NOT_IN_GRAPH);
    ASSERT_EQ(graph->AddFilter(source.Get(), u"Video Source"), S_OK);
    ASSERT_EQ(graph->AddFilter(grabberFilter.Get(), u"Sample Grabber"), S_OK);
    ASSERT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
    EXPECT_EQ(graph->Connect(out.Get(), in.Get()), VFW_E_ALREADY_CONNECTED);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(out->QueryInterface(IID_IAMStreamConfig, config.PutVoid()), S_OK);
    AM_MEDIA_TYPE* current = nullptr;
    ASSERT_EQ(config->GetFormat(&current), S_OK);
    EXPECT_EQ(config->SetFormat(current), VFW_E_ALREADY_CONNECTED) << "a connected pin keeps its format";
    // GetFormat hands out an allocated media type that the caller has to free.
    DeleteMediaType(current);

    SlowCallback callback;
    // The 0 selects SampleCB; 1 would select BufferCB, which this callback does not implement.
    ASSERT_EQ(grabber->SetCallback(&callback, 0), S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.PutVoid()), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (callback.samples.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // A second sample shows that the stream goes on after the first callback returned, so the stop
    // below meets a running stream.
    ASSERT_GE(callback.samples.load(), 2) << "no samples within 5 s";
    ASSERT_EQ(control->Stop(), S_OK);
    EXPECT_FALSE(callback.inside.load());
    const int samples = callback.samples.load();
    // The wait is longer than the 20 ms a callback takes, so one that was still running or started
    // just after Stop would have raised the count by the end of it.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(callback.samples.load(), samples);
}

}  // namespace
