#include "platform/posix/PortTable.h"

#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/posix/LowLatency.h"
#include "platform/posix/Signals.h"

namespace platform::posix {

Port::~Port() {
    const SignalsHeld held;
    ForgetPort(signalEntry);
    // Undone in the reverse order of opening, the descriptor closed last.
    if (lowLatencySet) {
        RestoreLatency(fd.Get());
    }
    if (exclusive) {
        ::ioctl(fd.Get(), TIOCNXCL);
    }
    if (locked) {
        ::flock(fd.Get(), LOCK_UN);
    }
    fd.Reset();  // closed here, still held: close() may be a library's too
}

std::shared_ptr<Port> PosixPlatform::Find(HANDLE handle) {
    int fd = FdFromHandle(handle);
    std::lock_guard<std::mutex> lock(portsMutex_);
    auto found = ports_.find(fd);
    if (fd < 0 || found == ports_.end()) {
        Fail(EBADF);
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<Port> PosixPlatform::FindTerminal(HANDLE handle) {
    auto port = Find(handle);
    if (port && !port->terminal) {
        Fail(ENOTTY);
        return nullptr;
    }
    return port;
}

}  // namespace platform::posix
