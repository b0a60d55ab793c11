// Loading and saving the configuration file through the factories.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quorapi/quorapi.h"
#include "tests/quorapi/test_nodes.h"

namespace quorapi_test {
namespace {

using quorapi::TraceLevel;

// The tests below lean on the numbers in this text. Its largest id is 10, so the next fresh id is
// 11. One packet sits under the connector and one directly under the system, which makes
// GetPacket(0) id 9 and GetPacket(1) id 10. Changing an id or the order of the elements breaks
// those expectations.
const std::string kFile = std::string(R"(<?xml version="1.0"?>
<Configuration driver=")") + kGuid + R"(" status="3" statusText="root warn">
  <System type="16" subtype="1" id="7" name="Camera 1" active="false" sampleRate="25" status="1" statusText="broken">
    <Parameter name="value" type="VT_UI4" value="42"/>
    <Parameter name="ipAddress" type="VT_BSTR" value="127.0.0.1"/>
    <Connector subtype="1" id="8" name="Stream">
      <Packet subtype="1" id="9" name="Video" dataType="4100" dataSizeLimit="1000">
        <Parameter name="value" type="VT_UI4" value="5"/>
      </Packet>
    </Connector>
    <Packet type="48" subtype="1" id="10" name="Direct" dataType="4098"/>
  </System>
</Configuration>
)";

// gtest builds a new fixture for each test, so trees and trace counts don't carry over from one
// test to the next. Members are destroyed in reverse order, so config_ goes while dir_ still
// exists.
class ConfigFileTest : public ::testing::Test {
protected:
    TempDir dir_;
    TestConfiguration config_;
    TraceLines traces_;
};

TEST_F(ConfigFileTest, LoadBuildsTheTreeThroughTheFactories) {
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", kFile), kGuid), S_OK);

    EXPECT_EQ(config_.GetStatusCode(), 3);
    EXPECT_EQ(config_.GetStatusText(), "root warn");
    ASSERT_EQ(config_.GetChildNodeCount(), 1);
    // The dynamic_cast shows that the test's own factory made the node, since a plain CSystem
    // would give null here.
    auto* system = dynamic_cast<TestSystem*>(config_.GetChildNode(0));
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->GetParent(), &config_);
    EXPECT_EQ(system->GetId(), 7u);
    EXPECT_EQ(system->GetSubtype(), 1);
    EXPECT_EQ(system->GetName(), "Camera 1");
    EXPECT_FALSE(system->IsActive());
    EXPECT_DOUBLE_EQ(system->GetSampleRate(), 25.0);
    EXPECT_EQ(system->GetStatusCode(), 1);
    EXPECT_EQ(system->GetStatusText(), "broken");
    EXPECT_EQ(system->record.calls, 1);
    EXPECT_EQ(system->record.value, 42u);  // parameters stored before ReadParameterList

    ASSERT_EQ(system->GetChildNodeCount(), 2);
    auto* connector = dynamic_cast<TestConnector*>(system->GetChildNode(0));
    ASSERT_NE(connector, nullptr);
    auto* video = dynamic_cast<TestPacket*>(connector->GetChildNode(0));
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->GetParent(), connector);
    EXPECT_EQ(video->GetDataType(), DT_MOTION_VIDEO);
    EXPECT_EQ(video->GetDataSizeLimit(), 1000);
    EXPECT_EQ(video->record.value, 5u);
    // Valid indices are 0 and 1 here; an index equal to the count gives null.
    EXPECT_EQ(system->GetChildNode(2), nullptr);

    // The system's packets: its connector's and its own, in tree order.
    ASSERT_EQ(system->GetPacketCount(), 2);
    // Compares pointers: GetPacket hands out the node in the tree itself, not a copy of it.
    EXPECT_EQ(system->GetPacket(0), video);
    EXPECT_EQ(system->GetPacket(1)->GetId(), 10u);
    EXPECT_EQ(system->GetPacket(2), nullptr);
}

TEST_F(ConfigFileTest, SaveThenLoadGivesTheSameTreeAndFile) {
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", kFile), kGuid), S_OK);
    auto* packet = static_cast<CPacket*>(
        static_cast<CSystem*>(config_.GetChildNode(0))->GetPacket(1));
    // The values to recognise after the round trip are 5000 as the maximum data size, 27 as the
    // codec id and the three bytes of extra.
    const std::uint8_t block[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t extra[3] = {0xAB, 0xCD, 0xEF};
    ASSERT_EQ(packet->SetDataFormatMotion(block, 5000, 8, 640, 480, 0, 27, 3, extra, 12), S_OK);
    VARIANT text(VT_BSTR);
    // The quotes, angle brackets and ampersand must be escaped inside an XML attribute, and the
    // two German letters lie outside ASCII, so this one string tests both escaping and text
    // conversion.
    text.bstrVal = u"Grüße \"<&>\"";
    ASSERT_EQ(packet->WriteParameter("note", text), S_OK);

    const std::string first = dir_.File("first.xml");
    ASSERT_EQ(config_.Save(first), S_OK);
    TestConfiguration reloaded;
    ASSERT_EQ(reloaded.Load(first, kGuid), S_OK);
    const std::string second = dir_.File("second.xml");
    ASSERT_EQ(reloaded.Save(second), S_OK);
    // Compares two saved files rather than a saved one with kFile, whose hand-written layout the
    // writer need not reproduce. A value that Save drops would be absent from both files and go
    // unnoticed here, so the checks on copy that follow are needed as well.
    EXPECT_EQ(ReadFile(first), ReadFile(second));

    auto* copy = static_cast<CSystem*>(reloaded.GetChildNode(0))->GetPacket(1);
    EXPECT_EQ(copy->GetId(), 10u);
    EXPECT_EQ(copy->GetDataSizeMax(), 5000);
    EXPECT_EQ(copy->GetDataFormat().extraData, std::vector<std::uint8_t>(extra, extra + 3));
    EXPECT_EQ(copy->GetDataFormat().codecId, 27);
    VARIANT note(VT_BSTR);
    ASSERT_EQ(static_cast<CQuorNode*>(copy)->ReadParameter("note", &note), S_OK);
    EXPECT_EQ(note.bstrVal, u"Grüße \"<&>\"");
    // Nothing but the saved files is left in the folder: the temporary file was renamed.
    const auto folder = std::filesystem::path(first).parent_path();
    // The three are a.xml, first.xml and second.xml; a leftover temporary file would make four.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              3);
}

TEST_F(ConfigFileTest, LoadRefusesAnotherDriversFileAndComparesIgnoringCase) {
    const std::string path = dir_.Write("a.xml", kFile);
    EXPECT_LT(config_.Load(path, "00000000-0000-0000-0000-000000000000"), 0);
    EXPECT_EQ(config_.GetChildNodeCount(), 0);
    EXPECT_EQ(traces_.Count(TraceLevel::Error, "QuorApi"), 1);

    std::string lower = kGuid;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The same object loads successfully after a refused load, so a failure leaves nothing behind
    // that blocks the next attempt.
    EXPECT_EQ(config_.Load(path, lower), S_OK);
    EXPECT_EQ(config_.GetChildNodeCount(), 1);
}

TEST_F(ConfigFileTest, LoadOfAMissingFileFailsAndClearsTheTree) {
    // Fills the tree first, so that the count of 0 below proves the failed load emptied it.
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", kFile), kGuid), S_OK);
    EXPECT_LT(config_.Load(dir_.File("missing.xml"), kGuid), 0);
    EXPECT_EQ(config_.GetChildNodeCount(), 0);
    EXPECT_EQ(traces_.Count(TraceLevel::Error, "QuorApi"), 1);
}

TEST_F(ConfigFileTest, ElementWithoutFactoryNodeIsSkippedWithItsSubtreeAndAWarning) {
    const std::string file = std::string("<Configuration driver=\"") + kGuid + R"(">
  <System subtype="99" id="1"><Connector subtype="1" id="2"/></System>
  <System subtype="1" id="3"><Packet subtype="99" id="4"/><Packet subtype="1" id="5"/></System>
</Configuration>)";
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", file), kGuid), S_OK);
    ASSERT_EQ(config_.GetChildNodeCount(), 1);
    CNode* system = config_.GetChildNode(0);
    EXPECT_EQ(system->GetId(), 3u);
    ASSERT_EQ(system->GetChildNodeCount(), 1);
    EXPECT_EQ(system->GetChildNode(0)->GetId(), 5u);
    // One warning per skipped element, not per lost node: system 99 takes connector 2 with it
    // under a single warning, and packet 99 causes the second.
    EXPECT_EQ(traces_.Count(TraceLevel::Warning, "QuorApi"), 2);
}

TEST_F(ConfigFileTest, MissingAndDuplicateIdsGetFreshUniqueIds) {
    const std::string file = std::string("<Configuration driver=\"") + kGuid + R"(">
  <System subtype="1" id="5"><Packet subtype="1" id="5"/><Packet subtype="1"/></System>
  <System subtype="1" id="x"><Packet subtype="1" id="20"/></System>
</Configuration>)";
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", file), kGuid), S_OK);
    CNode* first = config_.GetChildNode(0);
    CNode* second = config_.GetChildNode(1);
    EXPECT_EQ(first->GetId(), 5u);
    EXPECT_EQ(second->GetChildNode(0)->GetId(), 20u);  // a valid id is kept
    // Five nodes go into the set, so a size of 5 means that no two share an id. Only 5 and 20 come
    // from the file; the repeated, the missing and the unreadable id are each replaced.
    std::set<std::uint32_t> ids{first->GetId(), first->GetChildNode(0)->GetId(),
                                first->GetChildNode(1)->GetId(), second->GetId(),
                                second->GetChildNode(0)->GetId()};
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids.count(0), 0u);
    // This packet stands before id 20 in the file, yet its new id must exceed 20, so fresh ids
    // can't be chosen from only the ids read so far.
    EXPECT_GT(first->GetChildNode(0)->GetId(), 20u);  // fresh ids clash with no id in the file

    // Kept across save and load.
    ASSERT_EQ(config_.Save(dir_.File("b.xml")), S_OK);
    TestConfiguration reloaded;
    ASSERT_EQ(reloaded.Load(dir_.File("b.xml"), kGuid), S_OK);
    EXPECT_EQ(reloaded.GetChildNode(0)->GetChildNode(1)->GetId(), first->GetChildNode(1)->GetId());
}

TEST_F(ConfigFileTest, AddSystemAndAddChildNodeUseTheFactoriesAndFreshIds) {
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", kFile), kGuid), S_OK);
    // A subtype without a factory node gives null and uses up no id, as the next system still gets
    // 11.
    EXPECT_EQ(config_.AddSystem(NT_SYSTEM, 2), nullptr);
    auto* system = dynamic_cast<TestSystem*>(config_.AddSystem(NT_SYSTEM, 1));
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->GetParent(), &config_);
    EXPECT_EQ(system->GetId(), 11u);
    EXPECT_EQ(system->record.calls, 1);
    auto* packet = dynamic_cast<TestPacket*>(system->AddChildNode(NT_PACKET, 1));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->GetId(), 12u);
    EXPECT_EQ(packet->GetParent(), system);
    EXPECT_EQ(system->AddChildNode(NT_CONNECTOR, 5), nullptr);
    // One loaded system plus one added; the refused AddSystem call left no entry.
    EXPECT_EQ(config_.GetChildNodeCount(), 2);
}

TEST_F(ConfigFileTest, SaveToAnUnwritablePlaceFails) {
    // Save doesn't create missing parent folders; it returns a negative code and traces one error.
    EXPECT_LT(config_.Save(dir_.File("no/such/folder.xml")), 0);
    EXPECT_EQ(traces_.Count(TraceLevel::Error, "QuorApi"), 1);
}

TEST_F(ConfigFileTest, MalformedFilesAreRefusedWithoutHarm) {
    const std::string head = std::string("<Configuration driver=\"") + kGuid + "\">";
    // 100000 opened and never closed elements: a reader that recursed once per level could run out
    // of stack before it noticed the missing end tags.
    const std::string deep = [&] {
        std::string text = head;
        for (int i = 0; i < 100000; ++i) text += "<System subtype=\"1\">";
        return text;
    }();
    // Balanced, unlike deep: 1 + 2000 opening tags against 2001 closing ones, so only the nesting
    // is unusual.
    const std::string deepClosed = [&] {
        std::string text = head + "<System subtype=\"1\">";
        for (int i = 0; i < 2000; ++i) text += "<System subtype=\"2\">";
        for (int i = 0; i < 2001; ++i) text += "</System>";
        return text + "</Configuration>";
    }();
    // The explicit length 3 keeps the bytes after the leading NUL; without it the string would be
    // empty and repeat the first case. The last but one is well formed and fails only because of
    // its root element's name.
    for (const std::string& bad : {std::string(), std::string("\0\1\2", 3), std::string("<Config"),
                                   head, head + "<System></Configuration>",
                                   std::string("<Other driver=\"") + kGuid + "\"/>", deep}) {
        EXPECT_LT(config_.Load(dir_.Write("bad.xml", bad), kGuid), 0);
        EXPECT_EQ(config_.GetChildNodeCount(), 0);
    }
    // A type code out of range only loses its element.
    EXPECT_EQ(config_.Load(dir_.Write("bad.xml", head + "<System subtype=\"70000\"/></Configuration>"),
                           kGuid),
              S_OK);
    // The load succeeds with an empty tree. Cut to 16 bits, 70000 would turn into 4464, a
    // different code, instead of being rejected.
    EXPECT_EQ(config_.GetChildNodeCount(), 0);

    // Well formed but nested deeper than any configuration: the depth is cut.
    ASSERT_EQ(config_.Load(dir_.Write("deep.xml", deepClosed), kGuid), S_OK);
    int depth = 0;
    // Following the first child is enough, because each level of the file has only one. The root
    // alone counts as 0 and a single system as 1.
    for (CNode* node = &config_; node->GetChildNodeCount() > 0; node = node->GetChildNode(0)) ++depth;
    EXPECT_LE(depth, 32);
}

}  // namespace
}  // namespace quorapi_test
