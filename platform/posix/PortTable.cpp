#include "platform/posix/PortTable.h"

#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/posix/LowLatency.h"
#include "platform/posix/Signals.h"

namespace platform::posix {

Port::~Port() {
    const SignalsHeld held;
    ForgetPort(SignalEntry);
    // Undone in the reverse order of opening, the descriptor closed last.
    if (LowLatencySet) {
        RestoreLatency(Fd.Get());
    }
    if (Exclusive) {
        ::ioctl(Fd.Get(), TIOCNXCL);
    }
    if (Locked) {
        ::flock(Fd.Get(), LOCK_UN);
    }
    Fd.Reset();  // closed here, still held: close() may be a library's too
}

std::shared_ptr<Port> PosixPlatform::Find(HANDLE handle) {
    int fd = FdFromHandle(handle);
    std::lock_guard<std::mutex> lock(PortsMutex);
    auto found = Ports.find(fd);
    if (fd < 0 || found == Ports.end()) {
        Fail(EBADF);
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<Port> PosixPlatform::FindTerminal(HANDLE handle) {
    auto port = Find(handle);
    if (port && !port->Terminal) {
        Fail(ENOTTY);
        return nullptr;
    }
    return port;
}

}  // namespace platform::posix
