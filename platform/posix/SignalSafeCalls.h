// The calls that put a port back, written once for the port layer and for the
// signal handler that ends the process (Signals.cpp): only async-signal-safe
// system calls, no allocation, no locks. Each gives 0 or the errno of the call.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace platform::posix {

// tcsetattr, resumed after signals; a port that keeps being interrupted gives
// up with EINTR rather than hold the handler forever.
inline int SetAttributes(int fd, const termios& settings) noexcept {
    for (int tries = 0; tries < 100; ++tries) {
        if (::tcsetattr(fd, TCSANOW, &settings) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
    return EINTR;
}

// Raises (on) or drops one modem line (TIOCM_DTR, TIOCM_RTS) with TIOCMBIS/TIOCMBIC.
inline int SetModemLine(int fd, int line, bool on) noexcept {
    int bits = line;
    return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
}

}  // namespace platform::posix
