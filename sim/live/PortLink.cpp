#include "sim/live/PortLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace live {

PortLink::~PortLink() {
    if (path_.empty()) return;
    // Only our own link: someone may have put something else there since.
    char target[512];
    const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == target_) ::unlink(path_.c_str());
}

bool PortLink::Make(const std::string& path, const std::string& target) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        ::unlink(path.c_str());  // a stale link, e.g. Wine's own or a previous run's
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) return false;
    path_ = path;
    target_ = target;
    return true;
}

}  // namespace live
