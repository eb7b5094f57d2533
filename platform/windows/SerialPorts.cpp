// Serial-port enumeration on Windows. Until the registry walk is in, the list
// is empty.
#include "platform/SerialPorts.h"

namespace platform {

std::string_view DefaultSerialPortRoot() { return "HARDWARE\\DEVICEMAP\\SERIALCOMM"; }

std::vector<SerialPortInfo> ListSerialPorts(std::string_view) { return {}; }

}  // namespace platform
