#include "platform/posix/LowLatency.h"

#include <sys/ioctl.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace platform::posix {

#if defined(__linux__) && defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)

// The whole structure goes back as it was read, with only the flag changed:
// the kernel lets an unprivileged user change ASYNC_LOW_LATENCY, not the rest.
bool RequestLowLatency(int fd) noexcept {
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0 || (settings.flags & ASYNC_LOW_LATENCY) != 0) {
        return false;
    }
    settings.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &settings) == 0;
}

void RestoreLatency(int fd) noexcept {
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0 || (settings.flags & ASYNC_LOW_LATENCY) == 0) {
        return;
    }
    settings.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &settings);
}

#else

bool RequestLowLatency(int) noexcept { return false; }
void RestoreLatency(int) noexcept {}

#endif

}  // namespace platform::posix
