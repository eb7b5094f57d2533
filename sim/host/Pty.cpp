/*
 * Opens a pseudo-terminal pair and returns both ends with the slave's path and device number, or
 * no value and an error text. The master has to be granted and unlocked before its slave can be
 * opened.
 */
#include "sim/host/Pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace {

bool SetFlags(int fd, Blocking blocking) {
    const int fl = ::fcntl(fd, F_GETFL);
    const int wanted = blocking == Blocking::No ? fl | O_NONBLOCK : fl;
    // A failed F_GETFL stops the chain here, before `wanted`, then meaningless, is used.
    return fl >= 0 && ::fcntl(fd, F_SETFL, wanted) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

std::optional<Pty> OpenPty(Blocking blocking, std::string& error) {
    Pty pty;
    pty.master.Reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!pty.master.Valid() || !SetFlags(pty.master.Get(), blocking) || ::grantpt(pty.master.Get()) != 0 ||
        ::unlockpt(pty.master.Get()) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return std::nullopt;
    }
    char name[128];
    if (::ptsname_r(pty.master.Get(), name, sizeof name) != 0) {
        error = std::string("ptsname: ") + std::strerror(errno);
        return std::nullopt;
    }
    pty.path = name;
    // O_NOCTTY keeps the slave from becoming our controlling terminal when we lead a session
    // without one.
    const int flags = O_RDWR | O_NOCTTY | O_CLOEXEC | (blocking == Blocking::No ? O_NONBLOCK : 0);
    pty.slave.Reset(::open(name, flags));
    struct stat st {};
    if (!pty.slave.Valid() || ::fstat(pty.slave.Get(), &st) != 0) {
        error = "cannot open " + pty.path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // st_rdev identifies the terminal itself; st_dev would name the file system holding its node.
    pty.device = static_cast<std::uint64_t>(st.st_rdev);
    return pty;
}

}  // namespace host
