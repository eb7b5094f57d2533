#include "sim/live/Port.h"

#include <termios.h>

#include <cerrno>
#include <cstring>

namespace live {

std::optional<host::Pty> OpenPort(std::string& error) {
    auto pty = host::OpenPty(host::Blocking::No, error);
    if (!pty) return std::nullopt;
    // A port as found after boot: 9600 8N1, receiver on, no modem control, and
    // nothing that would echo or translate bytes before the tool takes over.
    termios t{};
    if (::tcgetattr(pty->slave.Get(), &t) != 0) {
        error = "tcgetattr " + pty->path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL | HUPCL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    if (::tcsetattr(pty->slave.Get(), TCSANOW, &t) != 0) {
        error = "tcsetattr " + pty->path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return pty;
}

}  // namespace live
