// Serial-port enumeration on Linux and macOS. Until the sysfs and /dev/cu.*
// walks are in, the list is empty.
#include "platform/SerialPorts.h"

namespace platform {

std::string_view DefaultSerialPortRoot() {
#if defined(__APPLE__)
    return "/dev";
#else
    return "/";
#endif
}

std::vector<SerialPortInfo> ListSerialPorts(std::string_view) { return {}; }

}  // namespace platform
