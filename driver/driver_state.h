#pragma once

// Driver-wide state and the small helpers every subsystem uses: the host's
// callbacks and driver handle, the step-error trace, the "not available"
// message, trace formatting under the driver's source name, and the socket
// time-out. The one configuration object lives in library/.
//
// Any thread may call the helpers; the state is written by the entry points
// on the host's calling thread.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/win32/types.h"
#include "video_acquisition/driver.h"

namespace driver {

// Source name of every trace line of the driver.
inline constexpr const char* DRIVER_TRACE_SOURCE = "Video";
// Identity the configuration files of this driver carry.
inline constexpr const char* DRIVER_IDENTITY_GUID = VACQ_DRIVER_IDENTITY_GUID;

// Product version of the library (major, minor, build, revision).
struct ModuleVersionParts {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
};
extern ModuleVersionParts ModuleVersion;

// Send and receive time-out in milliseconds that sockets get when they are
// installed; 0 (none) until StartupSockets sets it.
extern std::atomic<std::uint32_t> SocketTimeout;

// The value the host passed to InitDriver.
std::int32_t GetDriverHandle();
void SetDriverHandle(std::int32_t handle);

// Registers the host's callbacks; later calls replace them. A callback the
// host has not registered (null) is simply not called.
void SetHostCallbacks(HostDataCallback data, HostMessageCallback message,
                      StatusTextCallback status, std::intptr_t reserved);

// Host calls. Texts are UTF-8 here and go to the host as UTF-16.
void CallStatusText(const char* text);  // null: a progress call without text
void CallStatusText(const std::string& text);
// Texts for the host are cut to 255 UTF-16 units, never inside a surrogate
// pair, whatever the caller passes.
void CallHostMessage(std::int64_t timeStamp, std::int32_t severity, const std::string& text);
void CallHostData(std::int32_t packetId, std::int64_t* timeStamp, std::int32_t* dataSize,
                  void* data);
// Which host callback the calling thread is inside now: "data callback"
// (HostDataCallback), "message callback" (HostMessageCallback) or "status
// callback" (StatusTextCallback); null when it is in none. Any thread.
const char* HostCallbackOfThisThread();

// printf-style formatting into a line of at most 255 UTF-16 units (the
// host's 256-unit buffers); a longer result is cut at a character boundary.
std::string FormatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatLineV(const char* format, va_list args);

// Traces under "Video".
void TraceInformation(const std::string& text);
void TraceWarning(const std::string& text);
void TraceError(const std::string& text);

// "Fehler 0x%X bei %s" with the result code and the step text, as an error.
void TraceStepError(const char* stepText, HRESULT code);

// Tells the host, with severity 1, that the named system is not available.
void ReportSystemNotAvailable(const std::string& name);

// The current host time stamp.
std::int64_t TimeStampNow();

}  // namespace driver
