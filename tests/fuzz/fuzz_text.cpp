// Texts from the host: the library text of InitDriver (the host library's
// settings) and the conversions between the host's UTF-16 and UTF-8.
// Checks: conversions give valid text, keep valid text unchanged and never
// make a character the input did not have (a NUL in particular); cuts stay
// prefixes within their bounds; InitDriver either accepts the settings or
// refuses them without writing to its message buffer.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/text.h"
#include "quorapi/testing.h"
#include "tests/fuzz/fuzz_support.h"
#include "video_acquisition/driver.h"

namespace {

using fuzz_support::Fail;

std::string g_folder;

// The UTF-16 text with every unpaired surrogate replaced by U+FFFD.
std::u16string WithoutLoneSurrogates(std::u16string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out += unit;
            out += text[++i];
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += u'\uFFFD';
        } else {
            out += unit;
        }
    }
    return out;
}

// UTF-8 to UTF-16 as the standard has it: each byte that does not start a
// character's shortest form becomes one U+FFFD.
std::u16string ReferenceUtf16(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!fuzz_support::DecodeCharacter(text, &i, &cp)) {
            out += u'\uFFFD';
            ++i;
        } else if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::size_t Count(std::u16string_view text, char16_t unit) {
    std::size_t n = 0;
    for (char16_t c : text) n += c == unit;
    return n;
}

void CheckConversions(const std::uint8_t* data, std::size_t size) {
    // The bytes as UTF-8.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = platform::Utf8ToUtf16(bytes);
    if (WithoutLoneSurrogates(wide) != wide) Fail("Utf8ToUtf16 made an unpaired surrogate");
    std::size_t nulBytes = 0;
    for (char c : bytes) nulBytes += c == '\0';
    if (Count(wide, u'\0') != nulBytes) Fail("Utf8ToUtf16 made a NUL the input did not have");
    // An overlong form ("\xC0\xAF" for '/') is no character: it must not
    // slip through as the character it imitates.
    if (wide != ReferenceUtf16(bytes)) Fail("Utf8ToUtf16 decoded what is not UTF-8");
    const std::string back = platform::Utf16ToUtf8(wide);
    if (!fuzz_support::IsStrictUtf8(back)) Fail("Utf16ToUtf8 made invalid UTF-8");
    if (fuzz_support::IsStrictUtf8(bytes) && back != bytes) Fail("valid UTF-8 changed on its way");

    // The bytes as UTF-16 units.
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    const std::string narrow = platform::Utf16ToUtf8(units);
    if (!fuzz_support::IsStrictUtf8(narrow)) Fail("Utf16ToUtf8 made invalid UTF-8");
    if (platform::Utf8ToUtf16(narrow) != WithoutLoneSurrogates(units)) Fail("UTF-16 did not come back");

    // Cutting to a number of characters.
    const std::size_t maxChars = size > 0 ? data[0] % 64 : 0;
    std::string cut(bytes);
    platform::CutToChars(cut, maxChars);
    if (bytes.substr(0, cut.size()) != cut) Fail("CutToChars did not keep a prefix");
    std::size_t chars = 0;
    for (char c : cut) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars > maxChars) Fail("CutToChars kept too many characters");
    if (cut.size() < bytes.size() && (static_cast<unsigned char>(bytes[cut.size()]) & 0xC0) == 0x80) {
        Fail("CutToChars cut inside a character");
    }

    // Copying into a host buffer exactly as large as its capacity.
    const std::size_t capacity = 1 + (size > 1 ? data[1] % 64 : 0);
    const auto buffer = std::make_unique<char16_t[]>(capacity);
    platform::CopyToBuffer(buffer.get(), capacity, units);
    const std::size_t length = platform::Utf16Length(buffer.get());
    if (length >= capacity || std::u16string_view(buffer.get(), length) != std::u16string_view(units).substr(0, length)) {
        Fail("CopyToBuffer overran or changed the text");
    }
}

void CheckLibraryText(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    // A trace file goes into the private folder only, and nothing is traced
    // onto the fuzzer's own output.
    const std::string narrow = platform::Utf16ToUtf8(text);
    if (narrow.find('/') != std::string::npos || narrow.find("stderr") != std::string::npos) return;

    char16_t buffer[VACQ_MESSAGE_BUFFER_CHARS];
    std::fill(std::begin(buffer), std::end(buffer), u'x');
    const std::int32_t limitBefore = quorapi::GetDataSizeLimit();
    const std::int32_t result = InitDriver(1, text.c_str(), buffer);
    if (result != 0) {
        if (result != VACQ_E_FAIL) Fail("InitDriver failed with another code than E_FAIL");
        for (char16_t c : buffer) {
            if (c != u'x') Fail("a refused library text wrote to the message buffer");
        }
        if (quorapi::GetDataSizeLimit() != limitBefore) Fail("a refused library text changed a setting");
        return;
    }
    if (ExitDriver(buffer) != 0) Fail("ExitDriver failed");
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(g_folder, ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_folder = fuzz_support::PrivateFolder("text");
    if (::chdir(g_folder.c_str()) != 0) Fail("cannot enter " + g_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    CheckConversions(data, size);
    CheckLibraryText(data, size);
    return 0;
}
