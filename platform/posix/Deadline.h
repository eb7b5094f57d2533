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
    static Deadline At(Clock::time_point when) noexcept { return Deadline(when); }

    bool IsNever() const noexcept { return Never_; }
    Clock::time_point When() const noexcept { return When_; }
    bool Passed() const noexcept { return !Never_ && Clock::now() >= When_; }

    // The earlier of the two.
    Deadline Earliest(const Deadline& other) const noexcept {
        if (Never_) {
            return other;
        }
        if (other.Never_) {
            return *this;
        }
        return When_ <= other.When_ ? *this : other;
    }

    // The time left for a timed wait: -1 for none; otherwise rounded up to whole
    // milliseconds, so that a wait never wakes before the deadline.
    int MillisecondsLeft() const noexcept {
        if (Never_) {
            return -1;
        }
        auto left = When_ - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    // The time left, for calls that take a duration; zero once it has passed.
    Clock::duration Left() const noexcept {
        auto left = When_ - Clock::now();
        return left > Clock::duration::zero() ? left : Clock::duration::zero();
    }

private:
    Deadline() noexcept = default;
    explicit Deadline(Clock::time_point when) noexcept : Never_(false), When_(when) {}

    bool Never_ = true;
    Clock::time_point When_{};
};

}  // namespace platform::posix
