// The times the command-line tool shows and records.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Seconds since 1970-01-01T00:00:00 UTC.
std::int64_t UtcSecondsNow();
// Milliseconds on a clock that only moves forward, from an arbitrary start.
std::int64_t MonotonicMilliseconds();
// "2026-12-18T12:34:56Z".
std::string FormatUtc(std::int64_t seconds);

}  // namespace platform
