#include "platform/posix/LineErrors.h"

#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/serial.h>  // TIOCGICOUNT's counters
#endif

#include <cerrno>
#include <mutex>

#include "platform/posix/LastError.h"
#include "platform/posix/PortTable.h"

namespace platform::posix {

std::optional<LineErrorCounts> ReadLineErrorCounts(int fd) noexcept {
#ifdef TIOCGICOUNT
    serial_icounter_struct counts{};
    if (::ioctl(fd, TIOCGICOUNT, &counts) != 0) {
        return std::nullopt;  // a pty, or a driver that does not count
    }
    return LineErrorCounts{counts.frame, counts.parity, counts.overrun, counts.brk};
#else
    static_cast<void>(fd);
    return std::nullopt;
#endif
}

// The CE_* bits of the errors counted between two readings.
DWORD LineErrorsBetween(const LineErrorCounts& before, const LineErrorCounts& now) noexcept {
    DWORD errors = 0;
    if (now.frame != before.frame) errors |= CE_FRAME;
    if (now.parity != before.parity) errors |= CE_RXPARITY;
    if (now.overrun != before.overrun) errors |= CE_OVERRUN;
    if (now.breaks != before.breaks) errors |= CE_BREAK;
    return errors;
}

bool Aborting(Port& port) {
    std::lock_guard<std::mutex> lock(port.mutex);
    if (!port.kept.fAbortOnError || !port.reported) {
        return false;
    }
    const auto now = ReadLineErrorCounts(port.fd.Get());
    return now && LineErrorsBetween(*port.reported, *now) != 0;
}

// Not held: it only reads the port's queues and counts (no interposed library
// sends anything for them), and the port's record is under its own mutex, which
// the handler never takes. The link clears before every exchange and every turn
// of the line, so holding would cost two system calls each time.
BOOL PosixPlatform::ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    const int fd = port->fd.Get();
    int inQueue = 0;
    int outQueue = 0;
    if (::ioctl(fd, FIONREAD, &inQueue) != 0 || ::ioctl(fd, TIOCOUTQ, &outQueue) != 0) {
        return Fail(errno);
    }
    // The errors counted since the last call, which clears them; where the
    // driver keeps no counts (ptys among them), none.
    DWORD counted = 0;
    if (auto now = port->countsErrors ? ReadLineErrorCounts(fd) : std::nullopt) {
        std::lock_guard<std::mutex> lock(port->mutex);
        if (port->reported) {
            counted = LineErrorsBetween(*port->reported, *now);
        }
        port->reported = now;
    }
    if (errors != nullptr) {
        *errors = counted;
    }
    if (status != nullptr) {
        *status = COMSTAT{};
        status->cbInQue = static_cast<DWORD>(inQueue < 0 ? 0 : inQueue);
        status->cbOutQue = static_cast<DWORD>(outQueue < 0 ? 0 : outQueue);
    }
    return kTrue;
}

}  // namespace platform::posix
