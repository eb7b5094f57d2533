#include "platform/Clock.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace platform {

std::int64_t UtcSecondsNow() {
    // The system clock counts from the Unix epoch in UTC on every OS (C++20).
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

std::int64_t MonotonicMilliseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

namespace {
constexpr std::int64_t kLastSecondOf9999 = 253'402'300'799;  // 9999-12-31T23:59:59Z
}  // namespace

bool UtcInDateRange(std::int64_t seconds) { return seconds >= 0 && seconds <= kLastSecondOf9999; }

std::string FormatUtc(std::int64_t seconds) {
    // Far from the epoch, the day's start in seconds does not fit in 64 bits
    // and the calendar's year no longer in its own type.
    if (!UtcInDateRange(seconds)) return std::to_string(seconds) + " seconds since 1970-01-01T00:00:00Z (out of range)";
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> time{at - day};
    char text[128];  // room for every field at its widest, so nothing can be cut
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

}  // namespace platform
