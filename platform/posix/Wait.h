// Waiting until a descriptor can be read or written, up to a deadline.
#pragma once

#include "platform/posix/Deadline.h"

namespace platform::posix {

enum class Direction { Read, Write };

// 0 when the descriptor is ready, so that the next read or write either moves
// bytes or reports what went wrong; ETIMEDOUT when the deadline came first; EIO
// when the device hung up (for writing; for reading a hang-up counts as ready, so
// that bytes that arrived before it are still read); EBADF for a descriptor that
// is not open; otherwise the errno of the failed wait. Signals do not end the
// wait: it resumes with the time left.
int WaitUntilReady(int fd, Direction direction, const Deadline& deadline) noexcept;

}  // namespace platform::posix
