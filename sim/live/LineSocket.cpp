/*
 * Sets up a listening Unix socket in a temporary folder of its own and, beside it, a small count
 * file mapped shared with whoever else maps it. Make builds both in a local LineSocket and returns
 * it only when each step has worked. On an early return the reason is in error, and the local
 * object's members give back what was already made.
 */
#include "sim/live/LineSocket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace live {

void LineSocket::Unmap::operator()(vantrel_lines_count* count) const { ::munmap(count, sizeof *count); }

std::optional<LineSocket> LineSocket::Make(std::uint64_t device, std::string& error) {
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
    // sun_path must also hold the closing null, so a path of exactly its size is already too long:
    // with Linux's 108 bytes, 107 characters fit.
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

    // Written whole before anyone can map it: the library checks the magic.
    const std::string countPath = s.path_ + VANTREL_LINES_COUNT_SUFFIX;
    // Needed only until the mapping exists: the file closes when Make returns, and the mapping
    // stays valid until Unmap.
    const platform::posix::UniqueFd file(::open(countPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const vantrel_lines_count initial{
        .magic = VANTREL_LINES_COUNT_MAGIC, .written = 0, .device = device, .sent = 0, .errorsChanged = 1};
    void* map = MAP_FAILED;
    if (file.Valid() && ::write(file.Get(), &initial, sizeof initial) == static_cast<ssize_t>(sizeof initial)) {
        map = ::mmap(nullptr, sizeof initial, PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0);
    }
    if (map == MAP_FAILED) {
        error = "cannot make " + countPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    s.count_.reset(static_cast<vantrel_lines_count*>(map));
    return s;
}

}  // namespace live
