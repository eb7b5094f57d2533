// The socket on which the modem-line library reports the host's lines, and the
// count file beside it in which the library counts the bytes written to the
// port, in a folder of their own that goes with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix/UniqueFd.h"
#include "sim/LineProtocol.h"
#include "sim/host/TempDir.h"

namespace live {

class LineSocket {
public:
    // Makes the folder, the count file for the pty slave `device` (zero so
    // far) and listens in it (non-blocking, close-on-exec); nullopt with the
    // reason in `error`.
    static std::optional<LineSocket> Make(std::uint64_t device, std::string& error);

    const std::string& Path() const { return path_; }
    platform::posix::UniqueFd TakeListener() { return std::move(listener_); }
    // The count file, mapped for as long as this lives; read it atomically
    // (and write `sent`, which is the simulator's).
    vantrel_lines_count* Count() const { return count_.get(); }

private:
    struct Unmap {
        void operator()(vantrel_lines_count* count) const;
    };

    LineSocket() = default;
    std::unique_ptr<host::TempDir> dir_;  // removed last, with the socket in it
    std::string path_;
    platform::posix::UniqueFd listener_;
    std::unique_ptr<vantrel_lines_count, Unmap> count_;
};

}  // namespace live
