/*
 * Writes whole lines to the console and turns the driver's message and status callbacks into such
 * lines. The callbacks convert UTF-16 to UTF-8, format the line and hand it to PrintLine, which
 * shares one mutex with PrintError. The last non-empty status is kept under a second mutex for
 * LastStatusText.
 */
#include "host/console.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "platform/text.h"
#include "quorapi/quorapi.h"

namespace vacq {
namespace {

// A function-local static is built on first use, so printing works even while other globals are
// being constructed.
std::mutex& ConsoleMutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex g_statusMutex;
std::string g_lastStatus;  // guarded by g_statusMutex

}  // namespace

void PrintLine(const std::string& line) {
    std::lock_guard lock(ConsoleMutex());
    // Flushed at once: a reader of a pipe sees each line when it happens.
    std::cout << line << std::endl;
}

void PrintError(const std::string& line) {
    std::lock_guard lock(ConsoleMutex());
    // Standard output goes out first, so the error follows the lines printed before it.
    std::cout.flush();
    std::cerr << "vacq: " << line << std::endl;
}

std::string SeverityTag(std::int32_t severity) {
    switch (severity) {
        case 1: return "[ERROR]";
        case 2: return "[WARNING]";
        case 3: return "[INFO]";
        default: return "[SEVERITY " + std::to_string(severity) + "]";
    }
}

std::string TicksAsSeconds(std::int64_t ticks) {
    const std::int64_t frequency = CQuorNode::GetTimeStampFrequency();
    // With a frequency of 10,000,000, 12,345,678,900 ticks give "1234.567890".
    const long double seconds = static_cast<long double>(ticks) / static_cast<long double>(frequency);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.6Lf", seconds);
    return buffer;
}

std::int32_t OnHostMessage(std::int32_t, std::int64_t timeStamp, std::int32_t severity,
                           const char16_t* text) {
    try {
        const std::string words =
            text != nullptr ? platform::Utf16ToUtf8(std::u16string_view(text, platform::Utf16Length(text)))
                            : std::string();
        PrintLine(SeverityTag(severity) + " " + TicksAsSeconds(timeStamp) + " " + words);
    } catch (...) {
        // Nothing may escape into the driver's thread.
    }
    return 0;
}

std::int32_t OnStatusText(std::int32_t, const char16_t* text) {
    // A null text clears the host's status line: there is nothing to show.
    if (text == nullptr) return 0;
    try {
        const std::string line = platform::Utf16ToUtf8(std::u16string_view(text, platform::Utf16Length(text)));
        if (!line.empty()) {
            // This lock ends before PrintLine takes the console's, so the two are never held
            // together. An empty status is printed but not remembered.
            std::lock_guard lock(g_statusMutex);
            g_lastStatus = line;
        }
        PrintLine("status: " + line);
    } catch (...) {
    }
    return 0;
}

std::string LastStatusText() {
    std::lock_guard lock(g_statusMutex);
    return g_lastStatus;
}

}  // namespace vacq
