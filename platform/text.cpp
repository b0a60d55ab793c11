/*
 * Converts between UTF-16 and UTF-8 and shortens text to a limit without splitting a character.
 * The converters decode one code point at a time, put U+FFFD where the input is malformed and
 * encode the result in the other form. The cutting functions do not convert: they look for a
 * boundary by the surrogate range in UTF-16, or by the 10xxxxxx pattern of continuation bytes in
 * UTF-8. No state is kept between calls.
 */
#include "platform/text.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to U+10FFFF that is no surrogate, which Utf16ToUtf8 ensures. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Only a first guess: a single unit may need up to three bytes, and the string then grows.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The second half is
                // skipped because it is used up here.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                // Only the lone half is replaced; the unit after it is read in its own turn.
                cp = kReplacement;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, as no sequence yields more units than it has bytes.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // These defaults also serve bytes that cannot start a sequence, such as a stray
        // continuation byte: one U+FFFD, one byte forward.
        char32_t cp = kReplacement;
        std::size_t length = 1;
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            length = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4;
        }
        if (length > 1) {
            // A sequence cut off by the end of the text is given up byte by byte: E2 82 at the end
            // yields two U+FFFD.
            if (i + length > text.size()) {
                length = 1;
            } else {
                // Keeps the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for lengths
                // 2, 3 and 4.
                char32_t value = b0 & (0x7F >> length);
                bool ok = true;
                for (std::size_t k = 1; k < length; ++k) {
                    const auto b = static_cast<unsigned char>(text[i + k]);
                    if ((b & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    value = (value << 6) | (b & 0x3F);
                }
                // Only a character's shortest form is UTF-8: an overlong
                // one ("\xC0\xAF" for '/') would smuggle a character past
                // a check of the bytes.
                static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
                // kSmallest is indexed by the sequence length. Surrogates and values above
                // U+10FFFF are refused as well, since UTF-16 has no valid form for them.
                if (ok && value >= kSmallest[length] && value <= 0x10FFFF &&
                    !(value >= 0xD800 && value <= 0xDFFF)) {
                    cp = value;
                } else {
                    // Steps over the lead byte alone, so a good character behind it survives: C3
                    // 41 gives U+FFFD and then 'A'.
                    length = 1;
                }
            }
        }
        i += length;
        if (cp >= 0x10000) {
            // The reverse of the pairing above: U+1F600 leaves 0xF600, whose upper ten bits give
            // D83D and lower ten DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

namespace {

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The length text may be cut to: at most maxUnits, less one when that would
// leave the first half of a surrogate pair at the end.
std::size_t CutLength(std::u16string_view text, std::size_t maxUnits) {
    if (text.size() <= maxUnits) return text.size();
    std::size_t n = maxUnits;
    // For 'a' and a pair cut to 2 units, text[1] is a high half, so only 'a' stays.
    if (n > 0 && IsHighSurrogate(text[n - 1])) --n;
    return n;
}

}  // namespace

void CopyToBuffer(char16_t* buffer, std::size_t capacity, std::u16string_view text) {
    // Without room for the terminator nothing is written; capacity - 1 below would also wrap
    // around at 0.
    if (buffer == nullptr || capacity == 0) return;
    const std::size_t n = CutLength(text, capacity - 1);
    text.copy(buffer, n);
    buffer[n] = u'\0';
}

void CutToUnits(std::u16string& text, std::size_t maxUnits) { text.resize(CutLength(text, maxUnits)); }

void CutToUtf16Units(std::string& text, std::size_t maxUnits) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        // Lead bytes from F0 up start four-byte sequences, which take a surrogate pair. 'a' and
        // U+1F600 cut to 2 units: the count goes from 1 to 3, and the text ends before the F0.
        units += byte >= 0xF0 ? 2 : 1;
        if (units > maxUnits) {
            text.resize(i);
            return;
        }
    }
}

void CutToChars(std::string& text, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts at lead bytes only, and compares before counting, so it stops at the start of
        // character maxChars + 1.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == maxChars) {
            text.resize(i);
            return;
        }
    }
}

void CutToBytes(std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return;
    // text[cut] is the first byte to go. If it continues a sequence, the cut moves back to the
    // lead byte and drops that character whole: 61 C3 A9 cut to 2 bytes keeps only 61.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
}

std::size_t Utf16Length(const char16_t* text) {
    if (text == nullptr) return 0;
    std::size_t n = 0;
    while (text[n] != u'\0') ++n;
    return n;
}

}  // namespace platform
