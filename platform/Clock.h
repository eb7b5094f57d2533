// The times the command-line tool shows and records.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Seconds since 1970-01-01T00:00:00 UTC.
std::int64_t UtcSecondsNow();
// Milliseconds on a clock that only moves forward, from an arbitrary start.
std::int64_t MonotonicMilliseconds();
// Whether `seconds` falls in the years 1970 to 9999, which FormatUtc writes as a date.
bool UtcInDateRange(std::int64_t seconds);
// "2026-12-18T12:34:56Z"; a time outside the years 1970 to 9999 (a damaged or
// made-up record, never a real backup) as its number of seconds:
// "-9223372036854775808 seconds since 1970-01-01T00:00:00Z (out of range)".
std::string FormatUtc(std::int64_t seconds);

}  // namespace platform
