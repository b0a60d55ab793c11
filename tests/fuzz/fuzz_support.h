#pragma once

// Shared by the fuzz targets: a strict check of UTF-8 and XML 1.0 text, a
// private folder per run, and the network namespace that keeps everything
// a target does off the network.

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_support {

// Ends the run with the message when a check does not hold.
[[noreturn]] void Fail(const std::string& what);

// Moves the process into a network namespace of its own, in which no packet
// can reach another host, before any thread is started. A target that may
// build nodes which talk to devices calls this first; it fails the run
// when it cannot (it needs to run as root).
void IsolateNetwork();

// A new folder, removed when the process ends. Under /dev/shm when it is
// there, so that saving (with its fsync) stays fast.
std::string PrivateFolder(const char* name);

// Decodes the character at text[*i] and moves *i past it; false (and *i
// unchanged) for anything but a character's shortest UTF-8 form.
bool DecodeCharacter(std::string_view text, std::size_t* i, char32_t* cp);

// Whether text is valid UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool IsStrictUtf8(std::string_view text);

// Whether text holds only characters XML 1.0 allows, also behind character
// references ("&#1;" is not allowed).
bool IsXmlText(std::string_view text);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz_support
