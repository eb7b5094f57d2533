// The system calls that writing a file safely is made of, behind one
// interface: the native one forwards to the system; a test hands in one that
// records their order (a file that reaches its name before it reached the disk
// is the fault no ordinary test sees) or makes one of them fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Files.h"

namespace platform::posix {

class FileCalls {
public:
    virtual ~FileCalls() = default;
    // As the system calls: -1 and errno on failure.
    virtual int Open(const char* path, int flags, mode_t mode) = 0;
    virtual ssize_t Write(int fd, const void* data, std::size_t size) = 0;
    virtual int Sync(int fd) = 0;  // fsync
    virtual int Close(int fd) = 0;
    // linkat(2) from `from` (a link followed, as /proc/self/fd/N must be) to `to`.
    virtual int Link(const char* from, const char* to) = 0;
    // rename(2) with `replace`; without, the system's rename that fails with
    // EEXIST rather than replace (EINVAL or ENOSYS where it has none).
    virtual int Rename(const char* from, const char* to, bool replace) = 0;
    virtual int Unlink(const char* path) = 0;
    // posix_fallocate(3): 0 or the error number.
    virtual int Reserve(int fd, off_t size) = 0;
};

FileCalls& NativeFileCalls();

// CreateOutputFile with the calls given.
std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size, bool replace,
                                             FileCalls& calls);

}  // namespace platform::posix
