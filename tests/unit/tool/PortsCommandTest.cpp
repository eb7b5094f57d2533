// vantrel-tool ports: one line per port, or one JSON object, from the list the
// platform gives (here a list of the test's own).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ToolTestSupport.h"

namespace {

using platform::SerialPortInfo;
using tool_test::FakeEnvironment;

// Has every text field set except friendlyName, so it shows the longest line and, in JSON, one
// empty string among full ones.
SerialPortInfo UsbAdapter() {
    SerialPortInfo port;
    port.path = "/dev/ttyGS0";
    port.name = "ttyGS0";
    port.usbVendor = 0x0403;
    port.usbProduct = 0x6001;
    port.manufacturer = "FTDI";
    port.product = "FT232R USB UART";
    port.serialNumber = "A50285BI";
    port.driver = "ftdi_sio";
    port.byIdPath = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    port.byPathPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    return port;
}

// Sets no USB numbers, which has to leave the USB part out of the line altogether instead of
// printing zeros.
SerialPortInfo PlatformUart() {
    SerialPortInfo port;
    port.path = "/dev/ttySC0";
    port.name = "ttySC0";
    port.driver = "serial";
    return port;
}

// Its name is not the end of its path, as it is for the POSIX ports, so the line has to show it as
// well. It has a friendlyName but no product or serial number.
SerialPortInfo WindowsAdapter() {
    SerialPortInfo port;
    port.path = "COM5";
    port.name = "\\Device\\VCP0";
    port.usbVendor = 0x10c4;
    port.usbProduct = 0xea60;
    port.manufacturer = "Silicon Labs";
    port.friendlyName = "Silicon Labs CP210x USB to UART Bridge (COM5)";
    port.driver = "silabser";
    return port;
}

// A port of which the system knows nothing more: the other fields keep their defaults, which JSON
// shows as null for the USB numbers and "" for the text.
SerialPortInfo Bare(const std::string& path, const std::string& name) {
    SerialPortInfo port;
    port.path = path;
    port.name = name;
    return port;
}

// One run of the tool over a list of the test's choosing. Each run below has an object of its own,
// so out and err hold the output of a single command.
struct PortsRun {
    sim::VirtualWorld world;
    // Built from world, so world has to stay declared above it: members are initialised in the
    // order of declaration.
    FakeEnvironment env{world};
    int Run(std::vector<SerialPortInfo> ports, const std::vector<std::string>& args) {
        // The list has to be in place before Run, which is when the command asks for it. The world
        // itself has no ports.
        env.ports = std::move(ports);
        return env.Run(args);
    }
};

TEST(PortsCommand, OneLinePerPortWithWhatIsKnown) {
    PortsRun run;
    EXPECT_EQ(run.Run({UsbAdapter(), PlatformUart(), WindowsAdapter(), Bare("COM7", "\\Device\\Serial0"),
                       Bare("/dev/cu.usbserial-1410", "cu.usbserial-1410")},
                      {"ports"}),
              0);
    // Empty fields vanish together with their comma. The name comes last, and only where the path
    // does not already end in it: ttyGS0 is left out, \Device\VCP0 is shown. USB numbers are four
    // hex digits, so 0x0403 reads 0403.
    EXPECT_EQ(run.env.out,
              "/dev/ttyGS0  USB 0403:6001, FTDI, FT232R USB UART, serial A50285BI, driver ftdi_sio, "
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, "
              "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
              "/dev/ttySC0  driver serial\n"
              "COM5  USB 10c4:ea60, Silicon Labs, Silicon Labs CP210x USB to UART Bridge (COM5), driver silabser, "
              "\\Device\\VCP0\n"
              "COM7  \\Device\\Serial0\n"
              "/dev/cu.usbserial-1410\n");
    EXPECT_EQ(run.env.err, "");
}

TEST(PortsCommand, JsonIsOneObjectWithEveryFieldOfEveryPort) {
    PortsRun run;
    EXPECT_EQ(run.Run({UsbAdapter(), WindowsAdapter(), Bare("COM7", "\\Device\\Serial0")}, {"ports", "--json"}), 0);
    // Compares the whole text, so the order of the keys is fixed too. The USB numbers are decimal
    // here: 0x0403 is 1027 and 0xea60 is 60000. Unlike the text form, no field is left out when it
    // is empty.
    EXPECT_EQ(run.env.out,
              "{\"ports\":[{\"path\":\"/dev/ttyGS0\",\"name\":\"ttyGS0\",\"usb_vendor\":1027,\"usb_product\":24577,"
              "\"manufacturer\":\"FTDI\",\"product\":\"FT232R USB UART\",\"serial_number\":\"A50285BI\","
              "\"driver\":\"ftdi_sio\",\"friendly_name\":\"\","
              "\"by_id_path\":\"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\","
              "\"by_path_path\":\"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\"},"
              "{\"path\":\"COM5\",\"name\":\"\\\\Device\\\\VCP0\",\"usb_vendor\":4292,\"usb_product\":60000,"
              "\"manufacturer\":\"Silicon Labs\",\"product\":\"\",\"serial_number\":\"\",\"driver\":\"silabser\","
              "\"friendly_name\":\"Silicon Labs CP210x USB to UART Bridge (COM5)\",\"by_id_path\":\"\","
              "\"by_path_path\":\"\"},"
              "{\"path\":\"COM7\",\"name\":\"\\\\Device\\\\Serial0\",\"usb_vendor\":null,\"usb_product\":null,"
              "\"manufacturer\":\"\",\"product\":\"\",\"serial_number\":\"\",\"driver\":\"\","
              "\"friendly_name\":\"\",\"by_id_path\":\"\",\"by_path_path\":\"\"}]}\n");
}

// Text that the system hands over goes into JSON escaped.
TEST(PortsCommand, JsonEscapesWhatTheSystemSays) {
    PortsRun run;
    SerialPortInfo port = Bare("COM9", "\\Device\\Odd");
    port.friendlyName = "Quote \" and\ttab";
    EXPECT_EQ(run.Run({port}, {"ports", "--json"}), 0);
    // Looks at the raw output instead of parsing it, since a parser would undo the very escapes in
    // question: \" for the quote and \t for the tab.
    EXPECT_NE(run.env.out.find("\"friendly_name\":\"Quote \\\" and\\ttab\""), std::string::npos) << run.env.out;
}

// A POSIX name may be any bytes: each byte that is not UTF-8 becomes U+FFFD,
// and the output stays one valid JSON object (a dump that threw would end the
// command instead).
TEST(PortsCommand, NamesThatAreNotUtf8GiveValidJson) {
    // Four ways to be wrong: a byte that UTF-8 never uses, a lead byte with nothing after it, a
    // surrogate (U+D800) in three bytes, and a value past the last code point, U+10FFFF.
    for (const std::string& name : {std::string("/dev/tty\xFF"), std::string("/dev/\xC3"),
                                    std::string("/dev/\xED\xA0\x80x"), std::string("ok\xF4\x90\x80\x80")}) {
        PortsRun run;
        EXPECT_EQ(run.Run({Bare(name, name)}, {"ports", "--json"}), 0);
        // An ASSERT, because parse below would throw on invalid text and hide the output that
        // explains why.
        ASSERT_TRUE(nlohmann::json::accept(run.env.out)) << run.env.out;
        const auto path = nlohmann::json::parse(run.env.out)["ports"][0]["path"].get<std::string>();
        // EF BF BD is U+FFFD in UTF-8.
        EXPECT_NE(path.find("\xEF\xBF\xBD"), std::string::npos) << path;
    }
}

// An empty list is an answer, not an error, so the status is 0. The remark goes to stderr to keep
// stdout empty for a script that reads it line by line.
TEST(PortsCommand, NoPortsSaysSoOnStderrAndSucceeds) {
    PortsRun text;
    EXPECT_EQ(text.Run({}, {"ports"}), 0);
    EXPECT_EQ(text.env.out, "");
    EXPECT_EQ(text.env.err, "vantrel-tool: no serial ports found\n");

    // With --json the empty array already says it, so stderr stays silent.
    PortsRun json;
    EXPECT_EQ(json.Run({}, {"ports", "--json"}), 0);
    EXPECT_EQ(json.env.out, "{\"ports\":[]}\n");
    EXPECT_EQ(json.env.err, "");
}

// Even the path of a port in the list is refused, with the usage status 2 and before any line is
// printed.
TEST(PortsCommand, TakesNoOperands) {
    PortsRun run;
    EXPECT_EQ(run.Run({UsbAdapter()}, {"ports", "/dev/ttyGS0"}), 2);
    EXPECT_EQ(run.env.out, "");
    EXPECT_NE(run.env.err, "");
}

}  // namespace
