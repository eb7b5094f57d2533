#include "platform/posix/OwnTerminal.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform::posix {

// The terminal this process talks to the user through: whatever terminal its
// stdin, stdout or stderr are on (the same device), and its controlling
// terminal. A port that is one of them would be taken from the user (raw, no
// echo, no Ctrl+C). The controlling terminal is asked of the port itself: an
// fstat of /dev/tty describes /dev/tty, not the terminal behind it.
bool IsOwnTerminal(int fd) noexcept {
    struct stat port {};
    if (::fstat(fd, &port) != 0 || !S_ISCHR(port.st_mode)) {
        return false;
    }
    struct stat own {};
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::isatty(stream) && ::fstat(stream, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == port.st_rdev) {
            return true;
        }
    }
    const pid_t session = ::tcgetsid(fd);  // fails unless it is some session's controlling terminal
    return session != -1 && session == ::getsid(0);
}

}  // namespace platform::posix
