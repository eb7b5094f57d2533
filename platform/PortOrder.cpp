/*
 * Walks two names side by side, digit runs by value and other characters by byte; the first
 * difference decides, then what is left over, then leading zeros.
 */
#include "platform/PortOrder.h"

#include <cstddef>

namespace platform {

namespace {
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace

bool PortPathLess(std::string_view a, std::string_view b) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            // Leading zeros do not count; a longer run of digits is a larger number.
            std::size_t startA = i;
            std::size_t startB = j;
            while (startA < a.size() && a[startA] == '0') ++startA;
            while (startB < b.size() && b[startB] == '0') ++startB;
            std::size_t endA = startA;
            std::size_t endB = startB;
            while (endA < a.size() && IsDigit(a[endA])) ++endA;
            while (endB < b.size() && IsDigit(b[endB])) ++endB;
            const std::string_view numberA = a.substr(startA, endA - startA);
            const std::string_view numberB = b.substr(startB, endB - startB);
            // Digits compared as text cannot overflow, however long the run; zeros alone strip to
            // nothing, so 0 sorts before 1.
            if (numberA.size() != numberB.size()) {
                return numberA.size() < numberB.size();
            }
            if (numberA != numberB) {
                return numberA < numberB;
            }
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) {
            // Unsigned, so that bytes above 0x7F sort after ASCII even where char is signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // Skipped zeros can move i and j apart, so the remainders count, not the full sizes: a01
    // against a1b leaves 0 and 1.
    if ((a.size() - i) != (b.size() - j)) {
        return a.size() - i < b.size() - j;
    }
    return a < b;  // equal but for leading zeros: still a strict, total order
}

}  // namespace platform
