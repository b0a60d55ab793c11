/*
 * Routes status texts, messages and data packets to the callbacks the host registered, and trace
 * lines to the configuration's trace. The callbacks sit in atomics, and a call loads its pointer
 * once, so the null test and the call use the same function even if SetHostCallbacks replaces it
 * in between. Texts pass from UTF-8 to UTF-16, are cut to the host's buffer and go out while a
 * thread-local marker names the callback being run. HostCallbackOfThisThread reads that marker, so
 * an entry point can recognise a call made from within a callback.
 */
#include "driver/driver_state.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/text.h"
#include "quorapi/quorapi.h"
#include "resources/string_table.h"

namespace driver {
namespace {

std::atomic<std::int32_t> g_driverHandle{0};
std::atomic<HostDataCallback> g_dataCallback{nullptr};
std::atomic<HostMessageCallback> g_messageCallback{nullptr};
std::atomic<StatusTextCallback> g_statusCallback{nullptr};
std::atomic<std::intptr_t> g_reserved{0};  // stored, never used

// Room for the longest line that survives the cut in FormatLineV: a UTF-16 unit needs at most 3
// bytes of UTF-8, so 255 units take up to 765 bytes, below the 1024 here.
constexpr std::size_t kLineBytes = 4 * resources::kTextBufferChars;

// The host callback this thread is inside, so that an entry point the host
// calls from there can be told apart from a call of its own.
thread_local const char* t_insideCallback = nullptr;

// Marks the calling thread as inside a host callback for its lifetime.
class InsideCallback {
public:
    // Only the pointer is kept, so name must outlive the marker; the callers pass string literals.
    // Saving the outer name makes nesting work: a message sent from inside the data callback reads
    // "message callback" and then "data callback" again.
    explicit InsideCallback(const char* name) : outer_(t_insideCallback) { t_insideCallback = name; }
    ~InsideCallback() { t_insideCallback = outer_; }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;

private:
    const char* const outer_;
};

}  // namespace

ModuleVersionParts ModuleVersion;
std::atomic<std::uint32_t> SocketTimeout{0};

std::int32_t GetDriverHandle() { return g_driverHandle.load(); }
void SetDriverHandle(std::int32_t handle) { g_driverHandle.store(handle); }

void SetHostCallbacks(HostDataCallback data, HostMessageCallback message,
                      StatusTextCallback status, std::intptr_t reserved) {
    g_dataCallback.store(data);
    g_messageCallback.store(message);
    g_statusCallback.store(status);
    g_reserved.store(reserved);
}

void CallStatusText(const char* text) {
    StatusTextCallback callback = g_statusCallback.load();
    if (callback == nullptr) return;
    const InsideCallback inside("status callback");
    if (text == nullptr) {
        // Null is passed on as null, since the host tells a progress call without text from one
        // with an empty text.
        callback(GetDriverHandle(), nullptr);
        return;
    }
    std::u16string wide = platform::Utf8ToUtf16(text);
    platform::CutToUnits(wide, resources::kTextBufferChars - 1);
    callback(GetDriverHandle(), wide.c_str());
}

void CallStatusText(const std::string& text) { CallStatusText(text.c_str()); }

void CallHostMessage(std::int64_t timeStamp, std::int32_t severity, const std::string& text) {
    HostMessageCallback callback = g_messageCallback.load();
    if (callback == nullptr) return;
    // The host copies the text into a buffer of 256 UTF-16 units.
    std::u16string wide = platform::Utf8ToUtf16(text);
    platform::CutToUnits(wide, resources::kTextBufferChars - 1);
    const InsideCallback inside("message callback");
    callback(GetDriverHandle(), timeStamp, severity, wide.c_str());
}

void CallHostData(std::int32_t packetId, std::int64_t* timeStamp, std::int32_t* dataSize,
                  void* data) {
    HostDataCallback callback = g_dataCallback.load();
    if (callback == nullptr) return;
    const InsideCallback inside("data callback");
    callback(packetId, 1, timeStamp, dataSize, data);
}

const char* HostCallbackOfThisThread() { return t_insideCallback; }

std::string FormatLineV(const char* format, va_list args) {
    char buffer[kLineBytes];
    // vsnprintf ends an overlong result at 1023 bytes, possibly inside a character. Such a line
    // still holds at least 341 UTF-16 units, so the cut to 255 below removes the torn end. A
    // negative result, a formatting error, gives an empty line.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string line = n < 0 ? std::string() : std::string(buffer);
    platform::CutToUtf16Units(line, resources::kTextBufferChars - 1);
    return line;
}

std::string FormatLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = FormatLineV(format, args);
    va_end(args);
    return line;
}

void TraceInformation(const std::string& text) {
    CQuorConfiguration::TraceInformation(DRIVER_TRACE_SOURCE, text);
}

void TraceWarning(const std::string& text) {
    CQuorConfiguration::TraceWarning(DRIVER_TRACE_SOURCE, text);
}

void TraceError(const std::string& text) {
    CQuorConfiguration::TraceError(DRIVER_TRACE_SOURCE, text);
}

void TraceStepError(const char* stepText, HRESULT code) {
    // The cast gives %X the unsigned argument it expects; E_FAIL, a negative HRESULT, prints as
    // 0x80004005.
    TraceError(FormatLine("Fehler 0x%X bei %s", static_cast<std::uint32_t>(code),
                          stepText != nullptr ? stepText : ""));
}

void ReportSystemNotAvailable(const std::string& name) {
    // Name and text share the 255 units of one line, so a very long name pushes the text off its
    // end.
    const std::string text =
        FormatLine("%s: %s", name.c_str(), resources::LoadString(resources::IDS_SYSTEM_NOT_AVAILABLE));
    CallHostMessage(TimeStampNow(), MS_ERROR, text);
}

std::int64_t TimeStampNow() {
    // Stays 0 when the call below stores nothing, as its result is not looked at.
    std::int64_t now = 0;
    (void)CQuorNode::GetTimeStamp(&now);
    return now;
}

}  // namespace driver
