// Library-wide part of the host library stand-in: settings, traces, time
// stamps and the small text helpers the other files share.

#include <time.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/unique_file.h"
#include "quorapi/internal.h"
#include "quorapi/quorapi.h"
#include "quorapi/testing.h"

namespace {

constexpr std::int64_t kMonotonicFrequency = 10'000'000;  // 100 ns ticks

// Where trace lines go. The library starts with none: before InitLibrary and
// after ExitLibrary only the observer hears traces.
struct TraceDestination {
    std::mutex mutex;
    std::FILE* file = nullptr;   // guarded by mutex; stderr or owned.get()
    platform::UniqueFile owned;  // guarded by mutex
};

TraceDestination& Destination() {
    static TraceDestination destination;
    return destination;
}

struct ObserverSlot {
    std::mutex mutex;
    std::condition_variable idle;
    std::shared_ptr<const quorapi::TraceObserver> observer;  // guarded by mutex
    int calls = 0;  // observer calls under way, on any thread; guarded by mutex
};

// Observer calls under way on this thread (an observer that traces).
thread_local int tlObserverCalls = 0;

ObserverSlot& Observer() {
    static ObserverSlot slot;
    return slot;
}

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<const quorapi::TimeStampClock> clock;  // guarded by mutex; null: monotonic
    std::atomic<bool> injected{false};
    std::atomic<std::int64_t> frequency{kMonotonicFrequency};
};

ClockSlot& Clock() {
    static ClockSlot slot;
    return slot;
}

std::atomic<std::int32_t> gDataSizeLimit{0};

std::int64_t MonotonicTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kMonotonicFrequency + now.tv_nsec / 100;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// "2024-05-01 12:34:56.789" in local time.
std::string WallClockText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1'000'000);
    return buffer;
}

// At most kMaxTraceChars characters and never more than four bytes each:
// only the head of a long text is looked at.
std::string BoundedTraceText(const std::string& text) {
    constexpr std::size_t kMaxBytes = 4 * quorapi::detail::kMaxTraceChars;
    std::string cut = text.substr(0, kMaxBytes + 1);
    platform::CutToChars(cut, quorapi::detail::kMaxTraceChars);
    if (cut.size() > kMaxBytes) cut.resize(kMaxBytes);  // bytes that start no character
    return cut;
}

// One trace line stays one line in the file.
std::string OneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

void CloseDestinationLocked(TraceDestination& destination) {
    destination.file = nullptr;
    (void)destination.owned.reset();
}

}  // namespace

namespace quorapi {

const char* TraceLevelName(TraceLevel level) {
    switch (level) {
        case TraceLevel::Information: return "INFO";
        case TraceLevel::Warning: return "WARN";
        case TraceLevel::Error: return "ERROR";
    }
    return "INFO";
}

void SetTraceObserver(TraceObserver observer) {
    auto slot = observer ? std::make_shared<const TraceObserver>(std::move(observer)) : nullptr;
    ObserverSlot& observers = Observer();
    std::unique_lock lock(observers.mutex);
    observers.observer = std::move(slot);
    // When this returns no call of the old observer is under way any more,
    // so its owner may go. Calls on this very thread (an observer replacing
    // itself) cannot be waited for.
    observers.idle.wait(lock, [&] { return observers.calls == tlObserverCalls; });
}

void SetTimeStampClock(TimeStampClock clock, std::int64_t frequency) {
    ClockSlot& slot = Clock();
    std::lock_guard lock(slot.mutex);
    if (clock) {
        slot.clock = std::make_shared<const TimeStampClock>(std::move(clock));
        // A frequency that cannot be one keeps the default rather than dividing by zero later.
        slot.frequency = frequency > 0 ? frequency : kMonotonicFrequency;
        slot.injected = true;
    } else {
        slot.clock.reset();
        slot.frequency = kMonotonicFrequency;
        slot.injected = false;
    }
}

void SetDataSizeLimit(std::int32_t limit) { gDataSizeLimit = limit > 0 ? limit : 0; }

std::int32_t GetDataSizeLimit() { return gDataSizeLimit.load(); }

namespace detail {

void Trace(TraceLevel level, const std::string& fullSource, const std::string& fullText) {
    const std::string source = BoundedTraceText(fullSource);
    const std::string text = BoundedTraceText(fullText);
    {
        TraceDestination& destination = Destination();
        std::lock_guard lock(destination.mutex);
        if (destination.file != nullptr) {
            const std::string line = WallClockText() + " " + TraceLevelName(level) + " " +
                                     OneLine(source) + ": " + OneLine(text) + "\n";
            std::fwrite(line.data(), 1, line.size(), destination.file);
            std::fflush(destination.file);
        }
    }
    ObserverSlot& observers = Observer();
    std::shared_ptr<const TraceObserver> observer;
    {
        std::lock_guard lock(observers.mutex);
        observer = observers.observer;
        if (observer) ++observers.calls;
    }
    // Called outside the lock, so that an observer may trace or replace itself.
    if (observer) {
        ++tlObserverCalls;
        try {
            (*observer)(level, source, text);
        } catch (...) {
            // A failing observer must not break the tracing thread.
        }
        --tlObserverCalls;
        std::lock_guard lock(observers.mutex);
        --observers.calls;
        observers.idle.notify_all();
    }
}

std::string XmlSafeText(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        if (b0 < 0x80) {
            length = 1;
            cp = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xF4) {
            length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
            cp = b0 & (0x7F >> length);
            if (i + length > text.size()) length = 0;
            for (std::size_t k = 1; k < length; ++k) {
                const auto b = static_cast<unsigned char>(text[i + k]);
                if ((b & 0xC0) != 0x80) {
                    length = 0;
                    break;
                }
                cp = (cp << 6) | (b & 0x3F);
            }
            // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
            static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (length != 0 && (cp < kSmallest[length] || cp > 0x10FFFF ||
                                (cp >= 0xD800 && cp <= 0xDFFF))) {
                length = 0;
            }
        }
        const bool allowed = length != 0 &&
                             (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                              (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000);
        if (allowed) {
            out.append(text.substr(i, length));
        } else {
            out += kReplacement;
            if (length == 0) length = 1;  // one replacement per stray byte
        }
        i += length;
    }
    return out;
}

bool ParseInteger(std::string_view text, std::int64_t* value) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
        *value = static_cast<std::int64_t>(0 - magnitude);
    } else {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
        *value = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

bool ParseDouble(std::string_view text, double* value) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    double parsed = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) {
        return false;
    }
    *value = parsed;
    return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool ParseFlag(std::string_view text, bool* flag) {
    text = Trim(text);
    if (EqualsIgnoringCase(text, "true")) { *flag = true; return true; }
    if (EqualsIgnoringCase(text, "false")) { *flag = false; return true; }
    std::int64_t value = 0;
    if (!ParseInteger(text, &value)) return false;
    *flag = value != 0;
    return true;
}

std::string FormatDouble(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

}  // namespace detail
}  // namespace quorapi

// ---------------------------------------------------------------------------
// CQuorNode: library start and end, time stamps

HRESULT CQuorNode::InitLibrary(const std::string& text) {
    // Every setting is checked before any is applied, so a refused text
    // changes nothing. Settings not named keep their current value.
    std::optional<std::string> trace;
    std::optional<std::int32_t> dataSizeLimit;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view item = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (item.empty()) continue;  // "a=1;;b=2;" is fine
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return E_INVALIDARG;
        const std::string_view key = Trim(item.substr(0, equals));
        const std::string_view value = Trim(item.substr(equals + 1));
        if (key == "trace") {
            if (value.empty()) return E_INVALIDARG;
            trace = std::string(value);
        } else if (key == "dataSizeLimit") {
            std::int64_t limit = 0;
            if (!quorapi::detail::ParseInteger(value, &limit) || limit < 0 || limit > INT32_MAX) {
                return E_INVALIDARG;
            }
            dataSizeLimit = static_cast<std::int32_t>(limit);
        } else {
            return E_INVALIDARG;
        }
    }

    if (trace) {
        std::FILE* file = nullptr;
        platform::UniqueFile owned;
        if (*trace == "stderr") {
            file = stderr;
        } else if (*trace != "none") {
            owned.reset(std::fopen(trace->c_str(), "ae"));
            if (!owned) return E_FAIL;
            file = owned.get();
        }
        TraceDestination& destination = Destination();
        std::lock_guard lock(destination.mutex);
        CloseDestinationLocked(destination);
        destination.file = file;
        destination.owned = std::move(owned);
    }
    if (dataSizeLimit) quorapi::SetDataSizeLimit(*dataSizeLimit);
    return S_OK;
}

HRESULT CQuorNode::ExitLibrary() {
    TraceDestination& destination = Destination();
    std::lock_guard lock(destination.mutex);
    CloseDestinationLocked(destination);
    return S_OK;
}

HRESULT CQuorNode::GetTimeStamp(std::int64_t* timeStamp) {
    if (timeStamp == nullptr) return E_POINTER;
    ClockSlot& slot = Clock();
    if (!slot.injected.load()) {
        *timeStamp = MonotonicTicks();
        return S_OK;
    }
    std::shared_ptr<const quorapi::TimeStampClock> clock;
    {
        std::lock_guard lock(slot.mutex);
        clock = slot.clock;
    }
    // The clock may have been removed between the flag and the lock.
    *timeStamp = clock ? (*clock)() : MonotonicTicks();
    return S_OK;
}

std::int64_t CQuorNode::GetTimeStampFrequency() { return Clock().frequency.load(); }

// ---------------------------------------------------------------------------
// CQuorConfiguration: traces

void CQuorConfiguration::TraceInformation(const std::string& source, const std::string& text) {
    quorapi::detail::Trace(quorapi::TraceLevel::Information, source, text);
}

void CQuorConfiguration::TraceWarning(const std::string& source, const std::string& text) {
    quorapi::detail::Trace(quorapi::TraceLevel::Warning, source, text);
}

void CQuorConfiguration::TraceError(const std::string& source, const std::string& text) {
    quorapi::detail::Trace(quorapi::TraceLevel::Error, source, text);
}
