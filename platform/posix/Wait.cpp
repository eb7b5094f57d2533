#include "platform/posix/Wait.h"

#include <cerrno>

// poll() on macOS does not support devices, so serial ports are waited for with
// select() there. The select variant can be built elsewhere to test it.
#if defined(__APPLE__) || defined(VANTREL_POSIX_WAIT_WITH_SELECT)
#define VANTREL_POSIX_USE_SELECT 1
#include <sys/select.h>
#else
#include <poll.h>
#endif

namespace platform::posix {

#if defined(VANTREL_POSIX_USE_SELECT)

int WaitUntilReady(int fd, Direction direction, const Deadline& deadline) noexcept {
    if (fd < 0) {
        return EBADF;
    }
    if (fd >= FD_SETSIZE) {
        return EINVAL;
    }
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval wait{};
        timeval* waitPointer = nullptr;
        if (!deadline.IsNever()) {
            auto left = std::chrono::ceil<std::chrono::microseconds>(deadline.Left()).count();
            wait.tv_sec = static_cast<decltype(wait.tv_sec)>(left / 1000000);
            wait.tv_usec = static_cast<decltype(wait.tv_usec)>(left % 1000000);
            waitPointer = &wait;
        }
        fd_set* readSet = direction == Direction::Read ? &set : nullptr;
        fd_set* writeSet = direction == Direction::Write ? &set : nullptr;
        int result = ::select(fd + 1, readSet, writeSet, nullptr, waitPointer);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (result > 0) {
            // A hang-up shows as readable or writable; the read or write reports it.
            return 0;
        }
        if (deadline.Passed()) {
            return ETIMEDOUT;
        }
    }
}

#else

int WaitUntilReady(int fd, Direction direction, const Deadline& deadline) noexcept {
    if (fd < 0) {
        return EBADF;
    }
    const short wanted = direction == Direction::Read ? POLLIN : POLLOUT;
    for (;;) {
        pollfd entry{fd, wanted, 0};
        int result = ::poll(&entry, 1, deadline.MillisecondsLeft());
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (result == 0) {
            if (deadline.Passed()) {
                return ETIMEDOUT;
            }
            continue;  // woke a little early; wait for the rest
        }
        if (entry.revents & POLLNVAL) {
            return EBADF;
        }
        if (direction == Direction::Write && (entry.revents & POLLHUP)) {
            return EIO;
        }
        if (entry.revents & wanted) {
            return 0;
        }
        if (entry.revents & (POLLERR | POLLHUP)) {
            return EIO;
        }
    }
}

#endif

}  // namespace platform::posix
