/*
 * Reads and sets DTR and RTS, and carries out EscapeCommFunction. DtrFor and RtsFor turn a DCB's
 * control modes into the optional states that ApplyControlModes takes, where an empty one leaves
 * the line alone. Errors travel as errno values, 0 for success, until EscapeCommFunction passes
 * them to Fail.
 */
#include "platform/posix/ModemLineCalls.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "platform/posix/LastError.h"
#include "platform/posix/PortTable.h"
#include "platform/posix/SignalSafeCalls.h"
#include "platform/posix/Signals.h"

namespace platform::posix {

bool NoModemLines(int error) noexcept { return error == ENOTTY || error == EINVAL; }

ModemLines ReadModemLines(int fd) noexcept {
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) {
        return std::nullopt;
    }
    return lines;
}

// A port without modem lines counts as success, and RTS is then not tried after DTR. Any other DTR
// error returns before RTS is touched; an RTS error leaves the DTR change in place.
int ApplyControlModes(int fd, std::optional<bool> dtr, std::optional<bool> rts) noexcept {
    if (dtr) {
        int error = SetModemLine(fd, TIOCM_DTR, *dtr);
        if (NoModemLines(error)) {
            return 0;
        }
        if (error != 0) {
            return error;
        }
    }
    if (rts) {
        int error = SetModemLine(fd, TIOCM_RTS, *rts);
        if (error != 0 && !NoModemLines(error)) {
            return error;
        }
    }
    return 0;
}

std::optional<bool> DtrFor(const DCB& dcb) noexcept {
    switch (dcb.fDtrControl) {
        case DTR_CONTROL_DISABLE: return false;
        case DTR_CONTROL_ENABLE: return true;
        default: return std::nullopt;
    }
}

std::optional<bool> RtsFor(const DCB& dcb) noexcept {
    switch (dcb.fRtsControl) {
        case RTS_CONTROL_DISABLE: return false;
        case RTS_CONTROL_ENABLE: return true;
        default: return std::nullopt;  // the handshake drives RTS
    }
}

BOOL PosixPlatform::EscapeCommFunction(HANDLE file, DWORD function) {
    // Declared before port, so it is destroyed after it.
    const SignalsHeld held;
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    const int fd = port->fd.Get();
    int error = 0;
    // Unlike ApplyControlModes, this reports ENOTTY or EINVAL from a port without modem lines as a
    // failure.
    switch (function) {
        case SETDTR: error = SetModemLine(fd, TIOCM_DTR, true); break;
        case CLRDTR: error = SetModemLine(fd, TIOCM_DTR, false); break;
        case SETRTS: error = SetModemLine(fd, TIOCM_RTS, true); break;
        case CLRRTS: error = SetModemLine(fd, TIOCM_RTS, false); break;
        // As if XOFF had been received: output stops until SETXON.
        case SETXOFF: error = ::tcflow(fd, TCOOFF) == 0 ? 0 : errno; break;
        case SETXON: error = ::tcflow(fd, TCOON) == 0 ? 0 : errno; break;
        default: error = EINVAL; break;
    }
    return error == 0 ? kTrue : Fail(error);
}

}  // namespace platform::posix
