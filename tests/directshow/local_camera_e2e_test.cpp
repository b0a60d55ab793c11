// Local cameras end to end: the built driver, loaded as a host loads it,
// detects a virtual camera named by VACQ_VIRTUAL_CAMERAS into a new
// configuration and records it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/driver_library.h"
#include "platform/capture/virtual/virtual_camera.h"
#include "platform/text.h"
#include "platform/win32/types.h"
#include "tests/support/jpeg_check.h"
#include "tests/support/recording_host.h"
#include "video_acquisition/driver.h"

namespace directshow_test {
namespace {

using testing_support::DecodedJpeg;
using testing_support::DecodeJpeg;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DataCall;
using testing_support::RecordingHost;

// Has to match the fps of the 320 x 240 entry in cameras.json, the format the recording is
// expected to use.
constexpr double kCameraRate = 20.0;

// Gives a test its own directory with a camera list and a configuration without any systems, then
// loads the driver and initialises it. The test talks to the driver through its entry points
// alone.
class LocalCameraEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("vacq-localcam-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "cameras.json") << R"({"cameras": [
            {"friendlyName": "Desk Camera", "devicePath": "usb#vid_1234&pid_0001#1",
             "capabilities": [{"subtype": "YUY2", "width": 640, "height": 480, "fps": 30},
                              {"subtype": "RGB24", "width": 320, "height": 240, "fps": 20}]}]})";
        // Set before the driver is loaded, so the camera list is in place whenever the driver
        // looks for it.
        setenv("VACQ_VIRTUAL_CAMERAS", (dir_ / "cameras.json").c_str(), 1);
        std::ofstream(dir_ / "config.xml") << "<?xml version=\"1.0\"?>\n<Configuration driver=\""
                                            << VACQ_DRIVER_IDENTITY_GUID << "\">\n</Configuration>\n";
        path_ = platform::Utf8ToUtf16((dir_ / "config.xml").string());

        std::string error;
        ASSERT_TRUE(library_.Load(VACQ_DRIVER_PATH, &error)) << error;
        // Registered before InitDriver, so messages from the initialisation are recorded too.
        driver_.SetCallbacks(&RecordingHost::OnData, &RecordingHost::OnMessage, &RecordingHost::OnStatus, 0);
        ASSERT_EQ(driver_.InitDriver(7, u"trace=none", buffer_), S_OK);
    }
    void TearDown() override {
        // The driver exits first, while the camera list and the configuration it was given still
        // exist.
        driver_.ExitDriver(buffer_);
        unsetenv("VACQ_VIRTUAL_CAMERAS");
        fs::remove_all(dir_);
    }

    std::string ConfigurationText() {
        std::ifstream file(dir_ / "config.xml");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    vacq::DriverLibrary library_;
    // Refers into library_, which therefore has to be declared before it. The reference is bound
    // before SetUp loads the library.
    const vacq::DriverEntryPoints& driver_ = library_.Api();
    RecordingHost host_;
    fs::path dir_;
    std::u16string path_;
    char16_t buffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
};

TEST_F(LocalCameraEndToEndTest, DetectedVirtualCameraIsRecordedAsJpegPicturesAtItsRate) {
    // Detection writes the camera it finds into the configuration file, and InitHardware below
    // reads the same file, so the order is fixed.
    ASSERT_EQ(driver_.DetectHardware(path_.c_str(), buffer_), S_OK);
    const std::string detected = ConfigurationText();
    EXPECT_NE(detected.find("name=\"Desk Camera-1\""), std::string::npos) << detected;
    // The path stands in XML, so its ampersand is expected in escaped form.
    EXPECT_NE(detected.find("usb#vid_1234&amp;pid_0001#1"), std::string::npos) << detected;
    EXPECT_NE(detected.find("Video channel (Desk Camera-1)"), std::string::npos) << detected;

    ASSERT_EQ(driver_.InitHardware(path_.c_str(), buffer_), S_OK);
    ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(host_.WaitForData([](const std::vector<DataCall>& d) { return d.size() >= 30; }, 10s))
        << "fewer than 30 pictures in 10 s";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.FinishAcquisition(buffer_), S_OK);

    const std::vector<DataCall> data = host_.Data();
    // 30 pictures at 20 per second take about 1.5 s.
    EXPECT_GT(seconds, 29 / kCameraRate * 0.8);
    // 30 / 20 * 2 allows 3 s, which leaves room for a slow start on a busy machine.
    EXPECT_LT(seconds, 30 / kCameraRate * 2.0);
    for (std::size_t i = 1; i < data.size(); ++i) EXPECT_GE(data[i].timeStamp, data[i - 1].timeStamp);
    // The first and the last picture are decoded, so a stream that goes bad on the way is noticed
    // without decoding all of it.
    for (std::size_t i : {std::size_t{0}, data.size() - 1}) {
        const DecodedJpeg jpeg = DecodeJpeg(data[i].bytes.data(), data[i].bytes.size());
        ASSERT_TRUE(jpeg.ok) << "picture " << i;
        EXPECT_EQ(jpeg.width, 320);
        EXPECT_EQ(jpeg.height, 240);
        for (int q = 0; q < 4; ++q) {
            const dshow::Rgb want = dshow::TestPictureQuadrantColour(q);
            const DecodedJpeg::Mean seen = jpeg.QuadrantMean(q);
            EXPECT_NEAR(seen.r, want.r, 12) << "picture " << i << " quadrant " << q;
            EXPECT_NEAR(seen.g, want.g, 12) << "picture " << i << " quadrant " << q;
            EXPECT_NEAR(seen.b, want.b, 12) << "picture " << i << " quadrant " << q;
        }
    }
    // A run without faults sends the host no message, so any that arrived fails the test with its
    // text.
    for (const auto& m : host_.Messages()) ADD_FAILURE() << "unexpected message: " << m.text;
}

}  // namespace
}  // namespace directshow_test
