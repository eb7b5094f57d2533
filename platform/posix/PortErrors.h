// What a failed port call means on Linux and macOS: the errno's own words, and
// what the port's name tells beyond them (who may use it, who holds it, what it
// is). Nothing here opens the port or changes anything: the name is looked at
// with stat, realpath and the group database, the holders through /proc.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace platform::posix {

// "Permission denied": the system's text for the code (thread-safe).
std::string ErrnoWords(int code);
// "Permission denied, errno 13".
std::string ErrnoText(int code);

// See Platform::ExplainPortError. `path` is the port's name as bytes.
PortErrorReason ExplainPortErrno(PortStep step, DWORD code, const std::string& path);

// A process that has a port open.
struct PortHolder {
    long pid = 0;
    std::string command;  // its name as /proc/PID/comm gives it; empty when unreadable
    bool locked = false;  // it holds a lock on the port (flock, as this tool takes one), by /proc/locks
};

// The processes that have `path` (or what it links to) open, by their
// descriptors in /proc/*/fd, in pid order. Fails soft: where /proc is missing
// (macOS) or a process's descriptors may not be read (another user's), those
// processes are simply not found.
std::vector<PortHolder> FindPortHolders(const std::string& path);

}  // namespace platform::posix
