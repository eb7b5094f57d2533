// A pseudo-terminal of our own: the simulator's port and the tests' ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/UniqueFd.h"

namespace host {

using platform::posix::UniqueFd;

struct Pty {
    UniqueFd master;
    UniqueFd slave;
    std::string path;          // the slave's name, e.g. /dev/pts/3
    std::uint64_t device = 0;  // the slave's st_rdev
};

enum class Blocking { Yes, No };

// Opens a new pair: both ends close-on-exec and never our controlling terminal,
// the slave with the settings a new pty gets. nullopt on failure, with what
// failed and why in `error` (e.g. "cannot open a pseudo-terminal: ...").
std::optional<Pty> OpenPty(Blocking blocking, std::string& error);

}  // namespace host
