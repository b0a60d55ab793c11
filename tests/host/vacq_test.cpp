// vacq as a user runs it: a child process against the fake driver (which
// delivers pictures and groups of pictures) and against the real driver.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/fake_driver.h"
#include "tests/host/live_client.h"
#include "tests/host/vacq_process.h"
#include "tests/support/mode_watch.h"
#include "video_acquisition/driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vacq_test::Lines;
using vacq_test::RunResult;
using vacq_test::RunVacq;

constexpr const char* kGuid = VACQ_DRIVER_IDENTITY_GUID;

// A configuration with the channels the fake driver delivers for.
const std::string kFakeConfiguration = std::string(R"(<?xml version="1.0"?>
<Configuration driver=")") + kGuid + R"(">
  <System type="16" subtype="3" id="1" name="Camera">
    <Connector type="21" subtype="3" id="2" name="Stream">
      <Packet type="48" subtype="2" id="3" name="Front camera" dataType="4098"/>
      <Packet type="48" subtype="2" id="4" name="Front/motion" dataType="4100"/>
    </Connector>
  </System>
</Configuration>
)";

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::vector<std::string>> ReadCsv(const fs::path& path) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(ReadFile(path))) {
        std::vector<std::string> cells;
        std::istringstream stream(line);
        for (std::string cell; std::getline(stream, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// The entry points the fake driver saw, in order, from its status lines.
std::vector<std::string> FakeCalls(const std::string& out) {
    std::vector<std::string> calls;
    const std::string prefix = "status: fake: ";
    for (const std::string& line : Lines(out)) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string rest = line.substr(prefix.size());
        if (rest.rfind("waiting in ", 0) == 0) continue;  // the wait of a call already listed
        calls.push_back(rest.substr(0, rest.find(' ')));
    }
    return calls;
}

// The summary line of one channel ("  3 \"Front camera\" ...").
std::string SummaryLine(const std::string& out, std::int32_t packetId) {
    const std::string prefix = "  " + std::to_string(packetId) + " \"";
    for (const std::string& line : Lines(out)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::string();
}

// The number in front of word in line ("20 frames" -> 20), -1 when absent.
long NumberBefore(const std::string& line, const std::string& word) {
    const std::size_t at = line.find(" " + word);
    if (at == std::string::npos) return -1;
    std::size_t start = line.rfind(' ', at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return std::strtol(line.substr(start, at - start).c_str(), nullptr, 10);
}

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

// Whether jpeg is a whole JPEG of that size, decoded to its last line.
bool DecodesAs(const std::string& jpeg, int width, int height) {
    jpeg_decompress_struct decompressor{};
    JpegErrors errors{};
    decompressor.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = [](j_common_ptr info) {
        std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
    };
    jpeg_create_decompress(&decompressor);
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&decompressor);
        return false;
    }
    jpeg_mem_src(&decompressor, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&decompressor, TRUE);
    jpeg_start_decompress(&decompressor);
    unsigned char row[4096 * 3];
    while (decompressor.output_scanline < decompressor.output_height &&
           decompressor.output_width * decompressor.output_components <= sizeof row) {
        unsigned char* rows[] = {row};
        jpeg_read_scanlines(&decompressor, rows, 1);
    }
    const bool whole = decompressor.output_scanline == decompressor.output_height;
    const bool sized = static_cast<int>(decompressor.output_width) == width &&
                       static_cast<int>(decompressor.output_height) == height;
    if (whole) jpeg_finish_decompress(&decompressor);
    jpeg_destroy_decompress(&decompressor);
    return whole && sized;
}

std::uint32_t LittleEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

class VacqTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vacq_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ / "fake.xml") << kFakeConfiguration;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    RunResult Run(std::vector<std::string> arguments, const std::vector<std::string>& environment = {},
                  std::chrono::milliseconds timeout = 60s) {
        RunResult result = RunVacq(arguments, dir_.string(), environment, timeout);
        EXPECT_FALSE(result.timedOut) << "vacq did not end within " << timeout.count() << " ms";
        return result;
    }

    // vacq ... with the fake driver.
    RunResult RunFake(std::vector<std::string> arguments, const std::vector<std::string>& environment = {}) {
        arguments.insert(arguments.begin(), {"--driver", FAKE_DRIVER_LIBRARY});
        return Run(arguments, environment);
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------
// Command line

TEST_F(VacqTest, HelpOfEveryCommandExitsZeroAndShowsItsUsage) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "vacq record CONFIG"},
        {{"new", "--help"}, "Usage: vacq new CONFIG"},
        {{"detect", "--help"}, "Usage: vacq detect CONFIG"},
        {{"sync", "--help"}, "Usage: vacq sync CONFIG"},
        {{"reset", "--help"}, "Usage: vacq reset CONFIG"},
        {{"init", "--help"}, "Usage: vacq init CONFIG"},
        {{"record", "--help"}, "Usage: vacq record CONFIG --seconds N --out DIR"},
        {{"-h", "record"}, "Usage: vacq record CONFIG"},
        {{"live", "--help"}, "Usage: vacq live CONFIG [--live [ADDRESS:]PORT]"},
    };
    for (const auto& [arguments, usage] : cases) {
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 0) << arguments[0];
        EXPECT_THAT(result.out, HasSubstr(usage)) << arguments[0];
        EXPECT_THAT(result.out, HasSubstr("--driver PATH")) << arguments[0];
    }
}

TEST_F(VacqTest, WrongArgumentsExitWithStatusTwoAndSayWhy) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given"},
        {{"record2", "fake.xml"}, "unknown command \"record2\""},
        {{"init", "fake.xml", "--verbose"}, "unknown option --verbose"},
        {{"init"}, "init needs exactly one CONFIG"},
        {{"init", "a.xml", "b.xml"}, "init needs exactly one CONFIG"},
        {{"record", "fake.xml", "--out", "rec"}, "record needs CONFIG, --seconds N and --out DIR"},
        {{"record", "fake.xml", "--seconds", "1"}, "record needs CONFIG, --seconds N and --out DIR"},
        {{"record", "fake.xml", "--seconds", "1.5", "--out", "rec"}, "--seconds needs a whole number"},
        {{"record", "fake.xml", "--seconds", "-1", "--out", "rec"}, "--seconds needs a whole number"},
        {{"init", "fake.xml", "--seconds", "3"}, "--seconds is an option of record, not of init"},
        {{"record", "fake.xml", "--example"}, "--example is an option of new, not of record"},
        {{"init", "fake.xml", "--data-size-limit", "-5"}, "--data-size-limit needs a whole number"},
        {{"init", "fake.xml", "--trace", "a;b.log"}, "--trace needs a file name without ';'"},
        {{"init", "fake.xml", "--driver"}, "--driver needs a value"},
        {{"live"}, "live needs exactly one CONFIG"},
        {{"init", "fake.xml", "--live", "8080"}, "--live is an option of record and live, not of init"},
        {{"live", "fake.xml", "--live", "127.0.0.1:70000"}, "--live: \"127.0.0.1:70000\" is no [ADDRESS:]PORT"},
        {{"live", "fake.xml", "--live", ":80"}, "the address is empty"},
    };
    for (const auto& [arguments, reason] : cases) {
        const RunResult result = Run(arguments);
        const std::string name = arguments.empty() ? "(none)" : arguments[0];
        EXPECT_EQ(result.exitCode, 2) << name << " " << reason;
        EXPECT_THAT(result.err, HasSubstr(reason)) << name;
        EXPECT_EQ(FakeCalls(result.out).size(), 0u) << name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "rec")) << "a refused record must not create its output folder";
}

// ---------------------------------------------------------------------------
// Against the fake driver

TEST_F(VacqTest, RecordWritesEveryPictureAndGroupWithItsIndexRow) {
    const RunResult result = RunFake({"record", "fake.xml", "--seconds", "2", "--out", "rec"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    // Calling order of a host, and the library text with the trace file.
    EXPECT_EQ(FakeCalls(result.out),
              (std::vector<std::string>{"InitDriver", "InitHardware", "PrepareAcquisition",
                                        "StartAcquisition", "StopAcquisition", "FinishAcquisition",
                                        "ExitDriver"}));
    EXPECT_THAT(result.out, HasSubstr("status: fake: InitDriver trace=rec/vacq-trace.log\n"));
    EXPECT_THAT(result.out, HasSubstr("[ERROR] "));
    EXPECT_THAT(result.out, HasSubstr(" fake: an error\n"));
    EXPECT_THAT(result.out, HasSubstr("[WARNING] "));
    EXPECT_THAT(result.out, HasSubstr("[INFO] "));
    EXPECT_THAT(result.out, HasSubstr("progress: 1 s | 3 Front camera: 20 frames, "));
    EXPECT_THAT(result.out, HasSubstr("| 4 Front/motion: 15 frames in 5 groups, "));

    // Pictures: one .jpg per hand-off, each a whole JPEG, each with its row.
    const fs::path pictures = dir_ / "rec" / "3_Front_camera";
    const auto pictureRows = ReadCsv(pictures / "index.csv");
    ASSERT_EQ(pictureRows.size(), 21u);
    EXPECT_EQ(pictureRows[0],
              (std::vector<std::string>{"packet_id", "time_stamp", "size", "frame_count", "file", "arrival"}));
    long long firstStamp = 0;
    long long lastArrival = 0;
    for (int i = 1; i <= 20; ++i) {
        const auto& row = pictureRows[static_cast<std::size_t>(i)];
        ASSERT_EQ(row.size(), 6u);
        // The host clock when the picture came: on the stamps' clock, after
        // the fake driver's first stamp (the start), never going back.
        const long long arrival = std::stoll(row[5]);
        EXPECT_GE(arrival, lastArrival) << i;
        lastArrival = arrival;
        char name[16];
        std::snprintf(name, sizeof name, "%06d.jpg", i);
        const std::string jpeg = ReadFile(pictures / name);
        EXPECT_EQ(row[0], "3");
        EXPECT_EQ(row[4], name);
        if (i == 1) firstStamp = std::stoll(row[1]);
        EXPECT_GE(arrival, firstStamp) << i;
        EXPECT_EQ(std::stoll(row[1]) - firstStamp, (i - 1) * fake_driver::kPictureStepTicks) << name;
        EXPECT_EQ(row[2], std::to_string(jpeg.size())) << name;
        EXPECT_EQ(row[3], "1");
        EXPECT_TRUE(DecodesAs(jpeg, fake_driver::kPictureWidth, fake_driver::kPictureHeight)) << name;
    }
    EXPECT_FALSE(fs::exists(pictures / "000021.jpg"));

    // Groups: one .bin per hand-off: the frame count, then size and bytes of
    // each frame, exactly the frames the driver handed over.
    const fs::path groups = dir_ / "rec" / "4_Front_motion";
    const auto groupRows = ReadCsv(groups / "index.csv");
    ASSERT_EQ(groupRows.size(), 6u);
    for (int g = 0; g < 5; ++g) {
        const auto& row = groupRows[static_cast<std::size_t>(g + 1)];
        char name[24];
        std::snprintf(name, sizeof name, "gop_%06d.bin", g + 1);
        const std::string bytes = ReadFile(groups / name);
        ASSERT_GE(bytes.size(), 4u) << name;
        EXPECT_EQ(row, (std::vector<std::string>{"4", row[1], std::to_string(bytes.size()), "3", name, row[5]}));
        ASSERT_EQ(LittleEndian32(bytes, 0), static_cast<std::uint32_t>(fake_driver::kFramesPerGop));
        std::size_t at = 4;
        for (int f = 0; f < fake_driver::kFramesPerGop; ++f) {
            const std::vector<std::uint8_t> expected = fake_driver::GopFrame(g, f);
            ASSERT_LE(at + 4, bytes.size()) << name;
            ASSERT_EQ(LittleEndian32(bytes, at), expected.size()) << name << " frame " << f;
            at += 4;
            ASSERT_LE(at + expected.size(), bytes.size()) << name;
            EXPECT_EQ(bytes.substr(at, expected.size()), std::string(expected.begin(), expected.end()))
                << name << " frame " << f;
            at += expected.size();
        }
        EXPECT_EQ(at, bytes.size()) << name;
    }

    // The summary counts what was written and what was not.
    const std::string pictureSummary = SummaryLine(result.out, 3);
    EXPECT_EQ(NumberBefore(pictureSummary, "frames"), 20) << pictureSummary;
    EXPECT_EQ(NumberBefore(pictureSummary, "dropped"), 0) << pictureSummary;
    EXPECT_THAT(pictureSummary, HasSubstr("time stamps " + pictureRows[1][1] + " to " + pictureRows[20][1]));
    const std::string groupSummary = SummaryLine(result.out, 4);
    EXPECT_EQ(NumberBefore(groupSummary, "groups"), 5) << groupSummary;
    EXPECT_EQ(NumberBefore(groupSummary, "frames"), 15) << groupSummary;
    EXPECT_THAT(result.out, HasSubstr("  1 hand-offs for packet ids not in the configuration, not recorded"));
}

TEST_F(VacqTest, HandOffsBeyondTheQueueLimitAreDroppedAndCounted) {
    struct Case {
        const char* queueLimit;
        int pictures;
        bool allDropped;
    };
    // A limit smaller than any picture drops all of them; a small limit
    // against a burst drops some, whichever they are.
    for (const Case& c : {Case{"1", 20, true}, Case{"20000", 3000, false}}) {
        SCOPED_TRACE(std::string("queue limit ") + c.queueLimit);
        const std::string out = std::string("rec") + c.queueLimit;
        const RunResult result =
            RunFake({"record", "fake.xml", "--seconds", "0", "--out", out, "--queue-limit", c.queueLimit},
                    {"FAKE_DRIVER_PICTURES=" + std::to_string(c.pictures), "FAKE_DRIVER_GOPS=0"});
        // The motion channel gets nothing here, so the status is never 0.
        ASSERT_EQ(result.exitCode, 3) << result.out << result.err;
        ASSERT_THAT(result.out, HasSubstr("fake: delivered " + std::to_string(c.pictures) + " pictures"));

        const std::string summary = SummaryLine(result.out, 3);
        const long written = NumberBefore(summary, "frames");
        const long dropped = NumberBefore(summary, "dropped");
        EXPECT_EQ(written + dropped, c.pictures) << summary;
        if (c.allDropped) {
            EXPECT_EQ(dropped, c.pictures) << summary;
        }
        const fs::path pictures = dir_ / out / "3_Front_camera";
        EXPECT_EQ(static_cast<long>(ReadCsv(pictures / "index.csv").size()) - 1, written);
        long files = 0;
        for (const auto& entry : fs::directory_iterator(pictures)) files += entry.path().extension() == ".jpg";
        EXPECT_EQ(files, written);
    }
}

// Lowers a soft limit of this process and its children while it exists: a
// file size limit makes a write beyond it fail as on a full disk.
class SoftLimit {
public:
    SoftLimit(int resource, rlim_t value) : resource_(resource) {
        getrlimit(resource_, &old_);
        rlimit limited = old_;
        limited.rlim_cur = value;
        set_ = setrlimit(resource_, &limited) == 0;
    }
    ~SoftLimit() { setrlimit(resource_, &old_); }
    bool IsSet() const { return set_; }
    rlim_t Hard() const { return old_.rlim_max; }

private:
    int resource_;
    rlimit old_{};
    bool set_ = false;
};

TEST_F(VacqTest, PicturesThatCannotBeWrittenAreCountedAndTheNextAreWrittenAgain) {
    // Pictures 3 and 4 are larger than any file may be; the others fit.
    RunResult result;
    {
        SoftLimit limit(RLIMIT_FSIZE, 32 * 1024);
        ASSERT_TRUE(limit.IsSet());
        result = RunFake({"record", "fake.xml", "--seconds", "0", "--out", "rec"},
                         {"FAKE_DRIVER_LARGE_PICTURES=3,4", "FAKE_DRIVER_GOPS=0"});
    }
    EXPECT_EQ(result.exitCode, 1) << "a recording with files not written fails";
    const std::string summary = SummaryLine(result.out, 3);
    EXPECT_EQ(NumberBefore(summary, "frames"), 18) << summary;
    EXPECT_EQ(NumberBefore(summary, "not written"), 2) << summary;
    int reports = 0;
    for (const std::string& line : Lines(result.err)) reports += line.find("cannot write") != std::string::npos;
    EXPECT_EQ(reports, 1) << "one report for the channel: " << result.err;

    // Numbered without gaps, each whole, none left half-written.
    const fs::path pictures = dir_ / "rec" / "3_Front_camera";
    const auto rows = ReadCsv(pictures / "index.csv");
    ASSERT_EQ(rows.size(), 19u);
    for (int i = 1; i <= 18; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.jpg", i);
        const std::string jpeg = ReadFile(pictures / name);
        EXPECT_EQ(rows[static_cast<std::size_t>(i)][2], std::to_string(jpeg.size())) << name;
        EXPECT_TRUE(DecodesAs(jpeg, fake_driver::kPictureWidth, fake_driver::kPictureHeight)) << name;
    }
    EXPECT_FALSE(fs::exists(pictures / "000019.jpg"));
}

// Every channel keeps its index file open while vacq records: more channels
// than the common soft limit of 1024 open files still record, since vacq
// raises its soft limit to the hard one.
TEST_F(VacqTest, MoreChannelsThanTheCommonLimitOfOpenFilesAreRecorded) {
    constexpr int kMoreChannels = 1100;
    std::string xml = std::string("<?xml version=\"1.0\"?>\n<Configuration driver=\"") + kGuid +
                      "\">\n<System type=\"16\" subtype=\"3\" id=\"1\" name=\"Camera\">\n"
                      "<Connector type=\"21\" subtype=\"3\" id=\"2\" name=\"Stream\">\n"
                      "<Packet type=\"48\" subtype=\"2\" id=\"3\" name=\"Front camera\" dataType=\"4098\"/>\n"
                      "<Packet type=\"48\" subtype=\"2\" id=\"4\" name=\"Front/motion\" dataType=\"4100\"/>\n";
    for (int i = 0; i < kMoreChannels; ++i) {
        const std::string id = std::to_string(100 + i);
        xml += "<Packet type=\"48\" subtype=\"2\" id=\"" + id + "\" name=\"Quiet " + id + "\" dataType=\"4098\"/>\n";
    }
    std::ofstream(dir_ / "many.xml") << xml << "</Connector>\n</System>\n</Configuration>\n";
    RunResult result;
    {
        SoftLimit limit(RLIMIT_NOFILE, 1024);
        ASSERT_TRUE(limit.IsSet());
        ASSERT_GE(limit.Hard(), static_cast<rlim_t>(2 * kMoreChannels)) << "the hard limit leaves no room to show it";
        result = RunFake({"record", "many.xml", "--seconds", "0", "--out", "rec"});
    }
    // The quiet channels deliver nothing, which record reports with status 3.
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Too many open files")));
    EXPECT_EQ(NumberBefore(SummaryLine(result.out, 3), "frames"), 20);
    int indexes = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "rec")) indexes += fs::exists(entry.path() / "index.csv");
    EXPECT_EQ(indexes, kMoreChannels + 2);
}

// The exit status of record tells a script whether every active channel
// delivered; the last summary line names those that did not, and why.
TEST_F(VacqTest, RecordExitStatusSaysWhetherEveryActiveChannelDelivered) {
    // Beside the fake driver's two channels: an inactive one and one of a
    // system the driver marked as not available, neither delivered to.
    const std::string withOthers = std::string(R"(<?xml version="1.0"?>
<Configuration driver=")") + kGuid + R"(">
  <System type="16" subtype="3" id="1" name="Camera">
    <Connector type="21" subtype="3" id="2" name="Stream">
      <Packet type="48" subtype="2" id="3" name="Front camera" dataType="4098"/>
      <Packet type="48" subtype="2" id="4" name="Front/motion" dataType="4100"/>
      <Packet type="48" subtype="2" id="5" name="Spare" dataType="4098" active="0"/>
    </Connector>
  </System>
  <System type="16" subtype="3" id="6" name="Gate" status="3" statusText="System is not available">
    <Connector type="21" subtype="3" id="7" name="Gate stream">
      <Packet type="48" subtype="2" id="8" name="Gate" dataType="4098"/>
    </Connector>
  </System>
</Configuration>
)";
    std::ofstream(dir_ / "others.xml") << withOthers;
    std::ofstream(dir_ / "inactive.xml") << std::string(R"(<?xml version="1.0"?>
<Configuration driver=")") + kGuid + R"(">
  <System type="16" subtype="3" id="1" name="Camera" active="0">
    <Connector type="21" subtype="3" id="2" name="Stream">
      <Packet type="48" subtype="2" id="3" name="Front camera" dataType="4098"/>
    </Connector>
  </System>
</Configuration>
)";

    struct Case {
        const char* what;
        const char* configuration;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        int exitCode;
        const char* emptyLine;  // the line naming the channels without data; "" none
    };
    const Case cases[] = {
        {"all delivered", "fake.xml", {}, {}, 0, ""},
        {"one not available, one inactive", "others.xml", {}, {}, 3,
         "channels that delivered nothing: 8 \"Gate\": not available"},
        {"none arrived", "fake.xml", {}, {"FAKE_DRIVER_PICTURES=0", "FAKE_DRIVER_GOPS=0"}, 3,
         "channels that delivered nothing: 3 \"Front camera\": nothing arrived; "
         "4 \"Front/motion\": nothing arrived"},
        {"one arrived nothing", "fake.xml", {}, {"FAKE_DRIVER_GOPS=0"}, 3,
         "channels that delivered nothing: 4 \"Front/motion\": nothing arrived"},
        {"all dropped, none written", "fake.xml", {"--queue-limit", "1"}, {}, 3,
         "channels that delivered nothing: 3 \"Front camera\": not written; "
         "4 \"Front/motion\": not written"},
        {"no active channel", "inactive.xml", {}, {}, 3,
         "nothing recorded: the configuration has no active channel"},
    };
    int run = 0;
    for (const Case& c : cases) {
        const std::string out = "rec" + std::to_string(run++);
        std::vector<std::string> arguments{"record", c.configuration, "--seconds", "0", "--out", out};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult result = RunFake(arguments, c.environment);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << "\n" << result.out << result.err;
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_FALSE(lines.empty()) << c.what;
        if (*c.emptyLine != '\0') {
            EXPECT_EQ(lines.back(), c.emptyLine) << c.what;
        } else {
            EXPECT_THAT(result.out, ::testing::Not(HasSubstr("delivered nothing"))) << c.what;
        }
    }
    // What the report reads of a channel after the recording.
    const std::string summary = ReadFile(dir_ / "rec1" / "3_Front_camera" / "summary.txt");
    EXPECT_THAT(summary, HasSubstr("\nkind=picture\n"));
    EXPECT_THAT(summary, HasSubstr("\nwritten=20\n"));
    EXPECT_THAT(summary, HasSubstr("\nresult=delivered\n"));
    EXPECT_THAT(ReadFile(dir_ / "rec1" / "5_Spare" / "summary.txt"), HasSubstr("\nresult=inactive\n"));
    EXPECT_THAT(ReadFile(dir_ / "rec1" / "8_Gate" / "summary.txt"), HasSubstr("\nresult=not available\n"));
}

// Something planted where a picture goes is neither followed nor replaced:
// that one picture is lost, counted and reported once, and the next picture
// takes the next number.
TEST_F(VacqTest, PlantedLinkCostsOnePictureAndTheNextNumberGoesOn) {
    const fs::path pictures = dir_ / "rec" / "3_Front_camera";
    const fs::path target = dir_ / "target.jpg";
    const RunResult result =
        RunFake({"record", "fake.xml", "--seconds", "0", "--out", "rec"},
                {"FAKE_DRIVER_PLANT_LINK=" + (pictures / "000005.jpg").string() + ":" + target.string(),
                 "FAKE_DRIVER_GOPS=0"});
    EXPECT_EQ(result.exitCode, 1) << "a picture was not written\n" << result.out << result.err;
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("cannot plant")));
    const std::string summary = SummaryLine(result.out, 3);
    EXPECT_EQ(NumberBefore(summary, "frames"), 19) << summary;
    EXPECT_EQ(NumberBefore(summary, "not written"), 1) << summary;
    int reports = 0;
    for (const std::string& line : Lines(result.err)) reports += line.find("cannot write") != std::string::npos;
    EXPECT_EQ(reports, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("000005.jpg\": something else is already there"));

    // The link is untouched and its target never made; the numbers go on
    // past it, each row naming its file.
    EXPECT_TRUE(fs::is_symlink(pictures / "000005.jpg"));
    EXPECT_EQ(fs::read_symlink(pictures / "000005.jpg"), target);
    EXPECT_FALSE(fs::exists(target));
    const auto rows = ReadCsv(pictures / "index.csv");
    ASSERT_EQ(rows.size(), 20u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06zu.jpg", i < 5 ? i : i + 1);
        ASSERT_EQ(rows[i].size(), 6u);
        EXPECT_EQ(rows[i][4], name);
        EXPECT_TRUE(DecodesAs(ReadFile(pictures / name), fake_driver::kPictureWidth, fake_driver::kPictureHeight))
            << name;
    }
    EXPECT_TRUE(fs::exists(pictures / "000020.jpg"));
    EXPECT_FALSE(fs::exists(pictures / "000021.jpg"));
}

TEST_F(VacqTest, OnlyRecordAndAnExplicitTraceOptionWriteATraceFile) {
    ASSERT_EQ(Run({"new", "c.xml"}).exitCode, 0);
    EXPECT_EQ(Run({"reset", "c.xml"}).exitCode, 0);
    const RunResult fake = RunFake({"init", "fake.xml"});
    EXPECT_THAT(fake.out, HasSubstr("status: fake: InitDriver trace=none\n"));
    EXPECT_EQ(Run({"add-ipcamera", "c.xml", "udp://127.0.0.1:5004"}).exitCode, 0);
    EXPECT_EQ(Run({"add-extender", "c.xml", "127.0.0.1"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(dir_ / "vacq-trace.log")) << "nothing is traced into the working folder";

    EXPECT_EQ(Run({"reset", "c.xml", "--trace", "t.log"}).exitCode, 0);
    EXPECT_THAT(ReadFile(dir_ / "t.log"), HasSubstr("VersionDiag"));

    // A trace file that cannot be opened is said so, and never pointed at.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"init", "c.xml", "--trace", "no/such/folder/t.log"},
          std::vector<std::string>{"new", "d.xml", "--trace", "no/such/folder/t.log"}}) {
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 1) << arguments[0];
        EXPECT_THAT(result.err, HasSubstr("cannot open the trace file no/such/folder/t.log")) << arguments[0];
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("details in the trace file"))) << arguments[0];
    }
}

TEST_F(VacqTest, FailingEntryPointEndsWithStatusOneAndStillEndsWhatWasBegun) {
    struct Case {
        const char* failing;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"InitDriver", {"InitDriver"}},
        {"InitHardware", {"InitDriver", "InitHardware", "ExitDriver"}},
        {"PrepareAcquisition",
         {"InitDriver", "InitHardware", "PrepareAcquisition", "FinishAcquisition", "ExitDriver"}},
        {"StartAcquisition",
         {"InitDriver", "InitHardware", "PrepareAcquisition", "StartAcquisition", "StopAcquisition",
          "FinishAcquisition", "ExitDriver"}},
        {"StopAcquisition",
         {"InitDriver", "InitHardware", "PrepareAcquisition", "StartAcquisition", "StopAcquisition",
          "FinishAcquisition", "ExitDriver"}},
        {"FinishAcquisition",
         {"InitDriver", "InitHardware", "PrepareAcquisition", "StartAcquisition", "StopAcquisition",
          "FinishAcquisition", "ExitDriver"}},
        {"ExitDriver",
         {"InitDriver", "InitHardware", "PrepareAcquisition", "StartAcquisition", "StopAcquisition",
          "FinishAcquisition", "ExitDriver"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        const std::string out = std::string("rec_") + c.failing;
        const RunResult result = RunFake({"record", "fake.xml", "--seconds", "0", "--out", out},
                                         {std::string("FAKE_DRIVER_FAIL=") + c.failing});
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_EQ(FakeCalls(result.out), c.calls);
        EXPECT_THAT(result.err, HasSubstr(std::string(c.failing) + " failed with 0x80004005: fake failure of " +
                                          c.failing));
    }
}

TEST_F(VacqTest, HardwareCommandsCallTheirEntryPointAndPassTheLibrarySettings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"detect", "DetectHardware"}, {"sync", "SyncHardware"}, {"reset", "ResetHardware"},
        {"init", "InitHardware"}};
    for (const auto& [command, entryPoint] : cases) {
        const RunResult result =
            RunFake({command, "fake.xml", "--trace", "t.log", "--data-size-limit", "4096"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(FakeCalls(result.out), (std::vector<std::string>{"InitDriver", entryPoint, "ExitDriver"}));
        EXPECT_THAT(result.out, HasSubstr("status: fake: InitDriver trace=t.log;dataSizeLimit=4096\n"));
        // The configuration as saved, read back with the host library.
        EXPECT_THAT(result.out, HasSubstr("channel 4 \"Front/motion\" (type 48, subtype 2, data type 4100)"));

        const RunResult failed = RunFake({command, "fake.xml"}, {"FAKE_DRIVER_FAIL=" + entryPoint});
        EXPECT_EQ(failed.exitCode, 1) << command;
        EXPECT_THAT(failed.err, HasSubstr(entryPoint + " failed with 0x80004005"));
        EXPECT_EQ(FakeCalls(failed.out), (std::vector<std::string>{"InitDriver", entryPoint, "ExitDriver"}));
    }
}

TEST_F(VacqTest, CtrlCEndsTheRecordingEarlyAndStillStopsFinishesAndExits) {
    vacq_test::VacqProcess process;
    ASSERT_TRUE(process.Start({"--driver", FAKE_DRIVER_LIBRARY, "record", "fake.xml", "--seconds", "600",
                               "--out", "rec"},
                              dir_.string()));
    ASSERT_TRUE(process.WaitForOutput("recording for 600 s", 30s)) << "vacq never started recording";
    const auto interrupted = std::chrono::steady_clock::now();
    process.Signal(SIGINT);
    const RunResult result = process.Finish(30s);
    ASSERT_FALSE(result.timedOut) << "vacq did not end after Ctrl-C";
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("interrupted: stopping the acquisition"));
    EXPECT_EQ(FakeCalls(result.out),
              (std::vector<std::string>{"InitDriver", "InitHardware", "PrepareAcquisition",
                                        "StartAcquisition", "StopAcquisition", "FinishAcquisition",
                                        "ExitDriver"}));
    EXPECT_EQ(NumberBefore(SummaryLine(result.out, 3), "frames"), 20);
}

// Ctrl-C while an entry point waits (for cameras that never answer): vacq
// says what it was waiting for and ends at once, with no step after it.
TEST_F(VacqTest, CtrlCWhileAnEntryPointWaitsEndsAtOnceAndSaysWhatItWaitsFor) {
    struct Case {
        std::vector<std::string> arguments;
        std::string waiting;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {{"init", "fake.xml"}, "InitHardware", {"InitDriver", "InitHardware"}},
        {{"record", "fake.xml", "--seconds", "5", "--out", "rec1"}, "InitHardware", {"InitDriver", "InitHardware"}},
        {{"record", "fake.xml", "--seconds", "5", "--out", "rec2"},
         "PrepareAcquisition",
         {"InitDriver", "InitHardware", "PrepareAcquisition"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " waiting in " + c.waiting);
        std::vector<std::string> arguments = {"--driver", FAKE_DRIVER_LIBRARY};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        vacq_test::VacqProcess process;
        ASSERT_TRUE(process.Start(arguments, dir_.string(), {"FAKE_DRIVER_WAIT=" + c.waiting}));
        ASSERT_TRUE(process.WaitForOutput("status: fake: waiting in " + c.waiting, 30s));
        const auto interrupted = std::chrono::steady_clock::now();
        process.Signal(SIGINT);
        const RunResult result = process.Finish(30s);
        const auto took = std::chrono::steady_clock::now() - interrupted;
        ASSERT_FALSE(result.timedOut) << "vacq did not end after Ctrl-C";
        // The driver would wait another minute; a loaded machine may take a
        // moment to schedule vacq.
        EXPECT_LT(took, 5s);
        EXPECT_EQ(result.exitCode, 130) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("interrupted: " + c.waiting +
                                          " is still waiting (last status: fake: waiting in " + c.waiting + ")"));
        EXPECT_EQ(FakeCalls(result.out), c.calls) << result.out;
    }
}

TEST_F(VacqTest, LiveRunsTheAcquisitionWithoutRecordingUntilCtrlCAndServesItsFigures) {
    vacq_test::VacqProcess process;
    ASSERT_TRUE(process.Start({"--driver", FAKE_DRIVER_LIBRARY, "live", "fake.xml", "--live", "127.0.0.1:0"},
                              dir_.string()));
    ASSERT_TRUE(process.WaitForOutput("acquiring without recording until Ctrl-C", 30s)) << process.Drain(0ms);
    const std::string out = process.Drain(0ms);
    const std::size_t at = out.find("live view: http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << out;
    const auto port = static_cast<std::uint16_t>(std::atoi(out.c_str() + at + 28));
    EXPECT_THAT(out, HasSubstr("(this machine only; at most 8 clients)"));
    // What the fake driver handed off at the start, counted for the page.
    std::string figures;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (figures.find("\"delivered\":20,") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(live_test::Get(port, "/figures", &figures).status, 200);
        process.Drain(100ms);
    }
    EXPECT_THAT(figures, HasSubstr("\"name\":\"Front camera\""));
    EXPECT_THAT(figures, HasSubstr("\"delivered\":20,"));
    EXPECT_THAT(figures, HasSubstr("\"delivered\":15,"));
    EXPECT_THAT(figures, HasSubstr("\"handOffs\":5,"));
    EXPECT_THAT(figures, HasSubstr("\"phase\":\"acquiring\""));
    std::string page;
    EXPECT_EQ(live_test::Get(port, "/", &page).status, 200);

    process.Signal(SIGINT);
    const RunResult result = process.Finish(30s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(FakeCalls(result.out),
              (std::vector<std::string>{"InitDriver", "InitHardware", "PrepareAcquisition", "StartAcquisition",
                                        "StopAcquisition", "FinishAcquisition", "ExitDriver"}));
    EXPECT_THAT(result.out, HasSubstr("status: fake: InitDriver trace=none\n"));
    std::string after;
    EXPECT_EQ(live_test::Get(port, "/", &after, 2000ms).status, 0) << "the page ends with vacq";
}

TEST_F(VacqTest, RecordWithTheLiveViewOnAPortInUseStopsBeforeTheAcquisition) {
    // A port that something listens on.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const RunResult result =
        RunFake({"record", "fake.xml", "--seconds", "1", "--out", "rec", "--live", "127.0.0.1:" + port});
    ::close(listener);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("cannot start the live view: cannot listen on 127.0.0.1:" + port +
                                      ": Address already in use"));
    EXPECT_EQ(FakeCalls(result.out), (std::vector<std::string>{"InitDriver", "InitHardware", "ExitDriver"}));
}

TEST_F(VacqTest, UnusableDriverOrOutputFailsWithStatusOneAndAClearMessage) {
    fs::create_directories(dir_ / "full");
    std::ofstream(dir_ / "full" / "old.jpg") << "x";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--driver", "no/such/driver.so", "init", "fake.xml"},
         "cannot load driver \"no/such/driver.so\""},
        {{"--driver", QUORAPI_LIBRARY, "init", "fake.xml"},
         "is not a usable driver: the driver does not export InitDriver"},
        {{"--driver", FAKE_DRIVER_LIBRARY, "record", "fake.xml", "--seconds", "0", "--out", "full"},
         "output folder \"full\" is not empty"},
        {{"--driver", FAKE_DRIVER_LIBRARY, "record", "fake.xml", "--seconds", "0", "--out",
          "fake.xml"},
         "output \"fake.xml\" exists and is not a folder"},
        {{"new", "no/such/folder/c.xml"}, "cannot write \"no/such/folder/c.xml\""},
    };
    for (const auto& [arguments, reason] : cases) {
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 1) << reason;
        EXPECT_THAT(result.err, HasSubstr(reason));
        EXPECT_EQ(FakeCalls(result.out).size(), 0u) << reason;
    }
}

// ---------------------------------------------------------------------------
// Against the real driver, found beside vacq

TEST_F(VacqTest, NewConfigurationIsOneTheDriverLoadsAndSaves) {
    for (const bool example : {false, true}) {
        const std::string file = example ? "example.xml" : "empty.xml";
        std::vector<std::string> arguments = {"new", file};
        if (example) arguments.push_back("--example");
        const RunResult made = Run(arguments);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        EXPECT_THAT(ReadFile(dir_ / file), HasSubstr(std::string("<Configuration driver=\"") + kGuid + "\""));

        const RunResult reset = Run({"reset", file});
        ASSERT_EQ(reset.exitCode, 0) << reset.out << reset.err;
        EXPECT_THAT(reset.out, HasSubstr("status: Reset the devices\n"));
        EXPECT_THAT(reset.out, HasSubstr("ResetHardware succeeded"));
        if (example) {
            EXPECT_THAT(reset.out, HasSubstr("system 1 \"IP camera\" (type 16, subtype 3)"));
            EXPECT_THAT(reset.out, HasSubstr("connector 2 \"Stream\" (type 21, subtype 3)"));
            EXPECT_THAT(reset.out, HasSubstr("channel 3 \"Picture\" (type 48, subtype 2, data type 4098)"));
        }
    }
}

TEST_F(VacqTest, ExampleCameraWithoutStreamIsReportedNotAvailableByInitAndRecord) {
    // A port that is bound but not listening: the stream is refused at once.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    ASSERT_EQ(Run({"new", "example.xml", "--example"}).exitCode, 0);
    std::string xml = ReadFile(dir_ / "example.xml");
    const std::string configured = "name=\"portNumber\" type=\"VT_UI2\" value=\"8554\"";
    ASSERT_NE(xml.find(configured), std::string::npos) << xml;
    xml.replace(xml.find(configured), configured.size(),
                "name=\"portNumber\" type=\"VT_UI2\" value=\"" + port + "\"");
    std::ofstream(dir_ / "example.xml") << xml;

    // The driver's message, and the cause its trace names.
    const RunResult init = Run({"init", "example.xml"});
    EXPECT_EQ(init.exitCode, 0) << init.err;
    EXPECT_THAT(init.out, ::testing::ContainsRegex("\\[ERROR\\] [0-9.]+ IP camera: System is not available"));
    EXPECT_THAT(init.out, HasSubstr("\nIP camera: not available: connection refused\n"));

    const RunResult record = Run({"record", "example.xml", "--seconds", "1", "--out", "rec"});
    close(blocker);
    EXPECT_EQ(record.exitCode, 3) << record.out << record.err;
    EXPECT_THAT(record.out, HasSubstr("IP camera: System is not available"));
    EXPECT_THAT(record.out, HasSubstr("\nIP camera: not available: connection refused\n"));
    EXPECT_THAT(record.out,
                HasSubstr("channels that delivered nothing: 3 \"Picture\": not available (connection refused)\n"));
    const std::string channelSummary = ReadFile(dir_ / "rec" / "3_Picture" / "summary.txt");
    EXPECT_THAT(channelSummary, HasSubstr("\nresult=not available\n"));
    EXPECT_THAT(channelSummary, HasSubstr("\ncause=connection refused\n"));
    const std::string summary = SummaryLine(record.out, 3);
    EXPECT_THAT(summary, HasSubstr("\"Picture\" (picture, rec/3_Picture): 0 frames, 0 bytes, no time stamps, 0 dropped"));
    EXPECT_EQ(ReadCsv(dir_ / "rec" / "3_Picture" / "index.csv").size(), 1u);
}

// A configuration the host library cannot load fails every hardware
// command, and the console says why: the file's fault and where it lies.
TEST_F(VacqTest, ConfigurationThatCannotBeLoadedFailsEveryHardwareCommandWithItsReason) {
    const std::string head = std::string("<?xml version=\"1.0\"?>\n<Configuration driver=\"") + kGuid + "\">\n";
    std::ofstream(dir_ / "cut.xml") << head << "  <System type=\"16\" subtype=\"3\" id=\"1\" name=\"Cam";
    std::ofstream(dir_ / "other.xml") << "<?xml version=\"1.0\"?>\n<Configuration driver=\"0-1-2\"/>\n";
    std::ofstream(dir_ / "rootless.xml") << "<?xml version=\"1.0\"?>\n<Setup/>\n";
    fs::create_directories(dir_ / "folder.xml");
    const struct {
        const char* file;
        const char* reason;  // a regular expression
    } cases[] = {
        {"missing.xml", "cannot load the configuration: cannot open \"missing.xml\": No such file or directory"},
        {"cut.xml", "cannot load the configuration: \"cut.xml\" is not valid XML: .* at offset [0-9]+"},
        {"other.xml", "cannot load the configuration: \"other.xml\" belongs to driver \"0-1-2\", not \"[-0-9A-F]+\""},
        {"rootless.xml", "cannot load the configuration: \"rootless.xml\" has no <Configuration> root"},
        {"folder.xml", "cannot load the configuration: \"folder.xml\" is not a regular file"},
    };
    for (const auto& c : cases) {
        for (const std::string command : {"detect", "sync", "reset", "init"}) {
            const RunResult result = Run({command, c.file});
            EXPECT_EQ(result.exitCode, 1) << command << " " << c.file;
            EXPECT_THAT(result.err, ::testing::ContainsRegex("Hardware failed with 0x80004005: " +
                                                             std::string(c.reason)))
                << command;
            EXPECT_THAT(result.err, ::testing::Not(HasSubstr("trace file"))) << "no trace was asked for";
        }
        const std::string out = std::string("rec_") + c.file;
        const RunResult record = Run({"record", c.file, "--seconds", "0", "--out", out});
        EXPECT_EQ(record.exitCode, 1) << c.file;
        EXPECT_THAT(record.err, ::testing::ContainsRegex("InitHardware failed with 0x80004005: " +
                                                         std::string(c.reason) + " \\(details in the trace file"))
            << c.file;
        EXPECT_THAT(ReadFile(dir_ / out / "vacq-trace.log"), HasSubstr("Fehler 0x80004005 bei InitHardware: Load"));
    }
}

// A configuration that holds a camera's password is its owner's alone at
// every moment the folder shows: when add-ipcamera writes it, and when the
// driver's hardware commands rewrite it, even over a file others could read.
TEST_F(VacqTest, ConfigurationHoldingAPasswordIsNeverReadableByOthers) {
    const mode_t oldMask = ::umask(022);
    ASSERT_EQ(Run({"new", "c.xml"}).exitCode, 0);
    const std::string path = (dir_ / "c.xml").string();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    ASSERT_EQ(info.st_mode & 07777, 0644u) << "a new file without a password";
    const std::vector<std::vector<std::string>> commands = {
        {"add-ipcamera", "c.xml", "rtsp://user:s3cret@127.0.0.1:9/live"},
        {"reset", "c.xml"},
        {"sync", "c.xml"},
        {"init", "c.xml"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        // As an older version left the file.
        if (command[0] != "add-ipcamera") {
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        }
        testing_support::FolderModeWatch watch(dir_.string());
        ASSERT_TRUE(watch.Start());
        const RunResult result = Run(command);
        watch.Stop();
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_FALSE(watch.Observed().empty()) << "the watch saw nothing";
        for (const auto& seen : watch.OpenToOthers()) {
            ADD_FAILURE() << seen.name << " was " << std::oct << seen.mode << " for a moment";
        }
    }
    EXPECT_THAT(ReadFile(dir_ / "c.xml"), HasSubstr("s3cret"));
    ::umask(oldMask);
}

}  // namespace
