#pragma once

// Hooks of the host library stand-in for tests and for the host program.
// Not part of what a driver calls.

#include <cstdint>
#include <functional>
#include <string>

#include "quorapi/export.h"

namespace quorapi {

enum class TraceLevel { Information, Warning, Error };

const char* TraceLevelName(TraceLevel level);  // "INFO", "WARN", "ERROR"

// Receives every trace line, besides the trace destination. Pass an empty
// function to remove it. The observer runs on the tracing thread.
using TraceObserver =
    std::function<void(TraceLevel level, const std::string& source, const std::string& text)>;
QUORAPI_EXPORT void SetTraceObserver(TraceObserver observer);

// Replaces the time-stamp clock and its frequency (ticks per second). An
// empty clock restores the monotonic clock at 10 000 000 ticks per second.
using TimeStampClock = std::function<std::int64_t()>;
QUORAPI_EXPORT void SetTimeStampClock(TimeStampClock clock, std::int64_t frequency);

// Library-wide limit on granted data sizes (0: none), as InitLibrary's
// "dataSizeLimit" sets it.
QUORAPI_EXPORT void SetDataSizeLimit(std::int32_t limit);
QUORAPI_EXPORT std::int32_t GetDataSizeLimit();

}  // namespace quorapi
