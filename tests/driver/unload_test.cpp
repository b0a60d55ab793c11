// The driver loaded, used for one measurement and unloaded by a process of
// its own (driver_unload_probe), whose end the sanitizers of the build check:
// the leak checker finds nothing the driver left, and nothing it registered
// runs after the unload.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "video_acquisition/driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An environment entry with the sanitizer options of the build plus ours.
std::string WithOption(const char* variable, const std::string& option) {
    const char* current = std::getenv(variable);
    return std::string(variable) + "=" + (current != nullptr && *current != '\0' ? std::string(current) + ":" : "") +
           option;
}

TEST(DriverUnloadTest, LoadMeasureExitAndUnloadLeaveNothingBehind) {
    const fs::path dir = fs::temp_directory_path() / ("vacq-unload-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Every kind of system, none of them reachable: a local camera without
    // a device, an IP camera whose port refuses, an extender on loopback
    // whose device does not answer (its exchange runs from the loading of
    // the file on, with or without streams). Each still makes its threads,
    // sockets and FFmpeg objects.
    const std::string extender =
        "<Parameter name=\"ipAddress\" type=\"VT_UI4\" value=\"2130706433\"/>\n"
        "<Parameter name=\"deviceAddress\" type=\"VT_UI4\" value=\"2130706433\"/>\n"
        "<Parameter name=\"descriptionPort\" type=\"VT_UI2\" value=\"9\"/>\n"
        "<Parameter name=\"commandPort\" type=\"VT_UI2\" value=\"9\"/>\n";
    std::ofstream(dir / "config.xml")
        << "<?xml version=\"1.0\"?>\n<Configuration driver=\"" << VACQ_DRIVER_IDENTITY_GUID << "\">\n"
        << "<System type=\"16\" subtype=\"1\" name=\"Desk\">\n<Packet type=\"48\" subtype=\"1\" name=\"Desk video\"/>\n"
        << "</System>\n<System type=\"16\" subtype=\"3\" name=\"Gate\">\n"
        << "<Parameter name=\"ipAddress\" type=\"VT_UI4\" value=\"2130706433\"/>\n"
        << "<Connector type=\"21\" subtype=\"3\" name=\"Gate stream\">\n"
        << "<Parameter name=\"transportProtocol\" type=\"VT_UI2\" value=\"0\"/>\n"
        << "<Parameter name=\"portNumber\" type=\"VT_UI2\" value=\"9\"/>\n"
        << "<Packet type=\"48\" subtype=\"2\" name=\"Gate video\" dataType=\"4098\"/>\n</Connector>\n</System>\n"
        << "<System type=\"16\" subtype=\"807\" name=\"Box\">\n" << extender << "</System>\n</Configuration>\n";

    peers::ChildProcess probe;
    probe.Start({UNLOAD_PROBE_PATH, VACQ_DRIVER_PATH, (dir / "config.xml").string()},
                {WithOption("ASAN_OPTIONS", "detect_leaks=1"), WithOption("TSAN_OPTIONS", "halt_on_error=1")});
    const bool ended = probe.WaitForExit(120s);
    const std::string output = probe.Output();
    fs::remove_all(dir);
    ASSERT_TRUE(ended) << "the probe did not end; last output:\n" << probe.OutputTail();
    EXPECT_EQ(probe.ExitStatus(), 0) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

}  // namespace
