// The port list from a fake sysfs and /dev tree: which ttys are listed, and
// what is said about each. No test looks at the machine's own devices.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "PosixTestSupport.h"
#include "platform/SerialPorts.h"
#include "platform/posix/SerialPortScan.h"

namespace {

namespace fs = std::filesystem;
using platform::SerialPortInfo;
using posix_test::TempDir;

using Attributes = std::map<std::string, std::string>;

// A sysfs and /dev tree in a temporary folder, shaped as the kernel and udev
// shape the real ones: devices under sys/devices, drivers under sys/bus, the
// ttys as links in sys/class/tty, each with a `device` link up to its device.
class FakeTree {
public:
    fs::path Root() const { return temp_.Path(); }

    // A device folder with its attribute files, its driver and its subsystem.
    fs::path Device(const std::string& path, const Attributes& attributes = {}, const std::string& bus = "",
                    const std::string& driver = "") {
        fs::path folder = Root() / "sys" / "devices" / path;
        fs::create_directories(folder);
        for (const auto& [name, value] : attributes) {
            std::ofstream(folder / name) << value << "\n";
        }
        if (!bus.empty()) {
            fs::create_directories(Root() / "sys" / "bus" / bus / "drivers");
            fs::create_directory_symlink(fs::relative(Root() / "sys" / "bus" / bus, folder), folder / "subsystem");
            if (!driver.empty()) {
                const fs::path driverFolder = Root() / "sys" / "bus" / bus / "drivers" / driver;
                fs::create_directories(driverFolder);
                fs::create_directory_symlink(fs::relative(driverFolder, folder), folder / "driver");
            }
        }
        return folder;
    }

    // A tty below a device (or a virtual one when devicePath is empty), with
    // its own attributes (type, irq...).
    void Tty(const std::string& name, const std::string& devicePath, const Attributes& attributes = {}) {
        const fs::path parent = Root() / "sys" / "devices" / (devicePath.empty() ? "virtual" : devicePath);
        const fs::path folder = parent / "tty" / name;
        fs::create_directories(folder);
        for (const auto& [attribute, value] : attributes) {
            std::ofstream(folder / attribute) << value << "\n";
        }
        if (!devicePath.empty()) {
            fs::create_directory_symlink("../..", folder / "device");
        }
        const fs::path classFolder = Root() / "sys" / "class" / "tty";
        fs::create_directories(classFolder);
        fs::create_directory_symlink(fs::relative(folder, classFolder), classFolder / name);
    }

    // A udev link in dev/serial/by-id, relative as udev makes them.
    void ById(const std::string& link, const std::string& tty) {
        const fs::path folder = Root() / "dev" / "serial" / "by-id";
        fs::create_directories(folder);
        fs::create_symlink("../../" + tty, folder / link);
    }

    // A USB adapter of the usb-serial kind: USB device, interface, usb-serial
    // port, tty.
    void UsbSerialAdapter(const std::string& usbPath, const std::string& tty, const Attributes& usbAttributes,
                          const std::string& driver) {
        Device(usbPath, usbAttributes, "usb", "usb");
        Device(usbPath + "/" + Leaf(usbPath) + ":1.0", {}, "usb", driver);
        Device(usbPath + "/" + Leaf(usbPath) + ":1.0/" + tty, {{"port_number", "0"}}, "usb-serial", driver);
        Tty(tty, usbPath + "/" + Leaf(usbPath) + ":1.0/" + tty);
    }

    std::vector<SerialPortInfo> List() const { return platform::ListSerialPorts(Root().string()); }

private:
    static std::string Leaf(const std::string& path) { return fs::path(path).filename().string(); }
    TempDir temp_;
};

const std::string kUsbBus = "pci0000:00/0000:00:14.0/usb1";

std::vector<std::string> Paths(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> paths;
    for (const auto& port : ports) paths.push_back(port.path);
    return paths;
}

TEST(SerialPortList, UsbAdapterWithItsAttributesAndByIdLink) {
    FakeTree tree;
    tree.Device(kUsbBus, {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"product", "xHCI Host Controller"}}, "usb",
                "usb");
    tree.UsbSerialAdapter(kUsbBus + "/1-3", "ttyGS0",
                          {{"idVendor", "0403"},
                           {"idProduct", "6001"},
                           {"manufacturer", "FTDI"},
                           {"product", "FT232R USB UART"},
                           {"serial", "A50285BI"}},
                          "ftdi_sio");
    tree.ById("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyGS0");

    const auto ports = tree.List();
    ASSERT_EQ(ports.size(), 1u);
    const SerialPortInfo& port = ports[0];
    EXPECT_EQ(port.path, "/dev/ttyGS0");
    EXPECT_EQ(port.name, "ttyGS0");
    EXPECT_EQ(port.usbVendor, 0x0403);
    EXPECT_EQ(port.usbProduct, 0x6001);
    EXPECT_EQ(port.manufacturer, "FTDI");
    EXPECT_EQ(port.product, "FT232R USB UART");
    EXPECT_EQ(port.serialNumber, "A50285BI");
    EXPECT_EQ(port.driver, "ftdi_sio");
    EXPECT_EQ(port.byIdPath, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(port.friendlyName, "");
}

// A CDC-ACM adapter: the tty hangs off the interface itself, and this one's
// USB device says neither who made it nor its serial number.
TEST(SerialPortList, AttributesThatAreMissingStayEmpty) {
    FakeTree tree;
    tree.Device(kUsbBus + "/1-2", {{"idVendor", "2341"}, {"idProduct", "0043"}}, "usb", "usb");
    tree.Device(kUsbBus + "/1-2/1-2:1.0", {{"bInterfaceClass", "02"}}, "usb", "cdc_acm");
    tree.Tty("ttyAMA0", kUsbBus + "/1-2/1-2:1.0");
    // A device with no driver bound and no USB ids above it.
    tree.Device("platform/mystery", {}, "platform");
    tree.Tty("ttyX0", "platform/mystery");

    const auto ports = tree.List();
    ASSERT_EQ(Paths(ports), (std::vector<std::string>{"/dev/ttyAMA0", "/dev/ttyX0"}));
    EXPECT_EQ(ports[0].usbVendor, 0x2341);
    EXPECT_EQ(ports[0].usbProduct, 0x0043);
    EXPECT_EQ(ports[0].driver, "cdc_acm");
    EXPECT_EQ(ports[0].manufacturer, "");
    EXPECT_EQ(ports[0].product, "");
    EXPECT_EQ(ports[0].serialNumber, "");
    EXPECT_EQ(ports[0].byIdPath, "");
    EXPECT_FALSE(ports[1].usbVendor);
    EXPECT_FALSE(ports[1].usbProduct);
    EXPECT_EQ(ports[1].driver, "");
}

// An id that is not four hex digits, or a vendor without a product, is no USB
// device: the walk goes on to the real one above it.
TEST(SerialPortList, MalformedUsbIdsAreNotTaken) {
    FakeTree tree;
    tree.Device(kUsbBus + "/1-4", {{"idVendor", "10c4"}, {"idProduct", "ea60"}, {"product", "CP2102"}}, "usb", "usb");
    tree.Device(kUsbBus + "/1-4/1-4:1.0", {{"idVendor", "zz"}, {"idProduct", "ea60"}}, "usb", "cp210x");
    tree.Device(kUsbBus + "/1-4/1-4:1.0/ttyGS0", {{"idVendor", "10c4"}}, "usb-serial", "cp210x");
    tree.Tty("ttyGS0", kUsbBus + "/1-4/1-4:1.0/ttyGS0");

    const auto ports = tree.List();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].usbVendor, 0x10c4);
    EXPECT_EQ(ports[0].usbProduct, 0xea60);
    EXPECT_EQ(ports[0].product, "CP2102");
    EXPECT_EQ(ports[0].driver, "cp210x");
}

// The serial core's own devices (bus serial-base, drivers "port" and "ctrl")
// sit between a UART's tty and its driver on newer kernels: the driver named
// is the UART's.
TEST(SerialPortList, PlatformUartKeptWithTheDriverAboveTheSerialCore) {
    FakeTree tree;
    tree.Device("platform/fe201000.serial", {}, "platform", "uart-pl011");
    tree.Device("platform/fe201000.serial/fe201000.serial:0", {}, "serial-base", "ctrl");
    tree.Device("platform/fe201000.serial/fe201000.serial:0/fe201000.serial:0.0", {}, "serial-base", "port");
    tree.Tty("ttyAMA0", "platform/fe201000.serial/fe201000.serial:0/fe201000.serial:0.0",
             {{"type", "32"}, {"irq", "29"}, {"iomem_base", "0xFE201000"}});

    const auto ports = tree.List();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].path, "/dev/ttyAMA0");
    EXPECT_EQ(ports[0].driver, "uart-pl011");
    EXPECT_FALSE(ports[0].usbVendor);
}

// A PC kernel registers ttySC0-ttySC3 (and more) whether or not a UART is there;
// the serial core says which are empty: their type is 0 (unknown). A ttyS
// with a real 16550A stays in the list.
TEST(SerialPortList, LegacySerialPortsWithoutAUartAreLeftOut) {
    FakeTree tree;
    tree.Device("pnp0/00:04", {{"id", "PNP0501"}}, "pnp", "serial");
    tree.Device("pnp0/00:04/00:04:0", {}, "serial-base", "ctrl");
    tree.Device("pnp0/00:04/00:04:0/00:04:0.0", {}, "serial-base", "port");
    tree.Tty("ttySC0", "pnp0/00:04/00:04:0/00:04:0.0", {{"type", "4"}, {"irq", "4"}, {"port", "0x3F8"}});
    tree.Device("platform/serial8250", {}, "platform", "serial8250");
    for (const std::string n : {"1", "2", "3", "10"}) {
        const std::string port = "platform/serial8250/serial8250:0/serial8250:0." + n;
        tree.Device(port, {}, "serial-base", "port");
        tree.Tty("ttyS" + n, port, {{"type", "0"}, {"irq", "0"}, {"port", "0x0"}});
    }
    // Virtual ttys have no device at all.
    tree.Tty("tty0", "");
    tree.Tty("console", "");
    tree.Tty("ptmx", "");

    const auto ports = tree.List();
    ASSERT_EQ(Paths(ports), (std::vector<std::string>{"/dev/ttySC0"}));
    EXPECT_EQ(ports[0].driver, "serial");
}

// by-id links to ttys that are not (or no longer) listed are ignored; each
// port takes the link that points to it, the first by name when several do.
TEST(SerialPortList, ByIdLinksGoToTheirOwnPortOnly) {
    FakeTree tree;
    tree.UsbSerialAdapter(kUsbBus + "/1-1", "ttyGS0", {{"idVendor", "067b"}, {"idProduct", "2303"}}, "pl2303");
    tree.UsbSerialAdapter(kUsbBus + "/1-2", "ttyGS1", {{"idVendor", "0403"}, {"idProduct", "6015"}}, "ftdi_sio");
    tree.ById("usb-Prolific_USB-Serial_Controller-if00-port0", "ttyGS0");
    tree.ById("usb-Gone_Adapter-if00-port0", "ttyGS7");
    tree.ById("usb-FTDI_b-if00-port0", "ttyGS1");
    tree.ById("usb-FTDI_a-if00-port0", "ttyGS1");

    const auto ports = tree.List();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].byIdPath, "/dev/serial/by-id/usb-Prolific_USB-Serial_Controller-if00-port0");
    EXPECT_EQ(ports[1].byIdPath, "/dev/serial/by-id/usb-FTDI_a-if00-port0");
}

TEST(SerialPortList, SortedByPathWithNumbersInOrder) {
    FakeTree tree;
    for (const std::string tty : {"ttyGS10", "ttyGS2", "ttyAMA0", "ttyGS1"}) {
        tree.UsbSerialAdapter(kUsbBus + "/1-" + tty, tty, {{"idVendor", "0403"}, {"idProduct", "6001"}}, "ftdi_sio");
    }
    EXPECT_EQ(Paths(tree.List()),
              (std::vector<std::string>{"/dev/ttyAMA0", "/dev/ttyGS1", "/dev/ttyGS2", "/dev/ttyGS10"}));
}

TEST(SerialPortList, NoTreeIsAnEmptyList) {
    TempDir temp;
    EXPECT_TRUE(platform::ListSerialPorts((fs::path(temp.Path()) / "absent").string()).empty());
    EXPECT_TRUE(platform::ListSerialPorts(temp.Path()).empty());
}

// The device link of a tty may point to something that has just gone (an
// adapter pulled out while we list): that tty is left out, the rest listed.
TEST(SerialPortList, ADanglingDeviceLinkIsLeftOut) {
    FakeTree tree;
    tree.UsbSerialAdapter(kUsbBus + "/1-1", "ttyGS0", {{"idVendor", "0403"}, {"idProduct", "6001"}}, "ftdi_sio");
    tree.UsbSerialAdapter(kUsbBus + "/1-2", "ttyGS1", {{"idVendor", "0403"}, {"idProduct", "6001"}}, "ftdi_sio");
    const fs::path deviceLink = tree.Root() / "sys" / "class" / "tty" / "ttyGS1" / "device";
    fs::remove(deviceLink);
    fs::create_directory_symlink("../../gone", deviceLink);

    EXPECT_EQ(Paths(tree.List()), (std::vector<std::string>{"/dev/ttyGS0"}));
}

TEST(CallOutDevices, OnlyTheCuEntriesOfTheFolder) {
    TempDir dev;
    for (const std::string name : {"cu.usbserial-A50285BI", "tty.usbserial-A50285BI", "cu.Bluetooth-Incoming-Port",
                                   "cu.usbmodem14101", "console", "cu."}) {
        dev.Write(name, "");
    }
    fs::create_directory(fs::path(dev.Path()) / "cu.folder");

    const auto ports = platform::posix::ListCallOutDevices(dev.Path());
    std::vector<std::string> names;
    for (const auto& port : ports) {
        names.push_back(port.name);
        EXPECT_EQ(port.path, (fs::path(dev.Path()) / port.name).string());
        EXPECT_FALSE(port.usbVendor);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"cu.Bluetooth-Incoming-Port", "cu.usbmodem14101", "cu.usbserial-A50285BI"}));
    EXPECT_TRUE(platform::posix::ListCallOutDevices(fs::path(dev.Path()) / "absent").empty());
}

// On POSIX a port is named by its path: every name is opened as typed, COM
// names and device prefixes included (they are files of the current folder).
TEST(PortNameToOpen, EveryNameIsOpenedAsTyped) {
    for (const char16_t* name : {u"/dev/ttyVTEST0", u"COM12", u"com10", u"\\\\.\\COM12", u"", u"port\u00e9"}) {
        EXPECT_TRUE(platform::PortNameToOpen(name) == name)
            << std::string(name, name + std::char_traits<char16_t>::length(name));
    }
}

// One port under several names: a pty, links to it (by-id style, a link to
// a link), its name with extra separators, another node of its device; a
// device by its number, a file by its resolved path. Nothing is opened.
TEST(PortIdentity, EveryNameOfADeviceIsOne) {
    posix_test::Pty pty;
    posix_test::Pty other;
    TempDir dir;
    const std::string link = dir.File("by-id");
    const std::string linkToLink = dir.File("again");
    const std::string file = dir.Write("file", "");
    const std::string fileLink = dir.File("file-link");
    ASSERT_EQ(::symlink(pty.path.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(link.c_str(), linkToLink.c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), fileLink.c_str()), 0);
    const std::string device = platform::PortIdentity(pty.path);
    for (const std::string& name : {link, linkToLink, "/dev//pts/../pts/" + pty.path.substr(pty.path.rfind('/') + 1)}) {
        EXPECT_EQ(platform::PortIdentity(name), device) << name;
    }
    EXPECT_NE(platform::PortIdentity(other.path), device);
    // A node of its own for the same device (as udev or mknod make them), where one may be made.
    struct stat info {};
    ASSERT_EQ(::stat(pty.path.c_str(), &info), 0);
    const std::string node = dir.File("node");
    if (::mknod(node.c_str(), S_IFCHR | 0600, info.st_rdev) == 0) {
        EXPECT_EQ(platform::PortIdentity(node), device);
    }
    EXPECT_EQ(platform::PortIdentity(fileLink), platform::PortIdentity(file));
    EXPECT_NE(platform::PortIdentity(file), device);
    // A name of nothing is itself, never the identity of another kind.
    EXPECT_NE(platform::PortIdentity(dir.File("missing")), platform::PortIdentity(file));
}

}  // namespace
