// What the process sets up before anything else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/Platform.h"
#include "platform/posix/Signals.h"

namespace platform {

void PrepareProcess() noexcept {
    // A descriptor 0, 1 or 2 that the caller left closed would be the next one
    // open() returns: the port would become the console, and the tool's messages
    // would go out on the serial line. Opened in order, each takes its own number.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    // A console that goes away (a pipe whose reader ended) makes writes fail
    // with EPIPE; the run goes on, and its exit code says how it went.
    std::signal(SIGPIPE, SIG_IGN);
}

// std::terminate ends by abort (after the C++ runtime's handler has named the
// exception), so SIGABRT's handler covers both.
void PutPortsBackOnAbnormalEnd() noexcept { posix::HandleAbort(); }

}  // namespace platform
