// The signal handler cannot wake a thread by any means but an async-signal-safe
// call: it writes a byte into a pipe whose other end the waiting thread polls.
#include "platform/CancelWait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/posix/Signals.h"

namespace platform {

namespace {

std::mutex pipeMutex;
int wakePipe[2] = {-1, -1};
std::atomic<bool> woken{false};

// Made once, on the first wait or wake, and kept for the life of the process.
bool MakePipe() {
    const std::lock_guard<std::mutex> lock(pipeMutex);
    if (wakePipe[0] >= 0) return true;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    for (const int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakePipe[0] = fds[0];
    wakePipe[1] = fds[1];
    posix::WakeOnCancelRequest(fds[1]);
    return true;
}

void Poke() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);  // a full pipe wakes the reader as well
}

}  // namespace

bool WaitForCancelRequest() {
    if (!MakePipe()) return posix::CancelRequested();
    for (;;) {
        // Looked at after the pipe exists, so a request that came before it is seen here.
        if (posix::CancelRequested()) return true;
        if (woken.exchange(false)) return false;
        pollfd ready{wakePipe[0], POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return posix::CancelRequested();
        char drain[64];
        while (::read(wakePipe[0], drain, sizeof drain) > 0) {}
    }
}

void WakeCancelWait() {
    if (!MakePipe()) return;
    woken = true;
    Poke();
}

}  // namespace platform
