// The COMMTIMEOUTS rules that both the POSIX layer and the virtual world read
// by: each special form, the edges that fall outside it, and the total's
// arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>

#include "platform/ReadTimeouts.h"

namespace {

using namespace std::chrono_literals;
using platform::DWORD;
using platform::kMaxDword;
using platform::ReadTimeouts;
using std::chrono::milliseconds;

constexpr std::optional<milliseconds> kNone;

struct Case {
    const char* name;
    DWORD interval, multiplier, constant, count;
    ReadTimeouts expected;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ReadTimeoutRules : public ::testing::TestWithParam<Case> {};

TEST_P(ReadTimeoutRules, GiveTheTotalTheIntervalAndWhetherTheFirstBytesEndTheRead) {
    const Case& c = GetParam();
    const platform::COMMTIMEOUTS timeouts{c.interval, c.multiplier, c.constant, 77, 88};  // writes play no part
    const ReadTimeouts got = platform::ReadTimeoutsFor(timeouts, c.count);
    EXPECT_EQ(got.total, c.expected.total);
    EXPECT_EQ(got.interval, c.expected.interval);
    EXPECT_EQ(got.returnOnFirstBytes, c.expected.returnOnFirstBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, ReadTimeoutRules,
    ::testing::Values(
        // Return at once with what is there.
        Case{"Immediate", kMaxDword, 0, 0, 8, {0ms, kNone, false}},
        // The first bytes within the constant, then what is there.
        Case{"FirstBytes", kMaxDword, kMaxDword, 500, 8, {500ms, kNone, true}},
        Case{"FirstBytesLongest", kMaxDword, kMaxDword, kMaxDword - 1, 8, {milliseconds(kMaxDword - 1), kNone, true}},
        // Just outside the special forms: the plain rule, MAXDWORD as interval ignored.
        Case{"FirstBytesWithoutConstant", kMaxDword, kMaxDword, 0, 2, {milliseconds(2LL * kMaxDword), kNone, false}},
        Case{"FirstBytesWithMaxConstant",
             kMaxDword,
             kMaxDword,
             kMaxDword,
             1,
             {milliseconds(2LL * kMaxDword), kNone, false}},
        Case{"MaxIntervalWithConstant", kMaxDword, 0, 300, 8, {300ms, kNone, false}},
        Case{"MaxIntervalWithMultiplier", kMaxDword, 10, 0, 8, {80ms, kNone, false}},
        // The plain rule.
        Case{"NoTimeOutsAtAll", 0, 0, 0, 8, {kNone, kNone, false}},
        Case{"IntervalAlone", 150, 0, 0, 8, {kNone, 150ms, false}}, Case{"Total", 0, 10, 100, 5, {150ms, kNone, false}},
        Case{"TotalAndInterval", 20, 2, 1100, 4, {1108ms, 20ms, false}},
        Case{"MultiplierOnZeroBytes", 0, 10, 0, 0, {0ms, kNone, false}},
        Case{"LongestTotal", 0, kMaxDword, kMaxDword, kMaxDword, {platform::kLongestTimeout, kNone, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TotalTimeout, IsBasePlusPerByteTimesCountWithoutWrappingUpToTheLongest) {
    EXPECT_EQ(platform::TotalTimeout(100, 10, 5), 150ms);
    EXPECT_EQ(platform::TotalTimeout(0, 0, kMaxDword), 0ms);
    EXPECT_EQ(platform::TotalTimeout(kMaxDword, kMaxDword, 2), milliseconds(3LL * kMaxDword));  // past 32 bits
    const auto longest = static_cast<DWORD>(platform::kLongestTimeout.count() / 1000);
    EXPECT_EQ(platform::TotalTimeout(0, 1000, longest), platform::kLongestTimeout);
    EXPECT_EQ(platform::TotalTimeout(1, 1000, longest), platform::kLongestTimeout) << "one more is cut";
    EXPECT_EQ(platform::TotalTimeout(0, 999, longest), milliseconds(999LL * longest));
    // MAXDWORD x MAXDWORD would wrap in signed 64 bits.
    EXPECT_EQ(platform::TotalTimeout(kMaxDword, kMaxDword, kMaxDword), platform::kLongestTimeout);
    // A deadline in nanoseconds holds the longest.
    EXPECT_GT(std::chrono::nanoseconds::max() / 2, platform::kLongestTimeout);
}

}  // namespace
