// A point on the monotonic clock by which a wait must end, or none at all. Waits
// are measured against it rather than by adding up slices, so that a wait resumed
// after a signal keeps only the time that is left.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

namespace platform::posix {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline Never() noexcept { return Deadline(); }
    static Deadline After(std::chrono::milliseconds wait) noexcept { return Deadline(Clock::now() + wait); }

    bool IsNever() const noexcept { return never_; }
    bool Passed() const noexcept { return !never_ && Clock::now() >= when_; }

    // The earlier of the two.
    Deadline Earliest(const Deadline& other) const noexcept {
        if (never_) {
            return other;
        }
        if (other.never_) {
            return *this;
        }
        return when_ <= other.when_ ? *this : other;
    }

    // The time left for a timed wait: -1 for none; otherwise rounded up to whole
    // milliseconds, so that a wait never wakes before the deadline.
    int MillisecondsLeft() const noexcept {
        if (never_) {
            return -1;
        }
        auto left = when_ - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    // The time left, for calls that take a duration; zero once it has passed.
    Clock::duration Left() const noexcept {
        auto left = when_ - Clock::now();
        return left > Clock::duration::zero() ? left : Clock::duration::zero();
    }

private:
    Deadline() noexcept = default;
    explicit Deadline(Clock::time_point when) noexcept : never_(false), when_(when) {}

    bool never_ = true;
    Clock::time_point when_{};
};

}  // namespace platform::posix
