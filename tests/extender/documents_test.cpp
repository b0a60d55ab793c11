// The extender's documents, the wording of its messages, its stream URLs and
// its connectors' ports. No system here starts its device exchange: none
// reads its parameters.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "extender/messaging_layer.h"
#include "extender/video_connector_extender.h"
#include "extender/video_system_extender.h"
#include "driver/node_factory.h"
#include "extender/node_types.h"
#include "ipcamera/node_types.h"
#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"
#include "net/client_socket.h"
#include "platform/text.h"
#include "platform/win32/worker.h"
#include "resources/string_table.h"
#include "tests/support/recording_host.h"

namespace {

// The system base's factory makes extender connectors outside an extender
// system, and channels.
[[maybe_unused]] const bool registered = [] {
    // This runs while the program's static objects are initialised, before main starts a test. The
    // bool exists only to give the lambda something to initialise.
    extender::RegisterNodeTypes();
    ipcamera::RegisterNodeTypes();
    return true;
}();

using testing_support::RecordingHost;
using testing_support::TraceRecorder;
using Extender = platform::Finished<CVideoSystemVideoExtender>;

// The document's lines end in CR LF, except the last, which stops at the closing tag without a
// line break. The builder's output must match this byte for byte, so a change here also moves the
// length of 302 checked below.
constexpr const char* kStatusDocument =
    "<?xml version=\"1.0\" encoding=\"Windows-1252\"?>\r\n"
    "<ZORAbenchCmd xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"ZORAbenchCmd.xsd\">\r\n"
    "  <OnConnect>\r\n"
    "    <JobList>\r\n"
    "      <Job>\r\n"
    "        <Name>getStatus</Name>\r\n"
    "      </Job>\r\n"
    "    </JobList>\r\n"
    "  </OnConnect>\r\n"
    "</ZORAbenchCmd>";

constexpr const char* kDescriptionDocument =
    "<?xml version=\"1.0\" encoding=\"Windows-1252\"?>\r\n"
    "<XELDev>\r\n"
    "  <serialNo>99999999</serialNo>\r\n"
    "  <DevSpecific>\r\n"
    "    <QVTXApplet>\r\n"
    "      <Version>\r\n"
    "        <major>1</major>\r\n"
    "        <minor>1</minor>\r\n"
    "        <build>0</build>\r\n"
    "        <revision>0</revision>\r\n"
    "        <edition>BETA</edition>\r\n"
    "      </Version>\r\n"
    "      <Interfaces>\r\n"
    "        <Eth>\r\n"
    "          <mac>00FF0A1443F5</mac>\r\n"
    "          <ip>192.168.1.1</ip>\r\n"
    "          <subnet>255.255.255.0</subnet>\r\n"
    "        </Eth>\r\n"
    "      </Interfaces>\r\n"
    "      <QVTXService>\r\n"
    "        <port>10001</port>\r\n"
    "        <timeout>60000</timeout>\r\n"
    "      </QVTXService>\r\n"
    "    </QVTXApplet>\r\n"
    "  </DevSpecific>\r\n"
    "</XELDev>";

// Replaces the 9 characters of "getStatus", which occurs once in the template. "startMeasurement"
// has 16, so that document is 302 - 9 + 16 = 309 bytes long. If the template lost the word, find
// would return npos and replace would throw std::out_of_range.
std::string WithJob(const std::string& job) {
    std::string document = kStatusDocument;
    document.replace(document.find("getStatus"), 9, job);
    return document;
}

TEST(ExtenderDocumentTest, DocumentsAreBuiltByteForByte) {
    EXPECT_EQ(extender::JobDocument("getStatus"), kStatusDocument);
    // The lengths are taken from the literals here, not from the builder. The same slip made in
    // both places would pass the comparison but show up as a changed length.
    EXPECT_EQ(std::strlen(kStatusDocument), 302u);
    EXPECT_EQ(extender::DeviceDescriptionDocument(), kDescriptionDocument);
    EXPECT_EQ(std::strlen(kDescriptionDocument), 635u);
    // The name goes in as given, without escaping.
    EXPECT_EQ(extender::JobDocument("a<b&c"), WithJob("a<b&c"));

    // The system builds its four documents at construction, zero-filled
    // buffers with the text and its ending zero.
    Extender system;
    // A string comparison stops at the ending zero, so it covers the text in the buffer and not
    // the fill after it.
    EXPECT_STREQ(system.DescriptionDocument(), kDescriptionDocument);
    EXPECT_STREQ(system.StatusRequestDocument(), kStatusDocument);
    EXPECT_EQ(system.StartDocument(), WithJob("startMeasurement"));
    EXPECT_EQ(system.StopDocument(), WithJob("stopMeasurement"));
    // Construction alone opens nothing: without ReadParameterList there is no socket, and the
    // state stays at waiting for sockets.
    EXPECT_FALSE(system.IsExchangeRunning()) << "no parameters read, nothing sent";
    EXPECT_EQ(system.GetDescriptionSocket(), nullptr);
    EXPECT_EQ(system.GetDeviceState(), DS_WAIT_SOCKETS);
}

// Tests both sides of the limit: kDocumentBytes - 1 characters plus the ending zero fill the
// buffer exactly, and one character more is refused.
TEST(ExtenderDocumentTest, ADocumentThatDoesNotFitLeavesTheBufferEmpty) {
    extender::DocumentBuffer buffer;
    // Filling with 'x' first proves that the ending zero was written by the copy and was not there
    // before. The second call then finds 'a' in the first byte, so a zero there shows that a
    // refused copy clears old text.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(extender::CopyDocument(std::string(extender::kDocumentBytes - 1, 'a'), buffer));
    EXPECT_EQ(buffer[extender::kDocumentBytes - 1], '\0');
    EXPECT_FALSE(extender::CopyDocument(std::string(extender::kDocumentBytes, 'a'), buffer));
    EXPECT_EQ(buffer[0], '\0');
}

class ReportMessageTest : public ::testing::Test {
protected:
    // The name is what the expected texts below begin with, and also the source under which they
    // are traced.
    ReportMessageTest() { system_.SetName("Extender 1"); }

    RecordingHost host_;
    TraceRecorder traces_;
    // Declared last and therefore destroyed first, so the host and the trace recorder still exist
    // while the system is torn down.
    Extender system_;
};

TEST_F(ReportMessageTest, TextsAreFilledBySeverityTextAndError) {
    using quorapi::TraceLevel;
    // One call of ReportMessage and what must come of it. The level is compared only when traced
    // is true; the row with severity 4 merely has to fill the field.
    struct Case {
        std::int32_t severity, textId, error;
        std::string text;
        bool traced;
        TraceLevel level;
    };
    // Severities 1, 2 and 3 are traced as Error, Warning and Information; 4 reaches the host but
    // not the trace. An error without a reason still leaves the space after the code, as in
    // "10049). ", and text 336 shows no code although 10054 is passed.
    const Case cases[] = {
        {3, 321, 0, "Extender 1: Socket connected.", true, TraceLevel::Information},
        {2, 324, 0, "Extender 1: Remote socket closed.", true, TraceLevel::Warning},
        {1, 332, 10061,
         "Extender 1: Error connecting socket (error code: 10061). The attempt to connect was forcefully rejected.",
         true, TraceLevel::Error},
        // 10049 has a reason only with 328 and 332.
        {1, 333, 10049, "Extender 1: Error receiving data (error code: 10049). ", true, TraceLevel::Error},
        {1, 333, 10060,
         "Extender 1: Error receiving data (error code: 10060). The connection has been dropped because of a "
         "network failure or because the remote system failed to respond.",
         true, TraceLevel::Error},
        {1, 301, 10093,
         "Extender 1: Error initialising Winsock.dll (error code: 10093). Missing successful initialisation of "
         "Winsock.dll.",
         true, TraceLevel::Error},
        {1, 336, 10054, "Extender 1: Not all data has been sent to remote connection. Data might be lost.", true,
         TraceLevel::Error},
        // Other texts go as they stand.
        {2, 102, 0, "No suitable cameras found.", true, TraceLevel::Warning},
        {4, 321, 0, "Extender 1: Socket connected.", false, TraceLevel::Information},
    };
    for (const Case& c : cases) {
        // Both recorders are emptied for each row, so the counts of one below belong to this call
        // alone.
        host_.Clear();
        traces_.Clear();
        EXPECT_EQ(system_.ReportMessage(c.severity, c.textId, c.error), S_OK);
        const auto messages = host_.Messages();
        // An ASSERT, because the next lines index the first message and would read past the end if
        // none had come.
        ASSERT_EQ(messages.size(), 1u) << c.textId;
        EXPECT_EQ(messages[0].severity, c.severity) << c.textId;
        EXPECT_EQ(messages[0].text, c.text) << c.textId;
        const auto lines = traces_.Lines();
        if (!c.traced) {
            EXPECT_TRUE(lines.empty()) << "severity " << c.severity << " is not traced";
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.textId;
        EXPECT_EQ(lines[0].source, "Extender 1") << "traced under the node's name";
        EXPECT_EQ(lines[0].level, c.level) << c.textId;
        EXPECT_EQ(lines[0].text, c.text) << c.textId;
    }
    // The two-argument form passes error 0.
    host_.Clear();
    // Error 0 has no reason text either, so the message ends in the space after the code.
    EXPECT_EQ(system_.ReportMessage(1, 334), S_OK);
    EXPECT_EQ(host_.Messages().at(0).text, "Extender 1: Error sending data (error code: 0). ");
}

// The limit applies to the finished text, not to the name: 300 characters of name use up all 255
// places, and nothing of "Socket connected." is left.
TEST_F(ReportMessageTest, ALongNameIsCutTo255Characters) {
    system_.SetName(std::string(300, 'N'));
    (void)system_.ReportMessage(3, 321);
    const auto messages = host_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, std::string(255, 'N'));

    // The host's buffer counts UTF-16 units: characters beyond U+FFFF take
    // two, and the text never ends inside a pair. The table's text is filled,
    // not used as a format: the name's own '%' signs stay as they are.
    std::string name = "%s%d%n ";
    // Each of these characters takes four bytes in UTF-8 and two units in UTF-16, so the name has
    // 7 + 200 * 2 = 407 units, well over the limit.
    for (int i = 0; i < 200; ++i) name += "\xF0\x9F\x93\xB7";  // U+1F4F7
    system_.SetName(name);
    host_.Clear();
    (void)system_.ReportMessage(1, 333, 10060);
    ASSERT_EQ(host_.Messages().size(), 1u);
    const std::string text = host_.Messages()[0].text;
    // 7 + 124 * 2 is 255 units: the seven plain characters leave room for 248, which is 124 whole
    // pairs. In UTF-8 the same cut lies at 7 + 124 * 4 = 503 bytes, which the next check uses.
    EXPECT_EQ(platform::Utf8ToUtf16(text).size(), 7u + 124 * 2);
    EXPECT_EQ(text, name.substr(0, 7 + 124 * 4));
}

TEST_F(ReportMessageTest, OnlyTheDescriptionSocketsEventsAreWorded) {
    // Events from anyone but the description socket are dropped: none exists
    // before the exchange starts.
    class Stranger : public CMessageServer {
    public:
        Stranger() : CMessageServer(nullptr) {}
    } stranger;
    // The null sender is the telling case: the description socket is null as well at this point,
    // so a bare pointer comparison would take the two for the same object.
    system_.OnMessage(nullptr, SM_CONNECTED, 0);
    system_.OnMessage(&stranger, SM_CONNECTED, 0);
    // The system is a message server itself, yet its own events are not worded either.
    system_.OnMessage(static_cast<CMessageServer*>(&system_), SM_CONNECTED, 0);
    EXPECT_TRUE(host_.Messages().empty());
}

TEST(ExtenderConnectorTest, UrlsComeFromTheSystemsAddressAndTheStreamPort) {
    Extender system;  // the default address: only formatted, never contacted
    // The system keeps a node made by AddChildNode, so the test does not delete it.
    // CreateChildNode, used further down, hands the node to the caller.
    CNode* first = system.AddChildNode(NT_CONNECTOR, VST_VIDEO_EXTENDER);
    CNode* second = system.AddChildNode(NT_CONNECTOR, VST_VIDEO_EXTENDER);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto& a = dynamic_cast<CVideoConnectorVideoExtender&>(*first);
    auto& b = dynamic_cast<CVideoConnectorVideoExtender&>(*second);
    EXPECT_EQ(a.GetStreamPort(), 1234);
    EXPECT_EQ(b.GetStreamPort(), 1235);

    // Starts as null; BuildStreamUrl puts the options into it, and the caller has to free them.
    AVDictionary* options = nullptr;
    ASSERT_EQ(a.BuildStreamUrl(&options), S_OK);
    EXPECT_EQ(a.GetStreamUrl(), "udp://192.168.2.199:1234");
    ASSERT_EQ(b.BuildStreamUrl(nullptr), S_OK) << "without options only the URL";
    EXPECT_EQ(b.GetStreamUrl(), "udp://192.168.2.199:1235");
    std::vector<std::pair<std::string, std::string>> set;
    // Handing the previous entry back to av_dict_get continues the walk, and null after the last
    // entry ends it. Keys and values are copied out because av_dict_free invalidates them before
    // the comparison.
    for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX));) {
        set.emplace_back(e->key, e->value);
    }
    av_dict_free(&options);
    EXPECT_EQ(set, (std::vector<std::pair<std::string, std::string>>{{"overrun_nonfatal", "1"},
                                                                    {"timeout", "10000000"},
                                                                    {"fpsprobesize", "50"},
                                                                    {"sources", "192.168.2.199"}}));
    // The stream port takes the device's datagrams only; a device on this
    // machine is read on loopback alone.
    EXPECT_EQ(CVideoConnectorVideoExtender::MakeOptions(0x7F000001),
              (ffmpeg::OpenOptions{{"overrun_nonfatal", "1"},
                                   {"timeout", "10000000"},
                                   {"fpsprobesize", "50"},
                                   {"sources", "127.0.0.1"},
                                   {"localaddr", "127.0.0.1"}}));
    // Three entries remain when both "sources" and "localaddr" are left out.
    EXPECT_EQ(CVideoConnectorVideoExtender::MakeOptions(0).size(), 3u) << "no address, no filter";

    // The address is read each time a URL is built, so the existing connector follows the change
    // while it keeps its port 1234.
    system.ipAddress = 0x0A000005;  // 10.0.0.5, as a configuration would set it
    ASSERT_EQ(a.BuildStreamUrl(nullptr), S_OK);
    EXPECT_EQ(a.GetStreamUrl(), "udp://10.0.0.5:1234");
}

TEST(ExtenderConnectorTest, AConnectorOutsideAnExtenderSystemHasPortZero) {
    // An IP camera system has no stream port counter to draw from, hence port 0. The address still
    // comes from the parent, here its default of 127.0.0.1.
    platform::Finished<CVideoSystemIPCamera> camera;
    CNode* node = camera.AddChildNode(NT_CONNECTOR, VST_VIDEO_EXTENDER);
    ASSERT_NE(node, nullptr);
    auto& connector = dynamic_cast<CVideoConnectorVideoExtender&>(*node);
    EXPECT_EQ(connector.GetStreamPort(), 0);
    ASSERT_EQ(connector.BuildStreamUrl(nullptr), S_OK);
    EXPECT_EQ(connector.GetStreamUrl(), "udp://127.0.0.1:0");
    // Without an IP camera parent the address is 0.
    EXPECT_EQ(CVideoConnectorVideoExtender::MakeUrl(0, 0), "udp://0.0.0.0:0");
}

TEST(ExtenderConnectorTest, EachSystemNumbersItsOwnConnectors) {
    Extender first;
    Extender second;
    std::vector<int> ports;
    // The order mixes the systems on purpose: a counter shared between them would give 1234 to
    // 1237 in a row, whereas here the second system starts at 1234 again.
    for (auto* system : {&first, &first, &second, &first}) {
        // Each node is deleted at the end of its pass, yet the next one gets a new number: ports
        // are not handed back.
        std::unique_ptr<CNode> node(system->CreateChildNode(NT_CONNECTOR, VST_VIDEO_EXTENDER));
        ports.push_back(dynamic_cast<CVideoConnectorVideoExtender&>(*node).GetStreamPort());
    }
    EXPECT_EQ(ports, (std::vector<int>{1234, 1235, 1234, 1236}));
    // Other codes go to the system base's factory and use up no port.
    std::unique_ptr<CNode> channel(first.CreateChildNode(NT_PACKET, VST_IPCAMERA_CHANNEL));
    EXPECT_NE(channel, nullptr);
    // Three connectors took 1234 to 1236, and the channel made just before has not moved the
    // counter.
    EXPECT_EQ(first.nextStreamPort, 1237);
}

}  // namespace
