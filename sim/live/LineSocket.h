// The socket on which the modem-line library reports the host's lines, in a
// folder of its own that goes with it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/posix/UniqueFd.h"
#include "sim/host/TempDir.h"

namespace live {

class LineSocket {
public:
    // Makes the folder and listens in it (non-blocking, close-on-exec);
    // nullopt with the reason in `error`.
    static std::optional<LineSocket> Make(std::string& error);

    const std::string& Path() const { return path_; }
    platform::posix::UniqueFd TakeListener() { return std::move(listener_); }

private:
    LineSocket() = default;
    std::unique_ptr<host::TempDir> dir_;  // removed last, with the socket in it
    std::string path_;
    platform::posix::UniqueFd listener_;
};

}  // namespace live
