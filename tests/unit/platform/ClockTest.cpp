// The UTC text of a recorded time: a date from 1970 to 9999, the number of
// seconds beyond, down to the smallest and up to the largest 64-bit value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/Clock.h"

namespace {

TEST(FormatUtc, ADateInTheCalendarsRangeAndSecondsOutsideIt) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::string out = " seconds since 1970-01-01T00:00:00Z (out of range)";
    struct Case {
        std::int64_t seconds;
        std::string text;
        bool inRange;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z", true},
        {1'797'000'000, "2026-12-11T14:40:00Z", true},
        {951'782'400, "2000-02-29T00:00:00Z", true},
        {253'402'300'799, "9999-12-31T23:59:59Z", true},
        {253'402'300'800, "253402300800" + out, false},
        {-1, "-1" + out, false},
        {kMin, "-9223372036854775808" + out, false},
        {kMin + 1, "-9223372036854775807" + out, false},
        {kMax, "9223372036854775807" + out, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(platform::FormatUtc(c.seconds), c.text);
        EXPECT_EQ(platform::UtcInDateRange(c.seconds), c.inRange);
    }
}

}  // namespace
