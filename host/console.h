#pragma once

// What vacq shows on the console: the driver's messages with their severity
// and host time stamp, its status lines, and vacq's own lines. Lines from
// different threads never interleave.

#include <cstdint>
#include <string>

namespace vacq {

// One whole line to standard output. Any thread.
void PrintLine(const std::string& line);
// One whole line to standard error ("vacq: " is put in front). Any thread.
void PrintError(const std::string& line);

// "[ERROR]", "[WARNING]", "[INFO]"; "[SEVERITY n]" for any other value.
std::string SeverityTag(std::int32_t severity);

// Host ticks as seconds with microseconds, "1234.567890".
std::string TicksAsSeconds(std::int64_t ticks);

// The host callbacks for messages and status lines, as SetCallbacks takes
// them. Any thread (the driver calls them from its worker threads too).
std::int32_t OnHostMessage(std::int32_t driverHandle, std::int64_t timeStamp, std::int32_t severity,
                           const char16_t* text);
std::int32_t OnStatusText(std::int32_t driverHandle, const char16_t* text);

// The last status line the driver showed that was not empty ("" when none).
// Any thread.
std::string LastStatusText();

}  // namespace vacq
