// The names a user gives the tool, as hostile use gives them: one port under
// two names, a name whose bytes are not UTF-8, names with control bytes. Each
// port is the one named, opened once, and each name reaches a line for people
// in a form that no terminal takes for a command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ToolTestSupport.h"
#include "platform/SerialPorts.h"
#include "platform/Text.h"

namespace {

using namespace tool_test;

// ---- one port, two names -----------------------------------------------------------

struct Twice {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the line on stderr after "vantrel-tool: "
    friend void PrintTo(const Twice& c, std::ostream* os) { *os << c.name; }
};

class SamePortTwice : public ::testing::TestWithParam<Twice> {};

// COM7 has a computer; BY-ID links to it, LINK-A and LINK-B to one other device.
TEST_P(SamePortTwice, IsAUsageErrorBeforeAnyPortIsOpened) {
    const Twice& c = GetParam();
    ToolBench bench(sim::Computer::D9);
    bench.env.identities = {{"BY-ID", "COM7"}, {"LINK-A", "tty 5"}, {"LINK-B", "tty 5"}};
    TempFolder folder;
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        if (arg == "DIR") arg = folder.File("");
    }
    EXPECT_EQ(bench.env.Run(args), 2);
    EXPECT_EQ(bench.env.err, "vantrel-tool: " + c.error + " (see: vantrel-tool " + args[0] + " --help)\n");
    EXPECT_EQ(bench.env.out, "");
    EXPECT_TRUE(bench.world.Opens().empty());
    EXPECT_TRUE(folder.Names().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, SamePortTwice,
    ::testing::Values(
        Twice{"TheSameName", {"identify", "COM7", "COM7"}, "COM7 is given twice"},
        Twice{"ALinkAndItsDevice", {"backup", "COM7", "BY-ID", "--into", "DIR"}, "COM7 and BY-ID are the same port"},
        Twice{"TwoLinksToOneDevice",
              {"verify", "COM5", "LINK-A", "LINK-B", "--from", "DIR"},
              "LINK-A and LINK-B are the same port"},
        Twice{"AfterOthers",
              {"restore", "LINK-A", "COM7", "COM5", "BY-ID", "--from", "DIR", "--dry-run"},
              "COM7 and BY-ID are the same port"},
        Twice{"ShownEscaped", {"identify", "COM\x1b", "COM\x1b"}, "'COM'$'\\033' is given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SamePortTwice, WithJsonTheErrorIsTheResult) {
    ToolBench bench(sim::Computer::D9);
    bench.env.identities = {{"BY-ID", "COM7"}};
    EXPECT_EQ(bench.env.Run({"identify", "BY-ID", "COM7", "--json"}), 2);
    const auto json = nlohmann::json::parse(bench.env.out);
    EXPECT_EQ(json["error"]["kind"], "usage");
    EXPECT_EQ(json["error"]["message"], "BY-ID and COM7 are the same port");
    EXPECT_TRUE(bench.world.Opens().empty());
}

// ---- a name that is not UTF-8 --------------------------------------------------------

// The tool has its arguments as UTF-8 from its entry point: on POSIX the
// bytes as they are, any bytes; on Windows the UTF-16 with its lone
// surrogates in their three-byte form. Either way the port opened is the one
// of that name, not its twin with U+FFFD where the odd bytes were; each line
// shows the name escaped, and --json stays valid JSON.
TEST(NotUtf8, TheNamedPortIsOpenedAndItsNameShownEscaped) {
    struct Case {
        const char* name;
        std::string argument;
        std::string shown;
    };
    const Case cases[] = {
        {"a byte that is no UTF-8", "COM\xFF", "'COM'$'\\377'"},
        {"a lone surrogate's three bytes", "COM\xED\xB3\xBF", "'COM'$'\\355\\263\\277'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string exact = platform::PortNameFromUtf8(c.argument);
        const std::u16string twin = platform::Utf8ToUtf16(c.argument);
        // Where names are text (Windows), a byte that is no UTF-8 names no other port.
        if (exact == twin) continue;
        sim::DiveComputer computer(sim::Computer::D9);
        sim::DownloadInterface iface(sim::InterfaceType::D, &computer);
        sim::VirtualWorld world;
        world.AddPort(exact);
        world.Attach(exact, iface);
        world.AddPort(twin);  // nothing on its cable
        FakeEnvironment env(world);
        EXPECT_EQ(env.Run({"identify", c.argument, "--interface", "d"}), 0) << env.err;
        EXPECT_EQ(env.out.substr(0, env.out.find('\n')), "port:            " + c.shown);

        // Nothing on the cable: the error line names the port escaped.
        sim::VirtualWorld empty;
        empty.AddPort(exact);
        FakeEnvironment failing(empty);
        EXPECT_EQ(failing.Run({"identify", c.argument, "--interface", "d", "--json", "--quiet"}), 1);
        EXPECT_EQ(failing.err.substr(0, failing.err.find('\n')),
                  "vantrel-tool: " + c.shown + ": no dive computer answered (D-type interface tried)");
        const auto json = nlohmann::json::parse(failing.out);
        EXPECT_EQ(json["error"]["kind"], "no-dive-computer");
        EXPECT_EQ(json["error"]["port"].get<std::string>().substr(0, 3), "COM");
    }
}

// ---- control bytes -------------------------------------------------------------------

// Whether the text holds a byte that a terminal takes for a command: a control
// byte other than the line break, or DEL.
bool HoldsControlBytes(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    }
    return false;
}

// Names and arguments with escape sequences, bells, carriage returns and line
// breaks, where each is shown: errors, usage errors, progress and summaries.
TEST(ControlBytes, ReachNoLineRaw) {
    TempFolder folder;
    const std::string dir = folder.File("");
    const std::string title = "\x1b]0;owned\x07";  // sets a terminal's title
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;  // the first line on stderr
    };
    const Case cases[] = {
        {"a port that does not exist",
         {"identify", "\x1b[2JCOM9"},
         "vantrel-tool: ''$'\\033''[2JCOM9': no such port (system error 2); vantrel-tool ports lists the serial "
         "ports of this computer"},
        {"a file that does not exist", {"show", dir + "a\nb.vbk"}, "vantrel-tool: '" + dir + "a'$'\\n''b.vbk': "},
        {"an argument too many", {"show", "x.vbk", "\a"}, "vantrel-tool: unexpected argument ''$'\\a' (see: "},
        {"an unknown option", {"identify", "--\x1b[8m"}, "vantrel-tool: unknown option '--'$'\\033''[8m' (see: "},
        {"a value refused", {"identify", "COM7", "--interface", "d\r"}, "vantrel-tool: --interface takes d or c2v2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolBench bench(sim::Computer::D9);
        bench.env.Run(c.args);
        const std::string& err = bench.env.err;
        EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
        EXPECT_FALSE(HoldsControlBytes(err)) << err;
        EXPECT_FALSE(HoldsControlBytes(bench.env.out)) << bench.env.out;
    }

    // Several ports: progress lines after each port's name, and a summary
    // line each. The second port has a world of its own, with nothing on its
    // cable, so that both jobs run at once.
    ToolBench bench(sim::Computer::D9);
    sim::VirtualWorld other;
    other.AddPort(platform::Utf8ToUtf16(title));
    bench.env.PortWorld(title, other);
    EXPECT_EQ(bench.env.Run({"identify", "COM7", title, "--interface", "d"}), 1);
    const std::string& err = bench.env.err;
    const std::string shown = "''$'\\033'']0;owned'$'\\a'";
    EXPECT_NE(err.find(shown + ": D-type interface: attempt 4 of 4\n"), std::string::npos) << err;
    EXPECT_NE(err.find("vantrel-tool: " + shown + ": no dive computer answered"), std::string::npos) << err;
    EXPECT_NE(bench.env.out.find("\n" + shown + ": failed: no dive computer answered"), std::string::npos)
        << bench.env.out;
    EXPECT_FALSE(HoldsControlBytes(err)) << err;
    EXPECT_FALSE(HoldsControlBytes(bench.env.out)) << bench.env.out;
}

}  // namespace
