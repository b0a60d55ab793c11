// The configuration file under hostile or unusual conditions: ownership,
// links and permissions of saved files, texts other XML readers must accept,
// paths that are not files, very large nodes and floods of warnings.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorapi/quorapi.h"
#include "tests/quorapi/test_nodes.h"
#include "tests/support/mode_watch.h"

namespace quorapi_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorapi::TraceLevel;
using ::testing::HasSubstr;

std::string Head() { return std::string("<Configuration driver=\"") + kGuid + "\">"; }

std::string OneSystem(const std::string& parameters = "") {
    return Head() + "<System subtype=\"1\" id=\"1\" name=\"Camera\">" + parameters +
           "</System></Configuration>";
}

struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Runs body in a child process and waits for it at most timeout. The child
// reports success with exit status 0.
::testing::AssertionResult RunsInChildWithin(const std::function<bool()>& body,
                                             std::chrono::seconds timeout) {
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) ::_exit(body() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return ::testing::AssertionFailure() << "not done within " << timeout.count() << " s";
        }
        std::this_thread::sleep_for(20ms);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child ended with status " << status;
}

class ConfigFileSafetyTest : public ::testing::Test {
protected:
    TempDir dir_;
    TestConfiguration config_;
    TraceLines traces_;
};

// ---------------------------------------------------------------------------
// Saving: owner, mode, links

TEST_F(ConfigFileSafetyTest, SaveKeepsTheOwnerAndModeOfTheFileItReplaces) {
    // Another user's file, readable by that user only (the test runs as root,
    // as the library may when a service saves for a user).
    const std::string path = dir_.Write("a.xml", OneSystem());
    ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(config_.Load(path, kGuid), S_OK);
    config_.GetChildNode(0)->SetName("Renamed");
    ASSERT_EQ(config_.Save(path), S_OK);

    const struct stat info = StatOf(path);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 12345u);
    EXPECT_EQ(info.st_gid, 23456u);
    EXPECT_THAT(ReadFile(path), HasSubstr("Renamed"));

    // A group-readable file stays group-readable.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(config_.Save(path), S_OK);
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);
}

TEST_F(ConfigFileSafetyTest, SaveThroughASymbolicLinkReplacesItsTargetAndKeepsTheLink) {
    fs::create_directories(dir_.File("real"));
    const std::string target = dir_.Write("real/a.xml", OneSystem());
    const std::string link = dir_.File("link.xml");
    fs::create_symlink("real/a.xml", link);  // relative to the link's folder
    const std::string chain = dir_.File("chain.xml");
    fs::create_symlink(link, chain);

    ASSERT_EQ(config_.Load(chain, kGuid), S_OK);
    config_.GetChildNode(0)->SetName("Through the link");
    ASSERT_EQ(config_.Save(chain), S_OK);

    EXPECT_TRUE(fs::is_symlink(chain));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_THAT(ReadFile(target), HasSubstr("Through the link"));
    // Nothing else was left behind in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.File("real")), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.File("")), fs::directory_iterator()), 3);

    // A link whose target does not exist yet makes the target.
    const std::string dangling = dir_.File("dangling.xml");
    fs::create_symlink("real/new.xml", dangling);
    ASSERT_EQ(config_.Save(dangling), S_OK);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_THAT(ReadFile(dir_.File("real/new.xml")), HasSubstr("Through the link"));

    // A loop of links is refused.
    fs::create_symlink("loop2.xml", dir_.File("loop1.xml"));
    fs::create_symlink("loop1.xml", dir_.File("loop2.xml"));
    EXPECT_LT(config_.Save(dir_.File("loop1.xml")), 0);
}

TEST_F(ConfigFileSafetyTest, NewFileIsReadableByItsOwnerOnlyWhenItHoldsAPassword) {
    const mode_t oldMask = ::umask(022);
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", OneSystem()), kGuid), S_OK);
    ASSERT_EQ(config_.Save(dir_.File("plain.xml")), S_OK);
    EXPECT_EQ(StatOf(dir_.File("plain.xml")).st_mode & 07777, 0644u);

    VARIANT secret(VT_BSTR);
    secret.bstrVal = u"s3cret";
    ASSERT_EQ(static_cast<CQuorNode*>(config_.GetChildNode(0))->WriteParameter("password", secret), S_OK);
    ASSERT_EQ(config_.Save(dir_.File("secret.xml")), S_OK);
    EXPECT_EQ(StatOf(dir_.File("secret.xml")).st_mode & 07777, 0600u);
    ::umask(oldMask);
}

// A file that holds a password is its owner's alone at every moment the
// folder shows: from the temporary file's creation through its rename over
// the old file, whatever mode the old file had. Every change of the files is
// looked at as it happens (inotify), so a mode held for milliseconds is seen.
TEST_F(ConfigFileSafetyTest, FileHoldingAPasswordIsNeverReadableByOthersWhileItIsSaved) {
    const mode_t oldMask = ::umask(022);
    struct Row {
        const char* name;
        std::optional<mode_t> existing;  // the mode of the file replaced; none: a new file
        bool password;
        mode_t saved;
    };
    const Row rows[] = {
        {"new file", std::nullopt, true, 0600},
        {"plain file gets a password", 0644, true, 0600},
        {"group may read the old file", 0640, true, 0600},
        {"owner only already", 0600, true, 0600},
        {"owner may run it", 0755, true, 0700},
        {"no password: the mode stays", 0644, false, 0644},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = dir_.File(std::string("f") + std::to_string(&row - rows));
        fs::create_directories(folder);
        const std::string path = folder + "/c.xml";
        if (row.existing) {
            ASSERT_EQ(config_.Load(dir_.Write("plain.xml", OneSystem()), kGuid), S_OK);
            ASSERT_EQ(config_.Save(path), S_OK);
            ASSERT_EQ(::chmod(path.c_str(), *row.existing), 0);
        }
        ASSERT_EQ(config_.Load(dir_.Write("source.xml", OneSystem()), kGuid), S_OK);
        if (row.password) {
            VARIANT secret(VT_BSTR);
            secret.bstrVal = u"s3cret";
            ASSERT_EQ(static_cast<CQuorNode*>(config_.GetChildNode(0))->WriteParameter("password", secret), S_OK);
        }
        testing_support::FolderModeWatch watch(folder);
        ASSERT_TRUE(watch.Start());
        ASSERT_EQ(config_.Save(path), S_OK);
        watch.Stop();
        EXPECT_EQ(StatOf(path).st_mode & 07777, row.saved);
        ASSERT_FALSE(watch.Observed().empty()) << "the watch saw nothing";
        if (row.password) {
            for (const auto& seen : watch.OpenToOthers()) {
                ADD_FAILURE() << seen.name << " was " << std::oct << seen.mode << " for a moment";
            }
        }
    }
    ::umask(oldMask);
}

// ---------------------------------------------------------------------------
// Texts other XML readers accept

TEST_F(ConfigFileSafetyTest, SavedFileIsWellFormedXmlWhateverTheTexts) {
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", OneSystem()), kGuid), S_OK);
    CNode* system = config_.GetChildNode(0);
    system->SetName(std::string("a\x01" "b\xFF" "c\0d", 7) + "\xEF\xBF\xBE" "\xC0\xAF");  // U+FFFE, overlong '/'
    system->SetStatus(1, "line\tone\nline two\x1B");
    VARIANT value(VT_BSTR);
    value.bstrVal = u"ok \u00e9";
    ASSERT_EQ(static_cast<CQuorNode*>(system)->WriteParameter("bad\x02name", value), S_OK);
    const std::string path = dir_.File("saved.xml");
    ASSERT_EQ(config_.Save(path), S_OK);

    // An independent, strict reader.
    const std::string command = "python3 -c 'import sys, xml.dom.minidom; "
                                "xml.dom.minidom.parse(sys.argv[1])' " + path + " 2>&1";
    FILE* reader = ::popen(command.c_str(), "r");
    ASSERT_NE(reader, nullptr) << "python3 is needed for this test (installed by the project's setup)";
    std::string complaint;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, reader) != nullptr) complaint += buffer;
    EXPECT_EQ(::pclose(reader), 0) << complaint;

    // One rule: each byte or character XML cannot hold became U+FFFD; tab
    // and line feed are kept.
    TestConfiguration reloaded;
    ASSERT_EQ(reloaded.Load(path, kGuid), S_OK);
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(reloaded.GetChildNode(0)->GetName(), "a" + r + "b" + r + "c" + r + "d" + r + r + r);
    EXPECT_EQ(reloaded.GetChildNode(0)->GetStatusText(), "line\tone\nline two" + r);
    VARIANT read(VT_BSTR);
    EXPECT_EQ(static_cast<CQuorNode*>(reloaded.GetChildNode(0))->ReadParameter("bad" + r + "name", &read),
              S_OK);
    EXPECT_EQ(read.bstrVal, u"ok \u00e9");
}

TEST_F(ConfigFileSafetyTest, TextsXmlCannotHoldAreReplacedAlreadyOnLoad) {
    // Character references to characters XML cannot hold, as a careless
    // writer puts them; the same rule applies when the file is read.
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", Head() +
                                                   "<System subtype=\"1\" name=\"x&#1;y\">"
                                                   "<Parameter name=\"p\" value=\"v&#27;\"/>"
                                                   "</System></Configuration>"),
                           kGuid),
              S_OK);
    EXPECT_EQ(config_.GetChildNode(0)->GetName(), "x\xEF\xBF\xBDy");
    VARIANT read(VT_BSTR);
    ASSERT_EQ(static_cast<CQuorNode*>(config_.GetChildNode(0))->ReadParameter("p", &read), S_OK);
    EXPECT_EQ(read.bstrVal, u"v\uFFFD");
}

TEST_F(ConfigFileSafetyTest, FileWithTwoRootElementsIsRefused) {
    const std::string second = std::string("<Configuration driver=\"") + kGuid +
                               "\"><System subtype=\"1\" name=\"Lost\"/></Configuration>";
    EXPECT_LT(config_.Load(dir_.Write("a.xml", OneSystem() + second), kGuid), 0);
    EXPECT_EQ(config_.GetChildNodeCount(), 0);
    EXPECT_EQ(traces_.Count(TraceLevel::Error, "QuorApi"), 1);
}

// ---------------------------------------------------------------------------
// Paths that are not files

TEST_F(ConfigFileSafetyTest, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    const std::string fifo = dir_.File("fifo.xml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.File("")}) {
        SCOPED_TRACE(path);
        traces_.Clear();
        auto loaded = std::async(std::launch::async, [&] { return config_.Load(path, kGuid); });
        if (loaded.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "Load blocked";
            // Releases a Load that waits for a writer on the FIFO.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_LT(loaded.get(), 0);
        int refused = 0;
        for (const auto& line : traces_.Lines()) {
            refused += line.text.find("is not a regular file") != std::string::npos;
        }
        EXPECT_EQ(refused, 1);
    }

    // Saving over a FIFO leaves it alone.
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", OneSystem()), kGuid), S_OK);
    EXPECT_LT(config_.Save(fifo), 0);
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// ---------------------------------------------------------------------------
// Size of nodes and of the trace

TEST_F(ConfigFileSafetyTest, NodeWithTwoHundredThousandParametersLoadsAndReadsInLinearTime) {
    constexpr int kCount = 200000;
    std::string parameters;
    for (int i = 0; i < kCount; ++i) {
        parameters += "<Parameter name=\"p" + std::to_string(i) + "\" type=\"VT_UI4\" value=\"" +
                      std::to_string(i) + "\"/>";
    }
    parameters += "<Parameter name=\"p7\" type=\"VT_UI4\" value=\"70\"/>";  // a repeat replaces
    const std::string path = dir_.Write("many.xml", OneSystem(parameters));
    // Well under a second here; a lookup that scans the node takes minutes.
    EXPECT_TRUE(RunsInChildWithin(
        [&] {
            TestConfiguration config;
            if (config.Load(path, kGuid) != S_OK) return false;
            auto* system = static_cast<CQuorNode*>(config.GetChildNode(0));
            if (system->GetParameters().size() != kCount) return false;
            for (int i = 0; i < kCount; ++i) {
                VARIANT value(VT_UI4);
                if (system->ReadParameter("p" + std::to_string(i), &value) != S_OK) return false;
                if (value.ulVal != static_cast<std::uint32_t>(i == 7 ? 70 : i)) return false;
            }
            return true;
        },
        60s));
}

TEST_F(ConfigFileSafetyTest, OneLoadWritesABoundedTraceAndSummarisesRepeatedWarnings) {
    // A 100 KB name and 1000 parameters without a name: 112 KB of file.
    std::string nameless;
    for (int i = 0; i < 1000; ++i) nameless += "<Parameter/>";
    std::string unknown;
    for (int i = 0; i < 20000; ++i) unknown += "<Unknown" + std::to_string(i % 7) + "/>";
    const std::string path =
        dir_.Write("big.xml", Head() + "<System subtype=\"1\" name=\"" + std::string(100 * 1024, 'n') +
                                  "\">" + nameless + "</System>" + unknown + "</Configuration>");
    ASSERT_EQ(config_.Load(path, kGuid), S_OK);

    const auto lines = traces_.Lines();
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.text.size();
    EXPECT_LE(lines.size(), 10u);
    EXPECT_LT(bytes, 4096u);
    int nameWarnings = 0;
    bool nameSummary = false;
    bool unknownSummary = false;
    for (const auto& line : lines) {
        EXPECT_LE(line.text.size(), 255u) << line.text.substr(0, 300);
        if (line.text.find("parameter without name skipped in") != std::string::npos) ++nameWarnings;
        nameSummary |= line.text == "Load: parameter without name skipped ... and 997 more";
        unknownSummary |= line.text == "Load: unknown element skipped ... and 19997 more";
    }
    EXPECT_EQ(nameWarnings, 3);
    EXPECT_TRUE(nameSummary);
    EXPECT_TRUE(unknownSummary);

    // The next load counts afresh.
    traces_.Clear();
    ASSERT_EQ(config_.Load(path, kGuid), S_OK);
    EXPECT_EQ(traces_.Lines().size(), lines.size());
}

TEST_F(ConfigFileSafetyTest, TraceLinesAreCutTo255Characters) {
    const std::string path = dir_.File("trace.log");
    ASSERT_EQ(CQuorNode::InitLibrary("trace=" + path), S_OK);
    CQuorConfiguration::TraceWarning(std::string(1000, 's'), std::string(300, 'x') + "\xC3\xA9");
    std::string umlauts;
    for (int i = 0; i < 300; ++i) umlauts += "\xC3\xBC";
    CQuorConfiguration::TraceInformation("Video", umlauts);
    CQuorConfiguration::TraceInformation("Video", std::string(5000, '\x80'));  // no character starts
    ASSERT_EQ(CQuorNode::ExitLibrary(), S_OK);

    const auto lines = traces_.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].source, std::string(255, 's'));
    EXPECT_EQ(lines[0].text, std::string(255, 'x'));
    EXPECT_EQ(lines[1].text, umlauts.substr(0, 510));  // 255 characters, none split
    EXPECT_LE(lines[2].text.size(), 1020u);
    EXPECT_LT(fs::file_size(path), 3 * 1400u);
}

TEST_F(ConfigFileSafetyTest, MoreThan65535SystemsAreRefusedAtLoad) {
    auto systems = [](int count) {
        std::string text = Head();
        for (int i = 0; i < count; ++i) text += "<System subtype=\"1\"/>";
        return text + "</Configuration>";
    };
    // Children are counted with 16-bit indices: a 65536th system could never
    // be initialised, yet it would be saved.
    EXPECT_LT(config_.Load(dir_.Write("over.xml", systems(65536)), kGuid), 0);
    EXPECT_EQ(config_.GetChildNodeCount(), 0);
    int refusals = 0;
    for (const auto& line : traces_.Lines()) {
        refusals += line.level == TraceLevel::Error &&
                    line.text.find("has more than 65535 nodes under <Configuration>; refused") != std::string::npos;
    }
    EXPECT_EQ(refusals, 1);

    ASSERT_EQ(config_.Load(dir_.Write("full.xml", systems(65535)), kGuid), S_OK);
    EXPECT_EQ(config_.GetChildNodeCount(), 65535);
    EXPECT_EQ(config_.AddSystem(NT_SYSTEM, 1), nullptr);
    EXPECT_EQ(config_.GetChildNodeCount(), 65535);
}

TEST_F(ConfigFileSafetyTest, FreshIdAfterTheLargestPossibleIdIsNeitherZeroNorTaken) {
    ASSERT_EQ(config_.Load(dir_.Write("a.xml", Head() + "<System subtype=\"1\" id=\"4294967295\"/>"
                                                        "<System subtype=\"1\" id=\"1\"/></Configuration>"),
                           kGuid),
              S_OK);
    CNode* added = config_.AddSystem(NT_SYSTEM, 1);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetId(), 2u);
}

}  // namespace
}  // namespace quorapi_test
