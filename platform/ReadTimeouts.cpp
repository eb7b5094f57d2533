/*
 * Turns a port's time-out settings into explicit limits for one read, testing the two special
 * MAXDWORD forms before the general sum.
 */
#include "platform/ReadTimeouts.h"

namespace platform {

ReadTimeouts ReadTimeoutsFor(const COMMTIMEOUTS& timeouts, DWORD count) noexcept {
    const DWORD interval = timeouts.ReadIntervalTimeout;
    const DWORD multiplier = timeouts.ReadTotalTimeoutMultiplier;
    const DWORD constant = timeouts.ReadTotalTimeoutConstant;
    ReadTimeouts rules;
    if (interval == kMaxDword && multiplier == 0 && constant == 0) {
        // A total of zero ends the read at once; an unset one would wait for the whole count.
        rules.total = std::chrono::milliseconds(0);
    } else if (interval == kMaxDword && multiplier == kMaxDword && constant != 0 && constant != kMaxDword) {
        rules.total = std::chrono::milliseconds(constant);
        rules.returnOnFirstBytes = true;
    } else {
        // Constant 50, multiplier 2 and count 10 give 70 ms.
        if (multiplier != 0 || constant != 0) rules.total = TotalTimeout(constant, multiplier, count);
        if (interval != 0 && interval != kMaxDword) rules.interval = std::chrono::milliseconds(interval);
    }
    return rules;
}

}  // namespace platform
