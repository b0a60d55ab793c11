// vacq add-ipcamera: a URL taken apart into an IP camera system.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/host/vacq_process.h"

namespace {

namespace fs = std::filesystem;
using vacq_test::RunVacq;

class AddIpCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vacq-add-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        ASSERT_EQ(Run({"new", "cameras.xml"}).exitCode, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    vacq_test::RunResult Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--driver", VACQ_DRIVER_PATH, "--trace", (dir_ / "t.log").string()});
        return RunVacq(arguments, dir_.string());
    }
    std::string File() {
        std::ifstream in(dir_ / "cameras.xml");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string Parameter(const std::string& name, const std::string& type, const std::string& value) {
        return "<Parameter name=\"" + name + "\" type=\"" + type + "\" value=\"" + value + "\"";
    }

    fs::path dir_;
};

TEST_F(AddIpCameraTest, RtspUrlWithEncodedLoginBecomesParametersAndAnOwnerOnlyFile) {
    const auto result = Run({"add-ipcamera", "cameras.xml", "rtsp://us%20er:p%40ss%3Aw%2Frd@localhost:8554/live/main",
                             "--name", "Gate", "--motion", "--gop-size", "10", "--auto-rate"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string file = File();
    for (const std::string& expected :
         {Parameter("ipAddress", "VT_UI4", "2130706433"), Parameter("enableAuthentication", "VT_BOOL", "true"),
          Parameter("loginName", "VT_BSTR", "us er"), Parameter("password", "VT_BSTR", "p@ss:w/rd"),
          Parameter("automaticSampleRate", "VT_BOOL", "true"), Parameter("transportProtocol", "VT_UI2", "0"),
          Parameter("portNumber", "VT_UI2", "8554"), Parameter("accessName", "VT_BSTR", "live/main"),
          Parameter("gopSize", "VT_UI4", "10"), std::string("dataType=\"4100\"")}) {
        EXPECT_NE(file.find(expected), std::string::npos) << expected << "\n" << file;
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "cameras.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a file with a password is its owner's alone";
}

TEST_F(AddIpCameraTest, PlainStreamsTakeTransportAndPort) {
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "udp://127.0.0.1:5600", "--name", "Yard"}).exitCode, 0);
    ASSERT_EQ(Run({"add-ipcamera", "cameras.xml", "tcp://127.0.0.1:5601"}).exitCode, 0);
    const std::string file = File();
    EXPECT_NE(file.find(Parameter("transportProtocol", "VT_UI2", "1")), std::string::npos) << file;
    EXPECT_NE(file.find(Parameter("portNumber", "VT_UI2", "5601")), std::string::npos) << file;
    EXPECT_NE(file.find("dataType=\"4098\""), std::string::npos);
    EXPECT_EQ(file.find("accessName"), std::string::npos);
    EXPECT_EQ(file.find("password"), std::string::npos);
}

TEST_F(AddIpCameraTest, UrlsThatCannotBeUsedLeaveTheFileUnchanged) {
    const std::string before = File();
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"http://127.0.0.1/x", "unknown scheme"},
        {"127.0.0.1:554", "no scheme"},
        {"rtsp://127.0.0.1:554", "needs the stream's path"},
        {"udp://127.0.0.1", "needs a port"},
        {"tcp://127.0.0.1:70000", "not a number from 1 to 65535"},
        {"tcp://127.0.0.1:80/path", "has no path"},
        {"udp://user@127.0.0.1:5600", "only RTSP URLs carry a login"},
        {"rtsp://a:b%4@127.0.0.1/live", "broken percent-encoding"},
    };
    for (const auto& c : cases) {
        const auto result = Run({"add-ipcamera", "cameras.xml", c.url});
        EXPECT_EQ(result.exitCode, 1) << c.url;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.url << ": " << result.err;
    }
    EXPECT_EQ(File(), before);
}

}  // namespace
