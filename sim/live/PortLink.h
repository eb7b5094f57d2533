// A symlink to the port (--link), e.g. a Wine prefix's dosdevices/com7, removed
// at the end if it is still ours.
#pragma once

#include <string>

namespace live {

class PortLink {
public:
    PortLink() = default;
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;
    ~PortLink();
    // Replaces a stale symlink at `path`, never anything else; false with errno.
    bool Make(const std::string& path, const std::string& target);

private:
    std::string path_;
    std::string target_;
};

}  // namespace live
