// The serial ports a user could mean, as the operating system lists them,
// without opening any of them. Linux: the ttys of /sys/class/tty that have a
// device behind them (legacy ttyS* without a real UART left out), with what
// sysfs and the /dev/serial/by-id links tell about them. macOS: /dev/cu.*.
// Windows: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, with the friendly
// name where the system has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SerialPortInfo {
    std::string path;                         // what to pass to the tools: /dev/ttyUSB0, COM5
    std::string name;                         // the system's own name: ttyUSB0, \Device\VCP0
    std::optional<std::uint16_t> usbVendor;   // USB vendor id, when the port is on USB
    std::optional<std::uint16_t> usbProduct;  // USB product id, when the port is on USB
    std::string manufacturer;                 // the rest is empty when the system does not say
    std::string product;
    std::string serialNumber;
    std::string driver;
    std::string friendlyName;
    std::string byIdPath;    // Linux: the /dev/serial/by-id link to it, which stays
                             // the same whichever USB socket the adapter is in
    std::string byPathPath;  // Linux: the /dev/serial/by-path link to it, which names
                             // the USB socket (or bus position) it is in
};

// Where the native enumeration looks: the root under which sys/class/tty and
// dev/serial/by-id and by-path are found ("/" on Linux), the folder of the cu.* devices on
// macOS ("/dev"), the key under HKEY_LOCAL_MACHINE on Windows
// ("HARDWARE\DEVICEMAP\SERIALCOMM"; a key that starts with "HKEY_CURRENT_USER\"
// is the current user's instead). Tests pass a tree or key of their own.
std::string_view DefaultSerialPortRoot();

// The ports found under root, sorted by path. Nothing found (or a root that does
// not exist) is an empty list, not an error.
std::vector<SerialPortInfo> ListSerialPorts(std::string_view root);
inline std::vector<SerialPortInfo> ListSerialPorts() { return ListSerialPorts(DefaultSerialPortRoot()); }

// The name to open for a port as the user names it (and as ports lists it).
// Windows finds COM1 to COM9 by their bare names only: COM10 and above must be
// opened as \\.\COM10, or the name is taken for a file. Everything else, and
// every name on POSIX, is returned as it is.
std::u16string PortNameToOpen(std::u16string_view name);

// The 16-bit name that the seam opens for a port that the tool has as UTF-8
// (its command line, as the entry point made it), with nothing lost on the
// way: the port opened is the one named. POSIX: a name is bytes, and those
// that are not UTF-8 travel as lone surrogates (BytesToUtf16), which the open
// turns back into the same bytes. Windows: the lone surrogates that the entry
// point kept (Utf16ToUtf8KeepingLoneSurrogates) come back as they were.
std::u16string PortNameFromUtf8(std::string_view name);

// What a port's name resolves to, without opening it: two names with the same
// identity are one port (a link and its device, COM5 and \\.\COM5). POSIX: a
// character device by its device number, anything else by its resolved path.
// Windows: a DOS device name by the device it stands for, anything else by
// its full path, case aside. A name that resolves to nothing is only itself.
std::string PortIdentity(std::string_view name);

}  // namespace platform
