// Line errors as the driver counts them (TIOCGICOUNT, where it is offered), and
// what ClearCommError and fAbortOnError make of them; see PosixPlatform.h.
#pragma once

#include <optional>

#include "platform/Platform.h"

namespace platform::posix {

struct Port;

// The line errors a driver has counted since it was loaded, where it counts them.
struct LineErrorCounts {
    long frame = 0;
    long parity = 0;
    long overrun = 0;
    long breaks = 0;
};

// The driver's counts, or nothing for a pty or a driver that does not count.
std::optional<LineErrorCounts> ReadLineErrorCounts(int fd) noexcept;

// The CE_* bits of the errors counted between two readings.
DWORD LineErrorsBetween(const LineErrorCounts& before, const LineErrorCounts& now) noexcept;

// Whether a read or write must fail: the port aborts on errors (fAbortOnError)
// and a line error has been counted that ClearCommError has not yet reported.
bool Aborting(Port& port);

}  // namespace platform::posix
