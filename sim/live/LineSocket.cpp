#include "sim/live/LineSocket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace live {

std::optional<LineSocket> LineSocket::Make(std::string& error) {
    LineSocket s;
    try {
        s.dir_ = std::make_unique<host::TempDir>("vantrel-sim");
    } catch (const std::system_error& e) {
        error = "cannot make a folder for the line socket: " + e.code().message();
        return std::nullopt;
    }
    s.path_ = s.dir_->File("lines");
    s.listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!s.listener_.Valid() || s.path_.size() >= sizeof address.sun_path) {
        error = "cannot listen on " + s.path_ + ": " + std::strerror(s.listener_.Valid() ? ENAMETOOLONG : errno);
        return std::nullopt;
    }
    std::memcpy(address.sun_path, s.path_.c_str(), s.path_.size() + 1);
    if (::bind(s.listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener_.Get(), 16) != 0) {
        error = "cannot listen on " + s.path_ + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return s;
}

}  // namespace live
