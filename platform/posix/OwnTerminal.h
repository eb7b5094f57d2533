// Whether a port is the terminal this process talks to the user through.
#pragma once

namespace platform::posix {

// The terminal of stdin, stdout or stderr (the same device), or the process's
// controlling terminal. A port that is one of them would be taken from the user
// (raw, no echo, no Ctrl+C).
bool IsOwnTerminal(int fd) noexcept;

}  // namespace platform::posix
