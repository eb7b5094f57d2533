// The two port walks of the POSIX layer, each on a tree given to it, so that
// both can be tested on the same machine with a fake tree. ListSerialPorts
// uses the one of the OS it was built for.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/SerialPorts.h"

namespace platform::posix {

// Linux: the ttys of root/sys/class/tty with a device behind them, described
// from sysfs alone, and the root/dev/serial/by-id and by-path links that
// point to them.
// Paths in the result are the ones to pass on the real system (/dev/ttyUSB0),
// whatever the root.
std::vector<SerialPortInfo> ListSysfsSerialPorts(const std::filesystem::path& root);

// macOS: the call-out devices (cu.*) in a /dev folder.
std::vector<SerialPortInfo> ListCallOutDevices(const std::filesystem::path& devFolder);

}  // namespace platform::posix
