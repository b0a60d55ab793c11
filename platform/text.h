#pragma once

// Text conversion between the host's UTF-16 and the UTF-8 used inside the
// driver and the host library. Invalid sequences become U+FFFD; conversion
// never fails.

#include <string>
#include <string_view>

namespace platform {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Copies text into a zero-terminated UTF-16 buffer of capacity units,
// cutting it when it does not fit (never between the halves of a surrogate
// pair). Does nothing for a null buffer.
void CopyToBuffer(char16_t* buffer, std::size_t capacity, std::u16string_view text);

// Cuts UTF-16 text to at most maxUnits units, never between the halves of a
// surrogate pair (for the host's buffers, which count UTF-16 units).
void CutToUnits(std::u16string& text, std::size_t maxUnits);
// Cuts UTF-8 text so that its UTF-16 form has at most maxUnits units (a
// character beyond U+FFFF takes two), never inside a sequence.
void CutToUtf16Units(std::string& text, std::size_t maxUnits);

// Cuts UTF-8 text to at most maxChars characters, never inside a sequence
// (for buffers counted in characters).
void CutToChars(std::string& text, std::size_t maxChars);
// Cuts UTF-8 text to at most maxBytes bytes, never inside a sequence (for
// buffers counted in bytes).
void CutToBytes(std::string& text, std::size_t maxBytes);

// Length of a zero-terminated UTF-16 text; 0 for null.
std::size_t Utf16Length(const char16_t* text);

}  // namespace platform
