// What the POSIX seam keeps for each open handle, and how a call finds it.
#pragma once

#include <termios.h>

#include <mutex>
#include <optional>

#include "platform/Platform.h"
#include "platform/posix/LastError.h"
#include "platform/posix/LineErrors.h"
#include "platform/posix/LineSettings.h"
#include "platform/posix/PosixPlatform.h"
#include "platform/posix/UniqueFd.h"

namespace platform::posix {

// One open handle.
struct Port {
    UniqueFd fd;  // declared first, so it is closed after the destructor body ran
    bool terminal = false;
    bool locked = false;
    bool exclusive = false;
    bool lowLatencySet = false;  // we switched the driver's low latency on
    // What the port was found with at opening, for the exact restore.
    std::optional<termios> original;
    ModemLines originalLines;
    DCB originalDcb{};

    std::mutex mutex;  // guards the members below
    DCB kept = InitialKeptSettings();
    COMMTIMEOUTS timeouts{};  // all zero, as on a freshly opened port
    DWORD eventMask = 0;
    // The counts as ClearCommError last reported them (as found at opening
    // before that); nothing where the driver counts no line errors.
    std::optional<LineErrorCounts> reported;
    // The driver gave its counts at opening. One that refused them then keeps
    // none (a driver has the call or lacks it), so it is not asked before
    // every exchange and every turn of the line.
    bool countsErrors = false;
    int signalEntry = -1;  // where a terminating signal finds what to put back

    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    // Undoes the opening in reverse order, the signals held.
    ~Port();
};

template <typename Access>
BOOL PosixPlatform::WithKept(HANDLE handle, bool argumentGiven, Access access) {
    auto port = FindTerminal(handle);
    if (!port) {
        return kFalse;
    }
    if (!argumentGiven) {
        return Fail(EINVAL);
    }
    std::lock_guard<std::mutex> lock(port->mutex);
    access(*port);
    return kTrue;
}

}  // namespace platform::posix
