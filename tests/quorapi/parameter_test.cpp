// Parameters: type conversions on read, replacement on write; packets'
// data formats and the size the host grants.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quorapi/quorapi.h"
#include "quorapi/testing.h"
#include "tests/quorapi/test_nodes.h"

namespace quorapi_test {
namespace {

VARIANT Text(const std::u16string& text) {
    VARIANT value(VT_BSTR);
    value.bstrVal = text;
    return value;
}
VARIANT Unsigned(std::uint32_t number) {
    VARIANT value(VT_UI4);
    value.ulVal = number;
    return value;
}
VARIANT Signed(std::int32_t number) {
    VARIANT value(VT_I4);
    value.lVal = number;
    return value;
}
VARIANT Real(double number) {
    VARIANT value(VT_R8);
    value.dblVal = number;
    return value;
}
// VARIANT_TRUE is -1, not 1, which is why the table below expects "-1" wherever a true value is
// read as BOOL.
VARIANT Flag(bool flag) {
    VARIANT value(VT_BOOL);
    value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
    return value;
}

// The read value as text, so that one table covers every target type.
std::string Shown(const VARIANT& value) {
    // The integer cases print numbers even for the one-byte type, because to_string promotes it to
    // int. A double is printed with six decimals, so 29.97 becomes "29.970000". Text is narrowed
    // unit by unit, which keeps only characters below 256: U+00E4 becomes the single byte E4.
    switch (value.vt) {
        case VT_UI1: return std::to_string(value.bVal);
        case VT_UI2: return std::to_string(value.uiVal);
        case VT_UI4: return std::to_string(value.ulVal);
        case VT_I4: return std::to_string(value.lVal);
        case VT_BOOL: return std::to_string(value.boolVal);
        case VT_R8: return std::to_string(value.dblVal);
        case VT_BSTR: return std::string(value.bstrVal.begin(), value.bstrVal.end());
        default: return "?";
    }
}

// One row of the conversion table: the value written, the type the reader asks for and the text
// that Shown must give for the result.
struct Conversion {
    const char* what;
    VARIANT stored;
    VARENUM target;
    const char* expected;  // nullptr: refused
};

class ParameterTest : public ::testing::Test {
protected:
    TestPacket node_;
};

TEST_F(ParameterTest, ReadConvertsToThePresetType) {
    // The rows sit at the edges of each type: 255 is the last UI1, 4294967295 the last UI4 and
    // 2147483647 the last I4. Text may have spaces around it or be hexadecimal, but must be a
    // number to its end, so "12abc" is refused. A true BOOL becomes 1 as a number although it is
    // stored as -1, and 29.6 rounds to 30 instead of being cut to 29.
    const Conversion table[] = {
        {"text to UI1", Text(u" 75 "), VT_UI1, "75"},
        {"text to UI1 out of range", Text(u"256"), VT_UI1, nullptr},
        {"text to UI2", Text(u"0x1F"), VT_UI2, "31"},
        {"text to UI4 max", Text(u"4294967295"), VT_UI4, "4294967295"},
        {"text to UI4 negative", Text(u"-1"), VT_UI4, nullptr},
        {"text to I4 negative", Text(u"-5"), VT_I4, "-5"},
        {"text to I4 overflow", Text(u"2147483648"), VT_I4, nullptr},
        {"text to UI4 unparsable", Text(u"12abc"), VT_UI4, nullptr},
        {"empty text to I4", Text(u""), VT_I4, nullptr},
        {"text true to BOOL", Text(u"True"), VT_BOOL, "-1"},
        {"text 0 to BOOL", Text(u"0"), VT_BOOL, "0"},
        {"text yes to BOOL", Text(u"yes"), VT_BOOL, nullptr},
        {"text to R8", Text(u"29.97"), VT_R8, "29.970000"},
        {"text nan to R8", Text(u"nan"), VT_R8, nullptr},
        {"text to BSTR", Text(u"Kamera \u00e4"), VT_BSTR, "Kamera \xe4"},
        {"UI4 to UI1", Unsigned(200), VT_UI1, "200"},
        {"UI4 to UI1 out of range", Unsigned(300), VT_UI1, nullptr},
        {"UI4 to I4 out of range", Unsigned(0x80000000u), VT_I4, nullptr},
        {"I4 negative to UI2", Signed(-1), VT_UI2, nullptr},
        {"I4 to R8", Signed(-7), VT_R8, "-7.000000"},
        {"UI4 to BSTR", Unsigned(554), VT_BSTR, "554"},
        {"UI4 to BOOL", Unsigned(2), VT_BOOL, "-1"},
        {"BOOL true to BOOL", Flag(true), VT_BOOL, "-1"},
        {"BOOL true to UI1", Flag(true), VT_UI1, "1"},
        {"BOOL false to I4", Flag(false), VT_I4, "0"},
        {"R8 to UI4 rounds", Real(29.6), VT_UI4, "30"},
        {"R8 to UI1 out of range", Real(1e10), VT_UI1, nullptr},
        {"R8 to BSTR", Real(0.5), VT_BSTR, "0.5"},
    };
    for (const Conversion& row : table) {
        SCOPED_TRACE(row.what);
        // Each row writes the same name, so it replaces the value of the row before.
        ASSERT_EQ(node_.WriteParameter("p", row.stored), S_OK);
        VARIANT value(row.target);
        // Both members are filled whatever the target type is, so that a refused read can be shown
        // to have touched neither of them.
        value.ulVal = 0xA5A5A5A5u;  // the caller's default
        value.bstrVal = u"default";
        const HRESULT hr = node_.ReadParameter("p", &value);
        // The caller's preset type selects the conversion and must still be there afterwards,
        // whether the read succeeded or not.
        EXPECT_EQ(value.vt, row.target);
        if (row.expected == nullptr) {
            EXPECT_LT(hr, 0);
            EXPECT_EQ(value.ulVal, 0xA5A5A5A5u);
            EXPECT_EQ(value.bstrVal, u"default");
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(Shown(value), row.expected);
        }
    }
}

TEST_F(ParameterTest, BstrIsUtf16BeyondTheBasicPlane) {
    // U+1F4F7 lies above U+FFFF and takes two UTF-16 units, D83D and DCF7. The strings are
    // compared directly, since Shown would cut each unit to one byte.
    ASSERT_EQ(node_.WriteParameter("name", Text(u"\U0001F4F7 K\u00fcche")), S_OK);
    VARIANT value(VT_BSTR);
    ASSERT_EQ(node_.ReadParameter("name", &value), S_OK);
    EXPECT_EQ(value.bstrVal, u"\U0001F4F7 K\u00fcche");
}

TEST_F(ParameterTest, AbsentParameterOrUnknownTypeIsRefusedAndKeepsTheDefault) {
    VARIANT value(VT_UI4);
    value.ulVal = 9;
    EXPECT_LT(node_.ReadParameter("absent", &value), 0);
    EXPECT_EQ(value.ulVal, 9u);
    EXPECT_LT(node_.ReadParameter("absent", nullptr), 0);
    // A VARIANT without a type cannot be stored. The empty list afterwards also shows that reading
    // an absent name did not create an entry.
    VARIANT empty;
    EXPECT_LT(node_.WriteParameter("p", empty), 0);
    EXPECT_TRUE(node_.GetParameters().empty());
}

TEST_F(ParameterTest, WriteReplacesInPlaceAndKeepsTheOrder) {
    ASSERT_EQ(node_.WriteParameter("a", Unsigned(1)), S_OK);
    ASSERT_EQ(node_.WriteParameter("b", Unsigned(2)), S_OK);
    // The new value has another type as well, so the entry's type changes from UI4 to BSTR while
    // "a" keeps its place before "b".
    ASSERT_EQ(node_.WriteParameter("a", Text(u"x")), S_OK);
    ASSERT_EQ(node_.GetParameters().size(), 2u);
    EXPECT_EQ(node_.GetParameters()[0].first, "a");
    EXPECT_EQ(node_.GetParameters()[0].second.vt, VT_BSTR);
    EXPECT_EQ(node_.GetParameters()[1].first, "b");
}

TEST_F(ParameterTest, SampleRateRefusesNegativeAndNotANumber) {
    EXPECT_EQ(node_.SetSampleRate(29.97, 1), S_OK);
    EXPECT_EQ(node_.SetSampleRate(-1.0, 1), E_INVALIDARG);
    // Not-a-number compares false with everything, so a test for "less than zero" alone would let
    // it through.
    EXPECT_EQ(node_.SetSampleRate(std::nan(""), 1), E_INVALIDARG);
    // The two refused calls have left the earlier rate in place.
    EXPECT_DOUBLE_EQ(node_.GetSampleRate(), 29.97);
}

// The destructor lifts the process-wide limit, which would otherwise shrink the grants of later
// tests. The packet's own limit ends with the packet.
class GrantTest : public ::testing::Test {
protected:
    ~GrantTest() override { quorapi::SetDataSizeLimit(0); }
    TestPacket packet_;
    // Just a JPEG start marker and end marker: enough bytes to compare, not a picture that could
    // be decoded.
    const std::uint8_t picture_[4] = {0xFF, 0xD8, 0xFF, 0xD9};
};

TEST_F(GrantTest, WithoutLimitTheRequestIsGrantedAndTheDataCopied) {
    EXPECT_EQ(packet_.GetDataSizeMax(), 0);
    ASSERT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, picture_, 524288, 4), S_OK);
    EXPECT_EQ(packet_.GetDataSizeMax(), 524288);
    const DataFormat& format = packet_.GetDataFormat();
    EXPECT_EQ(format.dataType, DT_PICTURE_DYNAMIC);
    EXPECT_EQ(format.requestedSize, 524288);
    EXPECT_EQ(format.defaultData, std::vector<std::uint8_t>(picture_, picture_ + 4));
    // Equal content at another address: the format owns a copy, so the caller's buffer need not
    // outlive the call.
    EXPECT_NE(format.defaultData.data(), picture_);
}

TEST_F(GrantTest, TheSmallestPositiveLimitWins) {
    // The grant is the minimum of the request and the limits that are set. Here that is
    // min(524288, 300000, 200000) = 200000. With the global limit lifted it is 300000, and a
    // request for 150000 is granted in full.
    packet_.SetDataSizeLimit(300000);
    quorapi::SetDataSizeLimit(200000);
    ASSERT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, picture_, 524288, 4), S_OK);
    EXPECT_EQ(packet_.GetDataSizeMax(), 200000);
    // If zero counted as a limit it would be the smallest, and the next grant would be 0 instead
    // of 300000.
    quorapi::SetDataSizeLimit(0);
    ASSERT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, picture_, 524288, 4), S_OK);
    EXPECT_EQ(packet_.GetDataSizeMax(), 300000);
    ASSERT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, picture_, 150000, 4), S_OK);
    EXPECT_EQ(packet_.GetDataSizeMax(), 150000);  // below every limit: unchanged
}

TEST_F(GrantTest, MotionFormatCopiesEveryBlock) {
    quorapi::SetDataSizeLimit(1000);
    const std::uint8_t block[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t extra[2] = {7, 8};
    ASSERT_EQ(packet_.SetDataFormatMotion(block, 4000, 8, 1280, 720, 0, 27, 2, extra, 25), S_OK);
    // Changes the caller's buffer after the call. The format must still show 7, which it can only
    // do from its own copy.
    extra[0] = 0;
    const DataFormat& format = packet_.GetDataFormat();
    EXPECT_EQ(format.dataType, DT_MOTION_VIDEO);
    // The request for 4000 bytes is cut to the global limit, and the packet reports the same
    // number as its format.
    EXPECT_EQ(format.grantedSize, 1000);
    EXPECT_EQ(packet_.GetDataSizeMax(), 1000);
    EXPECT_EQ(format.formatBlock.size(), 8u);
    EXPECT_EQ(format.extraData, (std::vector<std::uint8_t>{7, 8}));
    EXPECT_EQ(format.width, 1280);
    EXPECT_EQ(format.framesPerGop, 25);
}

TEST_F(GrantTest, InvalidSizesAreRefused) {
    EXPECT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, picture_, -1, 4), E_INVALIDARG);
    // A null pointer is refused only together with a size above 0. The last call of this test
    // passes null with size 0 and succeeds.
    EXPECT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, nullptr, 100, 4), E_INVALIDARG);
    EXPECT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, picture_, 100, -4), E_INVALIDARG);
    // The format block is null although its length is given as 8. In the next call the block is
    // empty, but 3 extra bytes are announced without a pointer.
    EXPECT_EQ(packet_.SetDataFormatMotion(nullptr, 100, 8, 1, 1, 0, 0, 0, nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(packet_.SetDataFormatMotion(nullptr, 100, 0, 1, 1, 0, 0, 3, nullptr, 1), E_INVALIDARG);
    // No refused call has set a grant, so the packet still reports the 0 it started with.
    EXPECT_EQ(packet_.GetDataSizeMax(), 0);
    EXPECT_EQ(packet_.SetDataFormatDynamic(DT_PICTURE_DYNAMIC, nullptr, 100, 0), S_OK);
}

}  // namespace
}  // namespace quorapi_test
