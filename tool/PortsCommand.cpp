// vantrel-tool ports: the serial ports a user could mean, from what the system
// lists (nothing is opened).
#include <cstdio>

#include "tool/Command.h"
#include "tool/Failure.h"

namespace tool {

namespace {

std::string UsbId(const platform::SerialPortInfo& port) {
    if (!port.usbVendor || !port.usbProduct) return {};
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(*port.usbVendor),
                  static_cast<unsigned>(*port.usbProduct));
    return text;
}

// The system's own name is shown where it says more than the path: COM5 is
// \Device\VCP0 to Windows, but /dev/ttyUSB0 is just ttyUSB0.
bool NameAddsToPath(const platform::SerialPortInfo& port) {
    if (port.name.empty() || port.name == port.path) return false;
    return !(port.path.size() > port.name.size() &&
             port.path.compare(port.path.size() - port.name.size(), port.name.size(), port.name) == 0 &&
             port.path[port.path.size() - port.name.size() - 1] == '/');
}

// One line: the path, two blanks, then what is known, comma-separated:
// /dev/ttyUSB0  USB 0403:6001, FTDI, FT232R USB UART, serial A50285BI, driver ftdi_sio, /dev/serial/by-id/usb-...
std::string TextLine(const platform::SerialPortInfo& port) {
    std::string line = port.path;
    std::vector<std::string> parts;
    if (const std::string usb = UsbId(port); !usb.empty()) parts.push_back("USB " + usb);
    for (const std::string* part : {&port.manufacturer, &port.product, &port.friendlyName}) {
        if (!part->empty()) parts.push_back(*part);
    }
    if (!port.serialNumber.empty()) parts.push_back("serial " + port.serialNumber);
    if (!port.driver.empty()) parts.push_back("driver " + port.driver);
    if (NameAddsToPath(port)) parts.push_back(port.name);
    if (!port.byIdPath.empty()) parts.push_back(port.byIdPath);
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "  " : ", ") + parts[i];
    return line + "\n";
}

std::string JsonLine(const platform::SerialPortInfo& port) {
    std::string object = "{\"path\":" + JsonString(port.path) + ",\"name\":" + JsonString(port.name);
    const auto number = [](const std::optional<std::uint16_t>& v) {
        return v ? std::to_string(*v) : std::string("null");
    };
    object += ",\"usb_vendor\":" + number(port.usbVendor) + ",\"usb_product\":" + number(port.usbProduct);
    object += ",\"manufacturer\":" + JsonString(port.manufacturer) + ",\"product\":" + JsonString(port.product);
    object += ",\"serial_number\":" + JsonString(port.serialNumber) + ",\"driver\":" + JsonString(port.driver);
    object += ",\"friendly_name\":" + JsonString(port.friendlyName) + ",\"by_id_path\":" + JsonString(port.byIdPath) + "}";
    return object;
}

int Run(const Arguments& arguments, Environment& env) {
    const std::vector<platform::SerialPortInfo> ports = env.ListSerialPorts();
    if (arguments.Has("--json")) {
        std::string text = "[";
        for (std::size_t i = 0; i < ports.size(); ++i) text += (i == 0 ? "" : ",") + JsonLine(ports[i]);
        env.Out(text + "]\n");
        return exit_status::Done;
    }
    if (ports.empty()) {
        // Not an error, but an empty output alone would leave a user guessing.
        env.Err("vantrel-tool: no serial ports found\n");
        return exit_status::Done;
    }
    std::string text;
    for (const platform::SerialPortInfo& port : ports) text += TextLine(port);
    env.Out(text);
    return exit_status::Done;
}

}  // namespace

const Command& PortsCommand() {
    static const Command command{
        "ports",
        "ports [--json]",
        "list the serial ports and what is known of each",
        "Lists the serial ports a download interface could be on, one per line: the\n"
        "name to pass to the other commands, then what the system knows about it\n"
        "(USB vendor:product, manufacturer, product, friendly name, serial number,\n"
        "driver, and on Linux the /dev/serial/by-id link, which names the same\n"
        "adapter whichever USB socket it is in). No port is opened.\n\n"
        "  --json   one JSON array of objects instead\n",
        {},
        {"--json"},
        &Run,
    };
    return command;
}

}  // namespace tool
