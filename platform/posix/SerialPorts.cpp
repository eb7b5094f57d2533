// Serial-port enumeration on Linux (sysfs) and macOS (/dev/cu.*). Nothing here
// opens a port: on Linux opening one can raise DTR, reset a board or block on a
// carrier, and a listing must not do that. Everything comes from sysfs files
// and links.
//
// Which ttys are listed (Linux):
// - a tty without a `device` link is virtual (tty0..., console, ptmx) and left out;
// - a tty whose `type` attribute reads 0 is a UART slot that the serial core
//   registered without finding a UART there (PORT_UNKNOWN: the legacy ttyS*
//   that every PC kernel registers), and is left out;
// - every other tty with a device is listed: USB adapters, platform UARTs,
//   PCI cards, the ttyS* that have a real UART behind them.
// The driver is that of the tty's device; where the serial core puts its own
// "port"/"ctrl" devices (bus serial-base) in between, the first driver above
// them. USB attributes come from the nearest ancestor that is a USB device
// (the one with idVendor and idProduct).
#include "platform/posix/SerialPortScan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/PortOrder.h"
#include "platform/Text.h"

namespace platform {

namespace fs = std::filesystem;

namespace posix {

namespace {

// The first line of a small sysfs attribute, without trailing white space;
// nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    if (in.bad()) {
        return std::nullopt;
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    return line;
}

std::string AttributeOrEmpty(const fs::path& file) { return ReadAttribute(file).value_or(std::string()); }

std::optional<std::uint16_t> HexId(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 4) {
        return std::nullopt;
    }
    std::uint16_t value = 0;
    const char* end = text->data() + text->size();
    auto [last, error] = std::from_chars(text->data(), end, value, 16);
    if (error != std::errc() || last != end) {
        return std::nullopt;
    }
    return value;
}

// The last part of where a link points, or nothing.
std::optional<std::string> LinkName(const fs::path& link) {
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error) {
        return std::nullopt;
    }
    target = target.lexically_normal();
    if (!target.has_filename()) {
        target = target.parent_path();
    }
    return target.filename().string();
}

// A device directory and the ones above it, up to (not including) the
// devices folder of the tree.
template <typename Visit>
void ForEachAncestor(const fs::path& device, const fs::path& devicesRoot, Visit visit) {
    fs::path at = device;
    // A real tree is at most a few dozen levels deep; the bound keeps a broken
    // fake tree from looping.
    for (int depth = 0; depth < 64 && !at.empty(); ++depth) {
        if (at == devicesRoot || at == at.root_path()) {
            return;
        }
        auto [mismatch, rest] = std::mismatch(devicesRoot.begin(), devicesRoot.end(), at.begin(), at.end());
        if (mismatch != devicesRoot.end()) {
            return;  // outside the devices folder
        }
        if (visit(at)) {
            return;
        }
        at = at.parent_path();
    }
}

std::string DriverOf(const fs::path& device, const fs::path& devicesRoot) {
    std::string driver;
    ForEachAncestor(device, devicesRoot, [&](const fs::path& at) {
        auto name = LinkName(at / "driver");
        if (!name) {
            return false;
        }
        if (LinkName(at / "subsystem") == std::optional<std::string>("serial-base")) {
            return false;  // the serial core's own layer: look above it
        }
        driver = *name;
        return true;
    });
    return driver;
}

void AddUsbAttributes(const fs::path& device, const fs::path& devicesRoot, SerialPortInfo& port) {
    ForEachAncestor(device, devicesRoot, [&](const fs::path& at) {
        auto vendor = HexId(ReadAttribute(at / "idVendor"));
        auto product = HexId(ReadAttribute(at / "idProduct"));
        if (!vendor || !product) {
            return false;
        }
        port.usbVendor = vendor;
        port.usbProduct = product;
        port.manufacturer = AttributeOrEmpty(at / "manufacturer");
        port.product = AttributeOrEmpty(at / "product");
        port.serialNumber = AttributeOrEmpty(at / "serial");
        return true;
    });
}

// The links of /dev/serial/<folder> (by-id, by-path), by the tty name they
// point to (the first link by name when there are several).
std::vector<std::pair<std::string, std::string>> SerialLinks(const fs::path& root, const char* folder) {
    std::vector<std::pair<std::string, std::string>> links;  // tty name, link name
    std::error_code error;
    for (fs::directory_iterator it(root / "dev" / "serial" / folder, error), end; !error && it != end;
         it.increment(error)) {
        if (auto tty = LinkName(it->path())) {
            links.emplace_back(*tty, it->path().filename().string());
        }
    }
    std::sort(links.begin(), links.end());
    return links;
}

}  // namespace

std::vector<SerialPortInfo> ListSysfsSerialPorts(const fs::path& root) {
    std::vector<SerialPortInfo> ports;
    std::error_code error;
    fs::path devicesRoot = fs::weakly_canonical(root / "sys" / "devices", error);
    if (error) {
        return ports;
    }
    const auto byId = SerialLinks(root, "by-id");
    const auto byPath = SerialLinks(root, "by-path");
    const auto linkFor = [](const std::vector<std::pair<std::string, std::string>>& links, const std::string& name,
                            const char* folder) {
        auto link = std::lower_bound(links.begin(), links.end(), std::make_pair(name, std::string()));
        return link != links.end() && link->first == name ? std::string("/dev/serial/") + folder + "/" + link->second
                                                          : std::string();
    };

    for (fs::directory_iterator it(root / "sys" / "class" / "tty", error), end; !error && it != end;
         it.increment(error)) {
        const fs::path tty = it->path();
        const std::string name = tty.filename().string();
        std::error_code ignored;
        if (!fs::is_symlink(tty / "device", ignored)) {
            continue;  // virtual: no hardware behind it
        }
        fs::path device = fs::canonical(tty / "device", ignored);
        if (ignored) {
            continue;  // the device went away while we looked
        }
        if (ReadAttribute(tty / "type") == std::optional<std::string>("0")) {
            continue;  // a UART slot without a UART
        }

        SerialPortInfo port;
        port.path = "/dev/" + name;
        port.name = name;
        port.driver = DriverOf(device, devicesRoot);
        AddUsbAttributes(device, devicesRoot, port);
        port.byIdPath = linkFor(byId, name, "by-id");
        port.byPathPath = linkFor(byPath, name, "by-path");
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return PortPathLess(a.path, b.path); });
    return ports;
}

std::vector<SerialPortInfo> ListCallOutDevices(const fs::path& devFolder) {
    std::vector<SerialPortInfo> ports;
    std::error_code error;
    for (fs::directory_iterator it(devFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (name.rfind("cu.", 0) != 0 || name.size() == 3 || it->is_directory(ignored)) {
            continue;
        }
        SerialPortInfo port;
        port.path = (devFolder / name).string();
        port.name = name;
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return PortPathLess(a.path, b.path); });
    return ports;
}

}  // namespace posix

std::string_view DefaultSerialPortRoot() {
#if defined(__APPLE__)
    return "/dev";
#else
    return "/";
#endif
}

std::u16string PortNameToOpen(std::u16string_view name) { return std::u16string(name); }

std::u16string PortNameFromUtf8(std::string_view name) { return BytesToUtf16(name); }

std::string PortIdentity(std::string_view name) {
    // Each kind of identity has its mark, so that no name is taken for another kind.
    const std::string path(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        return "device " + std::to_string(static_cast<unsigned long long>(info.st_rdev));
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return "path " + std::string(resolved);
    return "name " + path;
}

std::vector<SerialPortInfo> ListSerialPorts(std::string_view root) {
#if defined(__APPLE__)
    return posix::ListCallOutDevices(fs::path(root));
#else
    return posix::ListSysfsSerialPorts(fs::path(root));
#endif
}

}  // namespace platform
