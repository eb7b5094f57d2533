// vantrel-tool ports: the serial ports a user could mean, from what the system
// lists (nothing is opened).
#include "platform/Text.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool {

namespace {

std::string UsbId(const platform::SerialPortInfo& port) {
    if (!port.usbVendor || !port.usbProduct) return {};
    return HexDigits(*port.usbVendor, 4, true) + ":" + HexDigits(*port.usbProduct, 4, true);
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
// /dev/ttyUSB0  USB 0403:6001, FTDI, FT232R USB UART, serial A50285BI, driver ftdi_sio, /dev/serial/by-id/usb-...,
//               /dev/serial/by-path/pci-...
// What the system says (a USB device names itself) is shown as names are.
std::string TextLine(const platform::SerialPortInfo& port) {
    using platform::ShownName;
    std::string line = ShownName(port.path);
    std::vector<std::string> parts;
    if (const std::string usb = UsbId(port); !usb.empty()) parts.push_back("USB " + usb);
    for (const std::string* part : {&port.manufacturer, &port.product, &port.friendlyName}) {
        if (!part->empty()) parts.push_back(ShownName(*part));
    }
    if (!port.serialNumber.empty()) parts.push_back("serial " + ShownName(port.serialNumber));
    if (!port.driver.empty()) parts.push_back("driver " + ShownName(port.driver));
    if (NameAddsToPath(port)) parts.push_back(ShownName(port.name));
    if (!port.byIdPath.empty()) parts.push_back(ShownName(port.byIdPath));
    if (!port.byPathPath.empty()) parts.push_back(ShownName(port.byPathPath));
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "  " : ", ") + parts[i];
    return line + "\n";
}

Json PortJson(const platform::SerialPortInfo& port) {
    const auto number = [](const std::optional<std::uint16_t>& v) { return v ? Json(*v) : Json(); };
    return {{"path", port.path},
            {"name", port.name},
            {"usb_vendor", number(port.usbVendor)},
            {"usb_product", number(port.usbProduct)},
            {"manufacturer", port.manufacturer},
            {"product", port.product},
            {"serial_number", port.serialNumber},
            {"driver", port.driver},
            {"friendly_name", port.friendlyName},
            {"by_id_path", port.byIdPath},
            {"by_path_path", port.byPathPath}};
}

int Run(const Arguments& arguments, Environment& env) {
    const std::vector<platform::SerialPortInfo> ports = env.ListSerialPorts();
    if (arguments.Has("--json")) {
        Json list = Json::array();
        for (const platform::SerialPortInfo& port : ports) list.push_back(PortJson(port));
        env.Out(JsonText(Json{{"ports", std::move(list)}}) + "\n");
        return exit_status::kDone;
    }
    if (ports.empty()) {
        // Not an error, but an empty output alone would leave a user guessing.
        if (!arguments.Has("--quiet")) env.Err("vantrel-tool: no serial ports found\n");
        return exit_status::kDone;
    }
    std::string text;
    for (const platform::SerialPortInfo& port : ports) text += TextLine(port);
    env.Out(text);
    return exit_status::kDone;
}

}  // namespace

const Command& PortsCommand() {
    static const Command kCommand{
        "ports",
        "ports",
        "ports [--json]",
        "list the serial ports and what is known of each",
        "Lists the serial ports a download interface could be on, one per line: the\n"
        "name to pass to the other commands, then what the system knows about it\n"
        "(USB vendor:product, manufacturer, product, friendly name, serial number,\n"
        "driver, and on Linux the /dev/serial/by-id link, which names the same\n"
        "adapter whichever USB socket it is in, and the /dev/serial/by-path link, which\n"
        "names the socket). No port is opened.\n\n"
        "  --json   one JSON object instead: {\"ports\":[{...}, ...]}\n",
        {},
        0,
        0,
        CommonOptions(),
        &Run,
    };
    return kCommand;
}

}  // namespace tool
