/*
 * Checks the status text that CParallelMessageCallback composes from one set of names and hands to
 * the host. Each test adds or removes names through the static entry points, then compares either
 * the texts RecordingHost received or the text ParallelMessages composes on request. The names and
 * the format id outlive a single test, so the fixture resets both before and after each one. The
 * last test also sends long texts through the driver's message, status and line helpers.
 */
#include "driver/parallel_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "platform/text.h"
#include "tests/support/recording_host.h"
#include "video_acquisition/driver.h"

namespace {

using testing_support::RecordingHost;

class ParallelMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recording is cleared last, so a report made by the two resets would not count among
        // a test's expected calls.
        CParallelMessageCallback::ClearEntries();
        CParallelMessageCallback::SetFormatId(114);
        host_.Clear();
    }
    void TearDown() override {
        CParallelMessageCallback::ClearEntries();
        CParallelMessageCallback::SetFormatId(114);
    }

    std::vector<std::optional<std::string>> Reported() {
        std::vector<std::optional<std::string>> texts;
        // A null text from the driver stays an empty optional here, distinct from an empty string.
        for (const auto& call : host_.StatusCalls()) texts.push_back(call.text);
        return texts;
    }

    RecordingHost host_;
};

TEST_F(ParallelMessagesTest, EveryChangeOfTheSetIsReportedInOrder) {
    CParallelMessageCallback::AddEntry("Camera 1");
    CParallelMessageCallback::AddEntry("Camera 2");
    CParallelMessageCallback::RemoveEntry("Camera 1");
    CParallelMessageCallback::RemoveEntry("Camera 2");
    const std::vector<std::optional<std::string>> expected = {
        "Initializing 'Camera 1'",
        "Initializing 'Camera 1', 'Camera 2'",
        "Initializing 'Camera 2'",
        "Initializing ''",  // the last name gone: empty quotes
    };
    EXPECT_EQ(Reported(), expected);
}

TEST_F(ParallelMessagesTest, RepeatedAndUnknownNamesReportTheUnchangedText) {
    CParallelMessageCallback::AddEntry("A");
    CParallelMessageCallback::AddEntry("A");
    CParallelMessageCallback::RemoveEntry("not held");
    const std::vector<std::optional<std::string>> expected = {
        "Initializing 'A'", "Initializing 'A'", "Initializing 'A'"};
    EXPECT_EQ(Reported(), expected);
    // One removal empties the set although A was added twice, so the second add stored no second
    // copy.
    CParallelMessageCallback::RemoveEntry("A");
    EXPECT_EQ(ParallelMessages.GetStatusText(), "Initializing ''");
}

TEST_F(ParallelMessagesTest, FormatZeroPassesNullTextsWhateverIsHeld) {
    CParallelMessageCallback::SetFormatId(0);
    EXPECT_TRUE(host_.StatusCalls().empty()) << "selecting a format does not report";
    CParallelMessageCallback::AddEntry("Camera");
    CParallelMessageCallback::ReportStatus();
    const auto calls = host_.StatusCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].text.has_value());
    EXPECT_FALSE(calls[1].text.has_value());
    // The composed text without a format quotes the names.
    EXPECT_EQ(ParallelMessages.GetStatusText(), "'Camera'");
}

TEST_F(ParallelMessagesTest, NamesAreShownAsTheyAreAndNullNamesAreIgnored) {
    CParallelMessageCallback::AddEntry(nullptr);
    CParallelMessageCallback::RemoveEntry(nullptr);
    EXPECT_TRUE(host_.StatusCalls().empty());
    // The percent sign and the apostrophe must come through literally: a name used as a format
    // string would have its %s taken as a directive.
    CParallelMessageCallback::AddEntry("it's 100%s");
    EXPECT_EQ(ParallelMessages.GetStatusText(), "Initializing 'it's 100%s'");
}

TEST_F(ParallelMessagesTest, LongNameListsAreCutToTheHostBuffer) {
    // Forty names of 27 or 28 characters, quoted and joined, would need 1281 characters with the
    // prefix, about five times what fits.
    for (int i = 0; i < 40; ++i) {
        CParallelMessageCallback::AddEntry(("A rather long camera name " + std::to_string(i)).c_str());
    }
    const std::string text = ParallelMessages.GetStatusText();
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(text.rfind("Initializing 'A rather long camera name 0', ", 0), 0u);
}

// The host's buffers count UTF-16 units: a character beyond U+FFFF takes two,
// and no text for the host, whichever way it goes, is longer than 255 units
// or ends inside a surrogate pair.
TEST_F(ParallelMessagesTest, HostTextsAreCutTo255Utf16UnitsNotCharacters) {
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x93\xB7";  // U+1F4F7, two units each
    const auto units = [](const std::string& text) { return platform::Utf8ToUtf16(text).size(); };

    CParallelMessageCallback::AddEntry(wide.c_str());
    // After the 14 units of the prefix 241 remain: 120 pairs fill 240, and the last unit stays
    // unused because half a pair may not be sent. That makes 254 units.
    const std::string status = ParallelMessages.GetStatusText();
    EXPECT_EQ(units(status), 14u + 120 * 2) << "the 14 units of \"Initializing '\", then 120 pairs";
    EXPECT_EQ(status.rfind("Initializing '\xF0\x9F\x93\xB7", 0), 0u);

    host_.Clear();
    driver::CallHostMessage(5, MS_WARNING, "x" + wide);
    driver::CallStatusText("x" + wide);
    ASSERT_EQ(host_.Messages().size(), 1u);
    // The single x makes the count come out even with the limit: 1 + 127 * 2 is exactly 255 units.
    // Each wide character is four bytes in UTF-8, hence 127 * 4 for substr.
    EXPECT_EQ(host_.Messages()[0].text, "x" + wide.substr(0, 127 * 4));
    ASSERT_EQ(host_.StatusCalls().size(), 1u);
    EXPECT_EQ(host_.StatusCalls()[0].text, "x" + wide.substr(0, 127 * 4));
    // With no prefix, 127 pairs give 254 units; a 128th would make 256.
    EXPECT_EQ(units(driver::FormatLine("%s", wide.c_str())), 254u);
}

}  // namespace
