// The driver as a host sees it: the built shared library loaded with dlopen,
// driven through its exports, with configuration files on disk.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_camera.h"
#include "host/driver_library.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "ports.h"
#include "quorapi/quorapi.h"
#include "tests/support/recording_host.h"
#include "video_acquisition/driver.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RecordingHost;
using testing_support::TraceRecorder;

// The complete list of what the shared library may show to a host; a new or renamed entry point
// has to be entered here as well.
const std::set<std::string> kExports = {
    "InitDriver",         "ExitDriver",       "SetCallbacks",      "DetectHardware",
    "InitHardware",       "ResetHardware",    "SyncHardware",      "PrepareAcquisition",
    "StartAcquisition",   "StopAcquisition",  "FinishAcquisition", "GetPacketValue",
    "SetPacketValue",     "ExecuteCommand"};

TEST(DriverLibraryTest, ExportsExactlyTheFourteenFunctions) {
    // Lists the dynamic symbols the library defines itself and leaves out those it imports. The
    // sets are compared for equality, so a helper that becomes visible by accident fails the test
    // just like a missing function.
    const std::string command = std::string("nm -D --defined-only ") + VACQ_DRIVER_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        // Each width in the scan is one less than its array, which leaves room for the terminating
        // zero. Lines without three fields are ignored.
        char address[64], kind[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
    }
    // Without this check a failed command would show up only as a puzzling difference between the
    // sets.
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(exported, kExports);
}

class DriverEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaded as the host program loads it; it stays loaded until the end.
        std::string error;
        ASSERT_TRUE(library_.Load(VACQ_DRIVER_PATH, &error)) << error;
        driver_.SetCallbacks(&RecordingHost::OnData, &RecordingHost::OnMessage,
                             &RecordingHost::OnStatus, 0);
        // Process id and test name keep the directories apart, so tests that run in parallel do
        // not overwrite each other's files.
        dir_ = fs::temp_directory_path() /
               ("vacq-driver-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }

    void TearDown() override {
        // Only after a successful Init and before the directory goes. A test that calls ExitDriver
        // itself clears the flag first, so the driver is not ended twice.
        if (initialised_) driver_.ExitDriver(buffer_);
        fs::remove_all(dir_);
    }

    void Init() {
        // A failed assertion leaves only this helper; the flag then stays false and TearDown does
        // not end a driver that never started.
        ASSERT_EQ(driver_.InitDriver(7, u"trace=none", buffer_), S_OK);
        initialised_ = true;
    }

    // Writes a configuration file of this driver with the given systems.
    std::u16string WriteConfiguration(const std::string& systems, const std::string& name = "config.xml",
                                      const std::string& guid = VACQ_DRIVER_IDENTITY_GUID) {
        const fs::path path = dir_ / name;
        // The stream is a temporary that is destroyed at the end of the statement, so the file is
        // flushed and closed before the driver gets its path.
        std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Configuration driver=\"" << guid << "\">\n"
                            << systems << "</Configuration>\n";
        return platform::Utf8ToUtf16(path.string());
    }

    // The name goes into the XML as it is, so it must not contain characters that XML reserves.
    // Without a connector the system has nothing to open and is passed over at initialisation.
    static std::string IPCameraSystem(const std::string& name, bool active = true,
                                      bool withConnector = true) {
        std::string xml = "<System type=\"16\" subtype=\"3\" name=\"" + name + "\" active=\"" +
                          (active ? "1" : "0") + "\">\n";
        if (withConnector) {
            // TCP to a port where nothing listens on this host: refused at once.
            xml += "<Connector type=\"21\" subtype=\"3\" name=\"" + name +
                   " stream\">\n<Parameter name=\"transportProtocol\" type=\"VT_UI2\" value=\"0\"/>\n"
                   "<Parameter name=\"portNumber\" type=\"VT_UI2\" value=\"9\"/>\n<Packet type=\"48\" subtype=\"2\" name=\"" + name +
                   " video\" dataType=\"4098\"/>\n</Connector>\n";
        }
        return xml + "</System>\n";
    }

    // Here the packet hangs directly below the system, with no connector between them as an IP
    // camera has.
    static std::string DirectShowSystem(const std::string& name) {
        return "<System type=\"16\" subtype=\"1\" name=\"" + name +
               "\">\n<Packet type=\"48\" subtype=\"1\" name=\"" + name + " video\"/>\n</System>\n";
    }

    std::vector<std::string> MessageTexts(std::int32_t severity) {
        std::vector<std::string> texts;
        for (const auto& m : host_.Messages()) {
            if (m.severity == severity) texts.push_back(m.text);
        }
        return texts;
    }

    vacq::DriverLibrary library_;
    // A reference into the library object, bound when the fixture is built and before SetUp loads
    // the library. It therefore has to be declared after library_.
    const vacq::DriverEntryPoints& driver_ = library_.Api();
    RecordingHost host_;
    TraceRecorder traces_;
    fs::path dir_;
    char16_t buffer_[VACQ_MESSAGE_BUFFER_CHARS] = {};
    bool initialised_ = false;
};

TEST_F(DriverEntryTest, RefusedLibraryTextFailsAndLeavesTheBufferAlone) {
    // Fills the buffer with a marker so that a write by the refused call shows; the first and last
    // characters are looked at.
    std::fill(std::begin(buffer_), std::end(buffer_), u'x');
    EXPECT_EQ(driver_.InitDriver(7, u"colour=blue", buffer_), E_FAIL);
    EXPECT_EQ(buffer_[0], u'x');
    EXPECT_EQ(buffer_[VACQ_MESSAGE_BUFFER_CHARS - 1], u'x');
}

TEST_F(DriverEntryTest, InitDriverTracesTheVersion) {
    Init();
    EXPECT_EQ(traces_.Matching("VersionDiag 01.01.00 Build 1").size(), 1u);
}

TEST_F(DriverEntryTest, UnsupportedEntryPointsAlwaysFail) {
    Init();
    // The unsigned constant is E_FAIL, cast because the entry points return signed 32-bit results.
    EXPECT_EQ(driver_.GetPacketValue(1, 2, 3, 4), static_cast<std::int32_t>(0x80004005u));
    EXPECT_EQ(driver_.SetPacketValue(1, 2, 3, 4, 5), static_cast<std::int32_t>(0x80004005u));
    EXPECT_EQ(driver_.ExecuteCommand(0, 0, 0, 0), static_cast<std::int32_t>(0x80004005u));
}

TEST_F(DriverEntryTest, EmptyConfigurationIsLoadedSavedAndPrepared) {
    Init();
    const std::u16string path = WriteConfiguration("");
    EXPECT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    // Drops what InitHardware reported, so that the two status calls counted below come from the
    // preparation alone. Both carry a null text, since there is no system to name.
    host_.Clear();
    EXPECT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    const auto calls = host_.StatusCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].text.has_value());
    EXPECT_FALSE(calls[1].text.has_value());
    EXPECT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.ResetHardware(path.c_str(), buffer_), S_OK) << "the saved file loads again";
}

TEST_F(DriverEntryTest, UnloadableFilesFailWithTheirStepTraces) {
    Init();
    const std::u16string missing = platform::Utf8ToUtf16((dir_ / "missing.xml").string());
    // Well formed but written for another driver: the identity in the file does not match, and
    // loading must fail just as for a file that is missing.
    const std::u16string foreign =
        WriteConfiguration("", "foreign.xml", "00000000-0000-0000-0000-000000000000");
    for (const std::u16string& path : {missing, foreign}) {
        // Cleared for each path, so the counts of one below apply to this file only.
        traces_.Clear();
        EXPECT_EQ(driver_.InitHardware(path.c_str(), buffer_), E_FAIL);
        EXPECT_EQ(traces_.Matching("Fehler 0x80004005 bei InitHardware: Load").size(), 1u);
        EXPECT_EQ(driver_.DetectHardware(path.c_str(), buffer_), E_FAIL);
        EXPECT_EQ(traces_.Matching("bei DetectHardware: Load").size(), 1u);
        EXPECT_EQ(driver_.ResetHardware(path.c_str(), buffer_), E_FAIL);
        EXPECT_EQ(driver_.SyncHardware(path.c_str(), buffer_), E_FAIL);
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing.xml")) << "nothing is saved after a failed load";
}

TEST_F(DriverEntryTest, DetectionWithoutCamerasMarksTheConfiguration) {
    Init();
    const std::u16string path = WriteConfiguration("");
    EXPECT_EQ(driver_.DetectHardware(path.c_str(), buffer_), S_OK);
    const auto calls = host_.StatusCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].text.value_or(""), "Searching for available video devices");
    // The test reads the file with a configuration object of its own, which proves that status and
    // text were saved and not just held in the driver's memory.
    CQuorConfiguration saved;
    ASSERT_EQ(saved.Load(platform::Utf16ToUtf8(path), VACQ_DRIVER_IDENTITY_GUID), S_OK);
    EXPECT_EQ(saved.GetStatusCode(), 1);
    EXPECT_EQ(saved.GetStatusText(), "No suitable cameras found.");
}

TEST_F(DriverEntryTest, OnlyTakingPartSystemsAreInitialisedAndFailuresReported) {
    Init();
    const std::u16string path = WriteConfiguration(
        IPCameraSystem("Gate") + IPCameraSystem("Idle", false) + IPCameraSystem("Empty", true, false));
    // A camera that cannot be opened is reported by a message; the call itself still succeeds.
    EXPECT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    // The camera behind "Gate" cannot be opened; "Idle" is inactive and
    // "Empty" has no connector: neither is asked.
    EXPECT_EQ(MessageTexts(1), std::vector<std::string>{"Gate: System is not available"});
}

TEST_F(DriverEntryTest, PrepareInitialisesOnlyIPCamerasAgainAndPreparesInTreeOrder) {
    Init();
    const std::u16string path = WriteConfiguration(DirectShowSystem("Desk") + IPCameraSystem("Yard"));
    ASSERT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    // No local camera is offered here: the local system initialises without
    // a graph and its channel is reported when the acquisition is prepared.
    EXPECT_EQ(MessageTexts(1), std::vector<std::string>{"Yard: System is not available"});
    host_.Clear();
    EXPECT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    // The order shows two steps: the IP camera is initialised again first and reports its failure,
    // then the tree is prepared and the local channel reports. The status lines below follow the
    // tree, so there Desk comes before Yard.
    EXPECT_EQ(MessageTexts(1), (std::vector<std::string>{"Yard: System is not available",
                                                         "Desk video: System is not available"}));
    std::vector<std::string> named;
    for (const auto& call : host_.StatusCalls()) {
        // Calls with a null or empty text name no system and are left out.
        if (call.text && !call.text->empty()) named.push_back(*call.text);
    }
    EXPECT_EQ(named, (std::vector<std::string>{"Desk", "Yard"}));
}

TEST_F(DriverEntryTest, ConfigurationWithEveryKindOfNodeLoadsSavesAndIsWalked) {
    Init();
    // The extender systems get a loopback stream and device address; their
    // connectors are made by the system's own factory.
    const std::string extender =
        "<Parameter name=\"ipAddress\" type=\"VT_UI4\" value=\"2130706433\"/>\n"
        "<Parameter name=\"deviceAddress\" type=\"VT_UI4\" value=\"2130706433\"/>\n"
        "<Connector type=\"21\" subtype=\"807\" name=\"Box stream\">\n"
        "<Packet type=\"48\" subtype=\"2\" name=\"Box video\" dataType=\"4100\"/>\n"
        "</Connector>\n";
    const std::u16string path = WriteConfiguration(
        DirectShowSystem("Desk") + IPCameraSystem("Yard") +
        "<System type=\"16\" subtype=\"807\" name=\"Box\">\n" + extender + "</System>\n" +
        "<System type=\"16\" subtype=\"810\" name=\"Box 2\">\n" + extender + "</System>\n");
    // ResetHardware loads the file and saves it again, so the text read next is the driver's
    // output and no longer what the test wrote.
    ASSERT_EQ(driver_.ResetHardware(path.c_str(), buffer_), S_OK);

    std::ifstream file(platform::Utf16ToUtf8(path));
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const char* name : {"Desk video", "Yard video", "Box video", "Box 2", "Box stream"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name << " kept by the save";
    }

    EXPECT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    // The extender systems also report their refused device link (no device
    // listens here); only the systems' availability is looked at.
    std::vector<std::string> notAvailable;
    for (const auto& text : MessageTexts(1)) {
        if (text.find("System is not available") != std::string::npos) notAvailable.push_back(text);
    }
    // Both extender systems are reported beside the IP camera, in the order of the tree; the local
    // system is not, because it initialises without a camera.
    EXPECT_EQ(notAvailable,
              (std::vector<std::string>{"Yard: System is not available", "Box: System is not available",
                                        "Box 2: System is not available"}));
    EXPECT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
}

// ---------------------------------------------------------------------------
// Host texts and misuse of the entry points

TEST_F(DriverEntryTest, StatusLineNamingASystemIsCutTo255Characters) {
    Init();
    std::string name;
    // Builds 250 letters and 250 cameras, 750 UTF-16 units in all. A letter and a camera take
    // three units, so 255 units hold exactly 85 such groups and a limit counted in bytes or code
    // points would give another length.
    for (int i = 0; i < 500; ++i) name += i % 2 == 0 ? "a" : "\xF0\x9F\x93\xB7";  // a and a camera (two units)
    const std::u16string path = WriteConfiguration(IPCameraSystem(name));
    ASSERT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    host_.Clear();
    ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
    int naming = 0;
    for (const auto& call : host_.StatusCalls()) {
        // The literal is split before the last letter because a hex escape takes in as many hex
        // digits as follow, and "a" is one.
        if (!call.text || call.text->rfind("a\xF0\x9F\x93\xB7" "a", 0) != 0) continue;
        ++naming;
        // Converted back because the limit is counted in UTF-16 units, the form in which the host
        // receives the text.
        const std::u16string wide = platform::Utf8ToUtf16(*call.text);
        EXPECT_LE(wide.size(), 255u);
        EXPECT_GE(wide.size(), 254u);  // cut before a pair, never inside it
        EXPECT_EQ(name.rfind(*call.text, 0), 0u) << "the head of the name";
    }
    EXPECT_EQ(naming, 4) << "prepare, start, stop and finish each name the system";
}

// A TCP camera on 127.0.0.1 that accepts and sends nothing, closing each
// connection after holdMs: openings against it stay in progress that long.
class SilentCamera {
public:
    // Binds to port 0, which lets the system pick a free port, and asks for the number afterwards.
    // If a step fails, the test is marked as failed, the port stays 0 and no thread is started.
    explicit SilentCamera(int holdMs) : holdMs_(holdMs) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "silent camera: cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            // Owned by the accepting thread, so the accepted connections stay open until the
            // thread ends and are all closed at that moment.
            std::vector<platform::UniqueFd> held;
            for (;;) {
                pollfd wait{listener_.get(), POLLIN, 0};
                if (stop_.load()) break;
                // The wait is limited to 50 ms so that a stop is noticed soon even when nobody
                // connects.
                if (::poll(&wait, 1, 50) <= 0) continue;
                held.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
        });
    }
    // Ends the accepting thread only. A test that has called CloseAfterHold must call JoinCloser
    // before this runs, since destroying a thread that is still joinable ends the program.
    ~SilentCamera() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return port_; }
    // Closes what was accepted once the hold is over (called by the test
    // while the driver waits; the driver's own time-out would take longer).
    void CloseAfterHold(std::atomic<bool>& done) {
        // Keeps a reference to the caller's flag, which therefore has to outlive the thread, that
        // is, last until JoinCloser has returned.
        closer_ = std::thread([this, &done] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs_);
            while (std::chrono::steady_clock::now() < until && !done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Closes nothing directly: the accepting thread sees the flag, leaves its loop and
            // drops its connections.
            stop_.store(true);
        });
    }
    // The closer is joined first because it is the one that sets the stop flag; the accepting
    // thread would not end before that.
    void JoinCloser() {
        if (closer_.joinable()) closer_.join();
        if (thread_.joinable()) thread_.join();  // the held connections close here
    }

private:
    int holdMs_;
    platform::UniqueFd listener_;
    int port_ = 0;
    // Atomic because the closer or the destructor sets it while the accepting thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::thread closer_;
};

// While several connectors of a system open their streams at once, the
// status line names all of them; synchronisation announces text 108.
TEST_F(DriverEntryTest, StatusLineNamesEveryConnectorStillOpeningAndSyncAnnouncesItself) {
    Init();
    SilentCamera camera(1500);
    std::string xml = "<System type=\"16\" subtype=\"3\" name=\"Gate\" active=\"1\">\n";
    for (const char* name : {"North", "South"}) {
        xml += std::string("<Connector type=\"21\" subtype=\"3\" name=\"") + name +
               "\">\n<Parameter name=\"transportProtocol\" type=\"VT_UI2\" value=\"0\"/>\n"
               "<Parameter name=\"portNumber\" type=\"VT_UI2\" value=\"" + std::to_string(camera.Port()) +
               "\"/>\n<Packet type=\"48\" subtype=\"2\" name=\"" + name + " video\" dataType=\"4098\"/>\n"
               "</Connector>\n";
    }
    const std::u16string path = WriteConfiguration(xml + "</System>\n");
    std::atomic<bool> done{false};
    // Started before the initialisation, which blocks while the two openings wait for the silent
    // camera.
    camera.CloseAfterHold(done);
    EXPECT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    // Cuts the hold short when the driver has returned early, so that the join below does not sit
    // out the full 1500 ms.
    done.store(true);
    camera.JoinCloser();
    std::set<std::string> statuses;
    for (const auto& call : host_.StatusCalls()) {
        if (call.text) statuses.insert(*call.text);
    }
    // The order of the two names is left open, but only one of the two orders may occur: a line
    // with both names in each order would give a sum of 2.
    EXPECT_TRUE(statuses.count("Initializing 'North', 'South'") + statuses.count("Initializing 'South', 'North'") == 1)
        << "a status line naming both connectors";
    // Both connectors fail, yet the system is reported once.
    EXPECT_EQ(MessageTexts(1), std::vector<std::string>{"Gate: System is not available"});

    host_.Clear();
    (void)driver_.SyncHardware(path.c_str(), buffer_);
    const auto calls = host_.StatusCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].text.value_or(""), "Synchronization of the video devices with the configuration");
}

// The <System> elements of a saved configuration file.
int SystemsInFile(const std::u16string& path) {
    std::ifstream file(platform::Utf16ToUtf8(path));
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    int count = 0;
    for (std::size_t at = text.find("<System "); at != std::string::npos; at = text.find("<System ", at + 1)) {
        ++count;
    }
    return count;
}

// The host of the misuse tests: what the status and data callbacks do is set
// by the test.
std::function<void(const char16_t*)> g_onStatus;
// The driver takes plain function pointers, which cannot carry captured variables; the function
// set by the test is therefore reached through a global. An empty one is skipped.
std::int32_t StatusHook(std::int32_t, const char16_t* text) {
    if (g_onStatus) g_onStatus(text);
    return 0;
}
std::function<void()> g_onData;
// Runs on the driver's reading thread, so the test may exchange the function behind it only while
// no acquisition delivers.
std::int32_t DataHook(std::int32_t, std::int32_t, std::int64_t*, std::int32_t*, void*) {
    if (g_onData) g_onData();
    return 0;
}

class DriverMisuseTest : public DriverEntryTest {
protected:
    void TearDown() override {
        // The callbacks are removed before the base class ends the driver. The functions behind
        // them refer to local variables of the test body, which are gone by now, so a late status
        // call must not reach them.
        driver_.SetCallbacks(nullptr, nullptr, nullptr, 0);
        g_onStatus = nullptr;
        g_onData = nullptr;
        DriverEntryTest::TearDown();
    }

    // One IP camera system reading the ffmpeg camera's UDP stream; its
    // channel is packet 5.
    std::u16string UdpCameraConfiguration(std::uint16_t port) {
        return WriteConfiguration(
            "<System type=\"16\" subtype=\"3\" name=\"Gate\">\n<Parameter name=\"ipAddress\" type=\"VT_UI4\" "
            "value=\"2130706433\"/>\n<Connector type=\"21\" subtype=\"3\" name=\"Gate stream\">\n"
            "<Parameter name=\"portNumber\" type=\"VT_UI2\" value=\"" + std::to_string(port) +
            "\"/>\n<Packet type=\"48\" subtype=\"2\" id=\"5\" name=\"Gate video\" sampleRate=\"25\" "
            "dataType=\"4098\"/>\n</Connector>\n</System>\n");
    }
};

TEST_F(DriverMisuseTest, EntryPointCalledFromAStatusCallbackIsRefused) {
    Init();
    const std::u16string path = WriteConfiguration(IPCameraSystem("Gate") + DirectShowSystem("Desk"));
    std::vector<std::int32_t> nested;
    // Runs inside InitHardware and tries three entry points at every status call, with a buffer of
    // its own so that the outer call's buffer is left alone.
    g_onStatus = [&](const char16_t*) {
        char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS] = {};
        nested.push_back(driver_.ResetHardware(path.c_str(), buffer));
        nested.push_back(driver_.PrepareAcquisition(buffer));
        nested.push_back(driver_.ExitDriver(buffer));
    };
    driver_.SetCallbacks(nullptr, nullptr, &StatusHook, 0);
    EXPECT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    g_onStatus = nullptr;

    // The loop below would pass without a single check if no status call had come.
    ASSERT_FALSE(nested.empty());
    for (const std::int32_t result : nested) EXPECT_EQ(result, E_FAIL);
    EXPECT_FALSE(traces_.Matching("ResetHardware refused: InitHardware is running").empty());
    EXPECT_FALSE(traces_.Matching("ExitDriver refused: InitHardware is running").empty());
    // The tree the outer call worked on was saved whole.
    EXPECT_EQ(SystemsInFile(path), 2);
    // Once the call has returned, the next one is accepted.
    EXPECT_EQ(driver_.ResetHardware(path.c_str(), buffer_), S_OK);
}

TEST_F(DriverMisuseTest, EntryPointsCalledFromOtherThreadsWhileOneRunsAreRefused) {
    Init();
    const std::u16string path = WriteConfiguration(IPCameraSystem("Gate"));
    // The running call waits in its status callback until the other threads
    // have made theirs.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    int answered = 0;
    g_onStatus = [&](const char16_t*) {
        std::unique_lock lock(mutex);
        // Only the first status call waits. The flag both tells the other threads that the driver
        // is busy and lets later status calls through.
        if (inside) return;
        inside = true;
        changed.notify_all();
        // Waiting releases the mutex, which the other threads need to record their results. The
        // time limit turns a driver that blocks its callers into a failed test instead of a
        // deadlock.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered == 3; }))
            << "the other calls did not return";
    };
    driver_.SetCallbacks(nullptr, nullptr, &StatusHook, 0);

    // Starts as success, so a thread that gives up before its call also fails the comparison with
    // E_FAIL.
    std::vector<std::int32_t> results(3, S_OK);
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) {
        others.emplace_back([&, t] {
            {
                // The lock ends with this block, before the driver is called, so the three calls
                // can overlap and none of them holds up the waiting callback.
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; })) return;
            }
            char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS] = {};
            const std::int32_t result = t == 0   ? driver_.ResetHardware(path.c_str(), buffer)
                                        : t == 1 ? driver_.StartAcquisition(buffer)
                                                 : driver_.InitHardware(path.c_str(), buffer);
            std::lock_guard lock(mutex);
            results[static_cast<std::size_t>(t)] = result;
            ++answered;
            changed.notify_all();
        });
    }
    EXPECT_EQ(driver_.ResetHardware(path.c_str(), buffer_), S_OK);
    for (auto& thread : others) thread.join();
    EXPECT_EQ(results, std::vector<std::int32_t>(3, E_FAIL));
    // Each refusal names the call that is running, not the one that was refused.
    EXPECT_EQ(traces_.Matching("refused: ResetHardware is running").size(), 3u);
}

TEST_F(DriverMisuseTest, FourThreadsCallingAtOnceNeitherCrashNorCorruptTheFile) {
    Init();
    const std::u16string path = WriteConfiguration(IPCameraSystem("Gate") + DirectShowSystem("Desk"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS] = {};
            for (int i = 0; i < 25; ++i) {
                // Even threads load and save the same file while odd ones stop an acquisition that
                // was never prepared, 25 times each. Which call gets in depends on timing, so both
                // success and refusal are accepted and other results are counted.
                const std::int32_t result = t % 2 == 0 ? driver_.ResetHardware(path.c_str(), buffer)
                                                       : driver_.StopAcquisition(buffer);
                if (result != S_OK && result != E_FAIL) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(driver_.ResetHardware(path.c_str(), buffer_), S_OK);
    // The file still holds both systems after up to 50 resets from two threads.
    EXPECT_EQ(SystemsInFile(path), 2);
}

// Prepare and start again while a camera delivers, with no stop between,
// and a finish without a stop: the reader must never share its input or its
// sink with another thread (this once crashed the host every time).
TEST_F(DriverMisuseTest, AcquisitionStepsOutOfOrderWhileACameraDelivers) {
    Init();
    peers::CameraOptions options;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera camera(options);
    camera.Start();
    const std::u16string path = UdpCameraConfiguration(options.port);
    // Clears the record first, so that ten pictures which arrived after this point are needed;
    // those from before a step prove nothing about it.
    auto deliversAgain = [&] {
        host_.Clear();
        return host_.WaitForData([](const auto& calls) { return calls.size() >= 10; }, std::chrono::seconds(10));
    };
    ASSERT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
    ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    ASSERT_TRUE(deliversAgain());
    for (int round = 0; round < 3; ++round) {
        // No stop comes before this, so the preparation itself has to end the reading that is
        // still going on.
        EXPECT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
        EXPECT_EQ(driver_.StartAcquisition(buffer_), S_OK);
        ASSERT_TRUE(deliversAgain()) << "round " << round;
    }
    // One trace for each round; the very first preparation found nothing running and left none.
    EXPECT_EQ(traces_.Matching("Prepared again while acquiring").size(), 3u);
    // A second start of a running acquisition is refused by the connector;
    // the acquisition goes on.
    EXPECT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    EXPECT_EQ(traces_.Matching("StartAcquisition refused: the acquisition runs already").size(), 1u);
    ASSERT_TRUE(deliversAgain());
    // Finish without a stop: the reader has let go before the channel is
    // finished, and nothing reaches the host afterwards.
    EXPECT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
    // Cleared after the finish has returned, so a picture that arrives during the pause can only
    // come from a reader that is still alive.
    host_.Clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(host_.Data().empty());
    EXPECT_TRUE(traces_.Matching("Waiting for it before finishing").empty()) << "the stop ended the read at once";
    // A stop that comes after the finish has nothing left to end and must succeed.
    EXPECT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.StartAcquisition(buffer_), S_OK);
    ASSERT_TRUE(deliversAgain()) << "a regular acquisition after the misuse";
    EXPECT_EQ(driver_.StopAcquisition(buffer_), S_OK);
    EXPECT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
}

// The header forbids calling the driver from a callback. A host that does so
// anyway, from the reading thread inside its data callback, is refused at
// once and the acquisition goes on: once, a stop from there waited for the
// very thread that made it, and the driver refused everything after.
TEST_F(DriverMisuseTest, EntryPointCalledFromTheDataCallbackIsRefusedAndTheDriverGoesOn) {
    Init();
    peers::CameraOptions options;
    options.port = peers::FreeUdpPort();
    peers::FfmpegCamera camera(options);
    camera.Start();
    const std::u16string path = UdpCameraConfiguration(options.port);
    struct Case {
        // Spelled as in the refusal text, because the expected message is built from it.
        const char* entryPoint;
        std::function<std::int32_t(char16_t*)> call;
    };
    const std::vector<Case> cases = {
        {"StopAcquisition", [&](char16_t* b) { return driver_.StopAcquisition(b); }},
        {"FinishAcquisition", [&](char16_t* b) { return driver_.FinishAcquisition(b); }},
        {"PrepareAcquisition", [&](char16_t* b) { return driver_.PrepareAcquisition(b); }},
        {"StartAcquisition", [&](char16_t* b) { return driver_.StartAcquisition(b); }},
        {"InitHardware", [&](char16_t* b) { return driver_.InitHardware(path.c_str(), b); }},
        {"ExitDriver", [&](char16_t* b) { return driver_.ExitDriver(b); }},
    };
    // Only the data callback is exchanged; messages and status still go to the recording host.
    driver_.SetCallbacks(&DataHook, &RecordingHost::OnMessage, &RecordingHost::OnStatus, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryPoint);
        std::mutex mutex;
        std::condition_variable changed;
        int pictures = 0;
        std::optional<std::int32_t> nested;
        std::string nestedMessage;
        g_onData = [&] {
            std::unique_lock lock(mutex);
            ++pictures;
            // Only the first picture makes the nested call; the pictures after it are counted, to
            // show that delivery continues.
            if (!nested) {
                char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS] = {};
                // The mutex is free during the call. If the call never returned while holding it,
                // the test thread could not wake from its timed wait to report the failure.
                lock.unlock();
                const std::int32_t result = c.call(buffer);
                lock.lock();
                // Set only after the call has returned, so a value here means that the reading
                // thread came back out of the driver.
                nested = result;
                nestedMessage = platform::Utf16ToUtf8(buffer);
            }
            changed.notify_all();
        };
        traces_.Clear();
        ASSERT_EQ(driver_.InitHardware(path.c_str(), buffer_), S_OK);
        ASSERT_EQ(driver_.PrepareAcquisition(buffer_), S_OK);
        ASSERT_EQ(driver_.StartAcquisition(buffer_), S_OK);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return nested.has_value(); }))
                << "the call from the data callback did not return";
            EXPECT_EQ(*nested, E_FAIL);
            const std::string expected =
                std::string(c.entryPoint) + " refused: called from inside the host's data callback";
            // Compares only the start, so the message may go on after this text.
            EXPECT_EQ(nestedMessage.rfind(expected, 0), 0u) << nestedMessage;
            EXPECT_EQ(traces_.Matching(expected).size(), 1u);
            // The acquisition goes on after the refusal.
            const int seen = pictures;
            // Ten further pictures are asked for, more than the one that was being delivered when
            // the call was refused.
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return pictures >= seen + 10; }))
                << "no pictures after the refused call";
        }
        EXPECT_EQ(driver_.StopAcquisition(buffer_), S_OK);
        EXPECT_EQ(driver_.FinishAcquisition(buffer_), S_OK);
        // Cleared only after the finish, when the reading thread no longer calls it; the function
        // refers to the mutex and counters of this round, which end with the loop body.
        g_onData = nullptr;
    }
    // The driver ends as usual.
    EXPECT_EQ(driver_.ExitDriver(buffer_), S_OK);
    // Keeps TearDown from ending the driver a second time.
    initialised_ = false;
}

TEST_F(DriverEntryTest, FileWithMoreSystemsThanTheDriverCanWalkIsRefusedAtLoad) {
    Init();
    std::string systems;
    // 65536 systems, one more than the 65535 that a node may have below it.
    for (int i = 0; i < 65536; ++i) systems += "<System type=\"16\" subtype=\"1\"/>\n";
    const std::u16string path = WriteConfiguration(systems);
    // Taken after the test wrote the file, so a later time could only come from a save by the
    // driver.
    const auto before = fs::last_write_time(platform::Utf16ToUtf8(path));
    EXPECT_EQ(driver_.InitHardware(path.c_str(), buffer_), E_FAIL);
    EXPECT_EQ(traces_.Matching("has more than 65535 nodes under <Configuration>; refused").size(), 1u);
    EXPECT_EQ(traces_.Matching("Fehler 0x80004005 bei InitHardware: Load").size(), 1u);
    EXPECT_EQ(fs::last_write_time(platform::Utf16ToUtf8(path)), before) << "nothing was saved";
}

}  // namespace
