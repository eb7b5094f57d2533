// The serial time-outs as Windows reads them, the same for every port that
// plays by them: the POSIX layer's and the virtual world's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/Platform.h"

namespace platform {

// MAXDWORD of the Win32 headers: as a time-out it picks the special forms below.
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

// A time-out longer than any wait lasts; longer ones are cut to it, so that a
// deadline on any clock (nanoseconds in 64 bits) can still hold it.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

// base + perByte * count milliseconds, as the total read and write time-outs
// are given, at most kLongestTimeout. In unsigned 64 bits, where even
// MAXDWORD x MAXDWORD + MAXDWORD fits and nothing wraps.
constexpr std::chrono::milliseconds TotalTimeout(DWORD base, DWORD perByte, DWORD count) noexcept {
    const std::uint64_t ms = std::uint64_t{base} + std::uint64_t{perByte} * std::uint64_t{count};
    return ms > static_cast<std::uint64_t>(kLongestTimeout.count()) ? kLongestTimeout : std::chrono::milliseconds(ms);
}

// How long a read of `count` bytes may take.
struct ReadTimeouts {
    std::optional<std::chrono::milliseconds> total;     // none: until the count has come
    std::optional<std::chrono::milliseconds> interval;  // none: a gap between bytes ends nothing
    bool returnOnFirstBytes = false;                    // ends as soon as any bytes are there
    bool operator==(const ReadTimeouts&) const = default;
};

// The COMMTIMEOUTS rules:
// - interval MAXDWORD, multiplier and constant 0: return at once with what is there;
// - interval and multiplier MAXDWORD, constant neither 0 nor MAXDWORD: wait up to
//   the constant for the first bytes, then return with what is there;
// - otherwise constant + multiplier x count bounds the read (nothing does when
//   both are 0), and an interval other than 0 and MAXDWORD bounds the gap
//   between two bytes once the first has arrived.
ReadTimeouts ReadTimeoutsFor(const COMMTIMEOUTS& timeouts, DWORD count) noexcept;

}  // namespace platform
