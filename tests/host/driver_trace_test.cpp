// What vacq reads from the driver's trace: lines as the driver writes them
// (taken from recordings), the facts per channel they add up to, the causes
// in a few words, and the frame rate a recording is judged at.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/driver_trace.h"
#include "host/run_folder.h"

namespace {

using vacq::ChannelFacts;
using vacq::ChannelInfo;
using vacq::DriverTrace;
using vacq::TraceFact;
using Kind = vacq::TraceFact::Kind;

// Checks how driver trace lines are taken apart, what they add up to for a channel, and which
// frame rate a recording reports. The first two tests hand single lines or errors to the parsing
// functions and compare against tables. The DriverTraceTest fixture feeds a sequence of lines
// through OnTrace and OnMessage, then asks FactsFor about one channel between a start and an end
// time, so the lines have to go in first. The last test builds recordings in memory and needs no
// trace. Times are in ticks of 100 ns, which tests multiply up from whole seconds.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The last five rows expect Kind::None with an empty name. A statistics line that stops before the
// dropped total is refused, and so is one with words after it, so a received line has to match
// right to its end.
TEST(TraceLineTest, EveryLineVacqReadsIsTakenApartAndOthersAreLeftAlone) {
    struct Case {
        const char* line;
        Kind kind;
        const char* name;
        // The expected numbers in the order of the line, without those that are not kept: the
        // 524288 byte limit is missing from {0, 63, 0}, and the ppm and ms figures are missing
        // from {301, 300, 4}.
        std::vector<std::int64_t> values;
        // The defaults here are what a fact holds when its line carries no such item; -1 stands
        // for a line from which no packet id is kept.
        std::int32_t packetId = -1;
        double rateHz = 0;
        // Free words kept from the line: the reason of a re-anchoring, the bracketed reason of a
        // loss, or the short cause of a failed opening.
        const char* text = "";
    };
    // A name stands either in quotes or before a colon, and may itself hold spaces, brackets and
    // hyphens, as 'Video channel (Desk Camera-2)' does, so none of these can be taken as its end.
    const Case cases[] = {
        {"'Gop4s video' received 301 - transmitted 238 - dropped total 63", Kind::Received, "Gop4s video",
         {301, 238, 63}},
        {"'Gop4s video' dropped: too big (> 524288 Byte) 0 - during start 63 - after stop 0", Kind::Dropped,
         "Gop4s video", {0, 63, 0}},
        {"'Gop4s video' packet flags: key frame 3 - null 15 - corrupt 286 - other 283 - skipped 0",
         Kind::PacketFlags, "Gop4s video", {3, 15, 286, 283, 0}},
        {"'Lossy video' damaged pictures 14 - repeated pictures dropped 2", Kind::Damage, "Lossy video", {14, 2}},
        {"'Gop4s video' time stamps: capture time, source stream clock, rate error -0.0 ppm, transport delay "
         "smallest 0.000 ms median 0.000 ms, frames 301, re-anchors 300, stamped on arrival 4, not settled",
         Kind::StampSummary, "Gop4s video", {301, 300, 4}},
        {"'Video channel (Desk Camera-2)' time stamps: capture time - pictures without one, stamped when handed "
         "on: 7",
         Kind::LocalStampSummary, "Video channel (Desk Camera-2)", {7}},
        {"'Flaky video' stamps re-anchored at frame 139: stream time went back by 7320.000 ms after the stream "
         "was opened again",
         Kind::Reanchor, "Flaky video", {139}, -1, 0,
         "stream time went back by 7320.000 ms after the stream was opened again"},
        {"Flaky stream: 22 video packets received before the start of the acquisition were skipped",
         Kind::SkippedBeforeStart, "Flaky stream", {22}},
        {"Flaky stream: No video packet for 3000 ms although the stream is open; opening it again", Kind::Stall,
         "Flaky stream", {3000}},
        {"Flaky stream: Video stream lost (Immediate exit requested); opening it again", Kind::Lost, "Flaky stream",
         {}, -1, 0, "Immediate exit requested"},
        {"Flaky stream: Video stream open again after 1 attempt(s)", Kind::Back, "Flaky stream", {}},
        {"Late stream: Video stream opened during the acquisition after 3 attempt(s)", Kind::OpenedLate,
         "Late stream", {}},
        {"Slow stream: Video stream: frame rate determined by reading 21 frames: 0.998000 Hz - failed calls to "
         "av_read_frame(): 0 - frame duration too long 0 - frame duration too short 0 - fps1: 1.0; fps2: 1.0",
         Kind::MeasuredRate, "Slow stream", {}, -1, 0.998},
        {"Fast video: PacketId(9) - Video stream opened: width   320, height   240, encoding h264, frame rate "
         "60.000000 Hz",
         Kind::StreamOpened, "Fast video", {}, 9, 60.0},
        {"Secure stream: Error 0xCECFCB08 (-825242872) in avformat_open_input(rtsp://127.0.0.1:42101/secure): "
         "Server returned 401 Unauthorized (authorization failed)",
         Kind::OpenFailure, "Secure stream", {}, -1, 0, "authentication refused"},
        {"Mute stream: No video arrived while the stream was opened: its picture size is unknown",
         Kind::OpenFailure, "Mute stream", {}, -1, 0, "no video in the stream"},
        {"Odd stream: The stream has no video track with a known codec", Kind::OpenFailure, "Odd stream", {}, -1, 0,
         "no video track with a known codec"},
        {"Box stream 1: Error 0xBEBBB1B7 (-1094995529) in avformat_find_stream_info(): Invalid data found when "
         "processing input",
         Kind::OpenFailure, "Box stream 1", {}, -1, 0, "not a stream FFmpeg can read (invalid data)"},
        {"'Video channel (Big Camera-1)' PacketId(2): the stream has ended: the device was removed",
         Kind::StreamEnded, "Video channel (Big Camera-1)", {}, 2, 0, "the device was removed"},
        // Lines that say nothing vacq keeps, and lines cut short.
        {"'Slow video' max data size of received images: 3682 (estimated max before measures start: 150000)",
         Kind::None, "", {}},
        {"PacketId(3): timestamp index @ current 123 @ 456 size 789 structure 'iddd'", Kind::None, "", {}},
        {"'Gop4s video' received 301 - transmitted 238", Kind::None, "", {}},
        {"'Gop4s video' received 301 - transmitted 238 - dropped total 63 and more", Kind::None, "", {}},
        {"Fehler 0x80004005 bei InitHardware: Load", Kind::None, "", {}},
    };
    for (const Case& c : cases) {
        // Adds the line to the failure messages below, which would otherwise not tell which row
        // went wrong.
        SCOPED_TRACE(c.line);
        const TraceFact fact = vacq::ParseTraceLine(c.line);
        EXPECT_EQ(fact.kind, c.kind);
        EXPECT_EQ(fact.name, c.name);
        // Compares just the values a row lists. The Kind::Back row lists none, so the attempt
        // count in its line is not checked. The longest list has five, for the packet flags, so
        // fact.values needs room for that many.
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(fact.values[i], c.values[i]) << "value " << i;
        EXPECT_EQ(fact.packetId, c.packetId);
        EXPECT_NEAR(fact.rateHz, c.rateHz, 1e-9);
        EXPECT_EQ(fact.text, c.text);
    }
}

// Different errors may share a cause: "No route to host" and "Network is unreachable" both become
// "no route". An error without a short form, such as the 5XX reply, comes back unchanged.
// "Immediate exit requested" means a time-out here, while the same words in a line about a lost
// stream are kept as they are.
TEST(TraceLineTest, CauseOfAFailedOpeningIsAFewWordsAndNeverTheUrl) {
    struct Case {
        const char* url;
        const char* error;
        const char* cause;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:554/secure", "Server returned 401 Unauthorized (authorization failed)",
         "authentication refused"},
        {"rtsp://127.0.0.1:554/x", "Server returned 403 Forbidden (access denied)",
         "access refused by the server (403 Forbidden)"},
        {"rtsp://127.0.0.1:554/nosuch", "Server returned 404 Not Found",
         "no such stream on the server (404 Not Found)"},
        {"tcp://127.0.0.1:25032", "Connection refused", "connection refused"},
        {"rtsp://127.0.0.1:554/live", "No route to host", "no route"},
        {"rtsp://127.0.0.1:554/live", "Network is unreachable", "no route"},
        {"rtsp://127.0.0.1:554/live", "Connection timed out", "no answer (timed out)"},
        {"udp://127.0.0.1:25031", "Input/output error", "nothing received"},
        {"tcp://127.0.0.1:5000", "Immediate exit requested", "no answer (timed out)"},
        {"rtsp://127.0.0.1:554/live", "Server returned 5XX Server Error reply", "Server returned 5XX Server Error reply"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vacq::CauseOfOpenFailure(c.url, c.error), c.cause) << c.error;
    }
    // A password in the access name stays out of the cause.
    const TraceFact fact = vacq::ParseTraceLine(
        "Gate stream: Error 0xFFFFFF91 (-111) in avformat_open_input(rtsp://127.0.0.1:554/live?pass=s3cret): "
        "Connection refused");
    // Compares the whole text, so any piece of the address left in the cause fails the test, not
    // just the password.
    EXPECT_EQ(fact.text, "connection refused");
}

// GoogleTest builds a new fixture object for each test, so trace_ starts empty and no facts carry
// over from one test to the next.
class DriverTraceTest : public ::testing::Test {
protected:
    // All three names matter, because lines differ in the one they carry: statistics use the
    // channel name ("Front video"), losses and failed openings the connector name ("Front
    // stream"), and the message about availability the system name ("Gate").
    static ChannelInfo Channel(std::int32_t id, const std::string& name, const std::string& connector,
                               const std::string& system) {
        ChannelInfo channel;
        channel.packetId = id;
        channel.name = name;
        channel.connectorName = connector;
        channel.systemName = system;
        return channel;
    }
    void Line(const std::string& text, std::int64_t seconds) { trace_.OnTrace(false, "Video", text, At(seconds)); }
    static std::int64_t At(std::int64_t seconds) { return seconds * kTicksPerSecond; }

    DriverTrace trace_;
};

// Front loses its stream twice and Gate never opens. Their lines are mixed on purpose, and each
// channel may show only its own. The acquisition runs from 10 s to 40 s, yet facts from lines
// outside it still count: the rate at 1 s, Gate's cause at 1 s and the statistics at 41 s.
TEST_F(DriverTraceTest, CountsOutagesAndCausesGoToTheirOwnChannel) {
    const std::vector<ChannelInfo> all = {Channel(3, "Front video", "Front stream", "Front"),
                                          Channel(6, "Gate video", "Gate stream", "Gate")};
    Line("Front video: PacketId(3) - Video stream opened: width   320, height   240, encoding h264, frame rate "
         "25.000000 Hz",
         1);
    Line("Gate stream: Error 0xFFFFFF91 (-111) in avformat_open_input(tcp://127.0.0.1:9): Connection refused", 1);
    trace_.OnMessage("Gate: System is not available");
    Line("Front stream: 30 video packets received before the start of the acquisition were skipped", 10);
    // A stall of 3 s declared at 23 s: the camera went quiet at 20 s.
    Line("Front stream: No video packet for 3000 ms although the stream is open; opening it again", 23);
    // Comes at the same time as the stall line and belongs to the same outage. It must neither
    // open a second one nor move the start from 20 s to 23 s.
    Line("Front stream: Video stream lost (Immediate exit requested); opening it again", 23);
    Line("Front stream: Video stream open again after 2 attempt(s)", 26);
    Line("'Front video' stamps re-anchored at frame 139: stream time went back by 7320.000 ms", 26);
    // Lost by an error of the link, not back by the stop at 40 s.
    Line("Front stream: Video stream lost (End of file); opening it again", 35);
    Line("'Front video' received 700 - transmitted 690 - dropped total 10", 41);
    Line("'Front video' dropped: too big (> 150000 Byte) 1 - during start 7 - after stop 2", 41);
    Line("'Front video' packet flags: key frame 0 - null 0 - corrupt 0 - other 0 - skipped 0", 41);
    Line("'Front video' damaged pictures 5 - repeated pictures dropped 3", 41);
    // Names no channel and comes from another source than the Line helper uses. It is kept for
    // TakeConfigurationFault and must not show up in the facts of either channel.
    trace_.OnTrace(true, "QuorApi", "Load: \"c.xml\" is not valid XML: Error parsing at offset 5", At(1));

    // The full channel list goes in beside the channel asked about, so that names shared between
    // channels can be noticed.
    const ChannelFacts front = trace_.FactsFor(all[0], all, At(10), At(40));
    EXPECT_TRUE(front.statistics);
    EXPECT_FALSE(front.unattributed);
    EXPECT_EQ(front.received, 700);
    EXPECT_EQ(front.transmitted, 690);
    EXPECT_EQ(front.droppedTotal, 10);
    EXPECT_EQ(front.droppedTooBig, 1);
    EXPECT_EQ(front.droppedDuringStart, 7);
    EXPECT_EQ(front.droppedAfterStop, 2);
    EXPECT_EQ(front.damaged, 5);
    EXPECT_EQ(front.repeatsDropped, 3);
    EXPECT_EQ(front.skippedBeforeStart, 30);
    EXPECT_DOUBLE_EQ(front.streamRateHz, 25.0);
    ASSERT_EQ(front.outages.size(), 2u);
    // The line came at 23 s and reports 3000 ms without a packet: 23 - 3 = 20 s.
    EXPECT_EQ(front.outages[0].start, At(20));
    EXPECT_EQ(front.outages[0].end, At(26));
    EXPECT_TRUE(front.outages[0].back);
    EXPECT_EQ(front.outages[1].start, At(35));
    // No line reports the stream back after 35 s, so the outage is closed at the end of the
    // acquisition, 40 s, and back stays false.
    EXPECT_EQ(front.outages[1].end, At(40));
    EXPECT_FALSE(front.outages[1].back);
    // 6 s from 20 to 26 plus 5 s from 35 to 40 make 11 s.
    EXPECT_EQ(front.OutageTicks(), At(11));
    ASSERT_EQ(front.reanchors.size(), 1u);
    EXPECT_EQ(front.reanchors[0].frame, 139u);
    EXPECT_EQ(front.reanchors[0].time, At(26));
    // The reasons of the two losses do not count as a cause; that is kept for a stream that could
    // not be opened, as Gate's below.
    EXPECT_TRUE(front.cause.empty());
    EXPECT_FALSE(front.reportedNotAvailable);

    const ChannelFacts gate = trace_.FactsFor(all[1], all, At(10), At(40));
    EXPECT_FALSE(gate.statistics);
    EXPECT_EQ(gate.cause, "connection refused");
    EXPECT_TRUE(gate.reportedNotAvailable);
    // A stream that failed to open gets no outage; its trouble is told by the cause and by
    // reportedNotAvailable.
    EXPECT_TRUE(gate.outages.empty());

    // The leading "Load: " is replaced by words for the user, and the rest is passed on unchanged.
    EXPECT_EQ(trace_.TakeConfigurationFault(),
              "cannot load the configuration: \"c.xml\" is not valid XML: Error parsing at offset 5");
    // Taking the fault also clears it, so a second call returns an empty string.
    EXPECT_EQ(trace_.TakeConfigurationFault(), "");
}

// The acquisition runs from 5 s to 20 s. The outage from 2 s to 4 s lies wholly before it and is
// left out. The late opening has no loss line before it, so its outage begins at the start of the
// acquisition and lasts from 5 s to 8 s.
TEST_F(DriverTraceTest, OutagesCountOnlyWithinTheAcquisition) {
    const std::vector<ChannelInfo> all = {Channel(3, "Late video", "Late stream", "Late")};
    // Lost and back while the stream was drained before the start: no outage.
    Line("Late stream: Video stream lost (End of file); opening it again", 2);
    Line("Late stream: Video stream open again after 1 attempt(s)", 4);
    // Away at the start at 5 s, opened at 8 s.
    Line("Late stream: Video stream opened during the acquisition after 3 attempt(s)", 8);
    const ChannelFacts facts = trace_.FactsFor(all[0], all, At(5), At(20));
    ASSERT_EQ(facts.outages.size(), 1u);
    EXPECT_EQ(facts.outages[0].start, At(5));
    EXPECT_EQ(facts.outages[0].end, At(8));
}

// Both channels have the same channel and connector names, so a line that carries only a name
// could belong to either. Its facts are then given to neither, and unattributed is set on both,
// rather than counting them twice or guessing.
TEST_F(DriverTraceTest, LinesOfASharedNameCountForNone) {
    // The system names A and B differ, but that does not help here, since none of the lines below
    // carries them.
    const std::vector<ChannelInfo> all = {Channel(3, "Camera", "Stream", "A"), Channel(6, "Camera", "Stream", "B")};
    Line("'Camera' received 10 - transmitted 10 - dropped total 0", 1);
    Line("Stream: Video stream lost (End of file); opening it again", 2);
    // The packet id tells them apart where the line names it.
    Line("Camera: PacketId(6) - Video stream opened: width 320, height 240, encoding h264, frame rate 5.000000 Hz", 1);
    for (const ChannelInfo& channel : all) {
        const ChannelFacts facts = trace_.FactsFor(channel, all, At(0), At(10));
        EXPECT_TRUE(facts.unattributed) << channel.packetId;
        EXPECT_FALSE(facts.statistics) << channel.packetId;
        EXPECT_TRUE(facts.outages.empty()) << channel.packetId;
        // Only the line with PacketId(6) states a rate, so channel 6 gets 5 Hz and channel 3 stays
        // at 0 although the names match.
        EXPECT_DOUBLE_EQ(facts.streamRateHz, channel.packetId == 6 ? 5.0 : 0.0);
    }
}

// ---------------------------------------------------------------------------
// The rate a recording is judged at.

vacq::RunChannel Recorded(bool motion, double stampHz, int rows, int framesPerRow,
                          std::map<std::string, std::string> summary) {
    vacq::RunChannel channel;
    channel.motion = motion;
    channel.summary = std::move(summary);
    for (int i = 0; i < rows; ++i) {
        vacq::RunEntry entry;
        // Each row is stamped with the time of its first picture. With 50 pictures a row at 25 Hz,
        // row 1 gets 50 * 10,000,000 / 25 = 20,000,000 ticks, which is 2 s. Fractions are cut off:
        // at 60 Hz row 1 gets 166,666.
        entry.timeStamp = static_cast<std::int64_t>(i * framesPerRow * kTicksPerSecond / stampHz);
        entry.frameCount = framesPerRow;
        channel.entries.push_back(entry);
    }
    return channel;
}

// The stream's rate comes first if it fits the stamps, then the measured one. The configured
// sample_rate is used where it is the only rate known; where a stream_rate is present but does not
// fit, the stamps decide.
TEST(RunRateTest, EachCameraIsJudgedAtItsOwnRate) {
    struct Case {
        const char* what;
        bool motion;
        double stampHz;
        int rows;
        int framesPerRow;
        std::map<std::string, std::string> summary;
        double hz;
        // Tells where the rate came from; empty when no rate is known, together with 0 Hz.
        const char* source;
    };
    // The amount of material matters as well. Three single pictures are too few to test the
    // stream's rate, so it is taken as it is, while three rows of 50 pictures are enough to reject
    // 0.163399 Hz. Two pictures without a summary give no rate at all.
    const Case cases[] = {
        {"1 fps camera, configured 25", false, 1.0, 10, 1, {{"sample_rate", "25"}, {"stream_rate", "1"}}, 1.0,
         "the stream's"},
        {"60 fps camera, configured 25", false, 60.0, 600, 1, {{"sample_rate", "25"}, {"stream_rate", "60"}}, 60.0,
         "the stream's"},
        {"the stream's before the measured", false, 25.0, 100, 1, {{"measured_rate", "24.9"}, {"stream_rate", "25"}},
         25.0, "the stream's"},
        {"measured where the stream's does not fit", false, 25.0, 100, 1,
         {{"measured_rate", "24.9"}, {"stream_rate", "90000"}}, 24.9, "measured by the driver"},
        {"a stream rate that does not fit the stamps", true, 25.0, 3, 50,
         {{"sample_rate", "25"}, {"stream_rate", "0.163399"}}, 25.0, "the stamps'"},
        {"local camera: its configured rate", false, 15.0, 50, 1, {{"sample_rate", "15"}}, 15.0, "the channel's"},
        {"too few pictures to judge: the stream's", false, 5.0, 3, 1, {{"stream_rate", "5"}}, 5.0, "the stream's"},
        {"nothing known", false, 5.0, 2, 1, {}, 0.0, ""},
    };
    for (const Case& c : cases) {
        const vacq::RunRate rate = Recorded(c.motion, c.stampHz, c.rows, c.framesPerRow, c.summary).Rate();
        EXPECT_NEAR(rate.hz, c.hz, 1e-6) << c.what;
        EXPECT_EQ(rate.source, c.source) << c.what;
    }
}

}  // namespace
