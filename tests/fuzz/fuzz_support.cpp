/*
 * Gives the fuzz targets their text checks, their scratch folders and files, and one way to end a
 * run. The text checks all rest on NextCharacter, which moves the caller's index past one
 * character or refuses it, so each loop advances only through it. Folders are remembered in one
 * list that an exit handler empties from disk. A check or setup step that does not hold ends in
 * Fail, which does not return.
 */
#include "tests/fuzz/fuzz_support.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace fuzz_support {
namespace {

std::vector<std::string>& Folders() {
    static std::vector<std::string> folders;
    return folders;
}

void RemoveFolders() {
    std::error_code ignored;
    for (const std::string& folder : Folders()) std::filesystem::remove_all(folder, ignored);
}

// Decodes one character at text[i]; false for anything but its shortest form.
bool NextCharacter(std::string_view text, std::size_t* i, char32_t* cp) {
    const auto b0 = static_cast<unsigned char>(text[*i]);
    std::size_t length = 1;
    // The lead byte gives the length. 80 to C1 and F5 to FF never start a shortest form, so they
    // are refused here.
    if (b0 < 0x80) {
        *cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
    } else {
        return false;
    }
    // A character cut off by the end of the text is refused before its missing bytes are read.
    if (*i + length > text.size()) return false;
    if (length > 1) {
        // The mask keeps the lead byte's payload, 0x0F for three bytes. E2 82 AC gives 0x2, then
        // 0x82, then 0x20AC.
        char32_t value = b0 & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[*i + k]);
            if ((b & 0xC0) != 0x80) return false;
            value = (value << 6) | (b & 0x3F);
        }
        // Indexed by length. E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        *cp = value;
    }
    *i += length;
    return true;
}

bool XmlAllows(char32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

bool DecodeCharacter(std::string_view text, std::size_t* i, char32_t* cp) {
    return NextCharacter(text, i, cp);
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    // abort runs no exit handlers, so RemoveFolders is not called and the folders stay on disk.
    std::abort();
}

void IsolateNetwork() {
    // unshare moves only the calling thread; threads it starts later inherit the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        Fail(std::string("cannot enter a network namespace of its own (run as root): ") +
             std::strerror(errno));
    }
}

std::string PrivateFolder(const char* name) {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/vacq-fuzz-" + name + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a folder under " + base);
    // Registered once. Calling Folders() first builds the list before the handler is registered,
    // so at exit the handler runs before the list is destroyed.
    if (Folders().empty()) std::atexit(RemoveFolders);
    Folders().push_back(pattern);
    return pattern;
}

bool IsStrictUtf8(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!NextCharacter(text, &i, &cp)) return false;
    }
    return true;
}

bool IsXmlText(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Kept because NextCharacter moves i past the '&'. The loop then resumes right behind it
        // and checks the reference's own characters as plain text too.
        const std::size_t at = i;
        if (!NextCharacter(text, &i, &cp) || !XmlAllows(cp)) return false;
        if (cp != '&' || text.substr(at, 2) != "&#") continue;
        // A character reference names a character too.
        const bool hex = text.substr(at, 3) == "&#x";
        std::size_t k = at + (hex ? 3 : 2);
        std::uint64_t value = 0;
        // Stopping once the value passes 0x10FFFF keeps a long run of digits from overflowing.
        while (k < text.size() && text[k] != ';' && value <= 0x10FFFF) {
            const char c = text[k++];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1;
            if (digit < 0) return false;
            value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        }
        // "&#;" has no digits, leaves 0 and is refused like "&#0;".
        if (value > 0x10FFFF || !XmlAllows(static_cast<char32_t>(value))) return false;
    }
    return true;
}

std::string ReadWholeFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, not as a failure.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) Fail("cannot write " + path);
}

}  // namespace fuzz_support
