// One owned file descriptor, closed when its owner goes away.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform::posix {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : Fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.Fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return Fd; }
    bool Valid() const noexcept { return Fd >= 0; }
    int Release() noexcept { return std::exchange(Fd, -1); }

    // close() is not retried after EINTR: the descriptor is gone either way, and
    // closing it again could close one that another thread just opened.
    void Reset(int fd = -1) noexcept {
        if (Fd >= 0) {
            ::close(Fd);
        }
        Fd = fd;
    }

private:
    int Fd = -1;
};

}  // namespace platform::posix
