// Low latency on the real tool's port: the modem-line library plays a serial
// driver's TIOCGSERIAL/TIOCSSERIAL on the simulator's pty and logs every
// request, so the test sees what the port layer asked of the driver and when
// it put it back, around a whole reset.
#include <gtest/gtest.h>

#include <thread>

#include "Live.h"

namespace e2e {
namespace {

const std::string kSuccess = "\nBeginning Reset Proceedure\nSuccess\n";

struct Driver {
    const char* name;
    std::map<std::string, std::string> env;  // how the played driver behaves
    std::string requests;                    // what the tool must ask of it, in order
    friend void PrintTo(const Driver& d, std::ostream* os) { *os << d.name; }
};

class LowLatency : public ::testing::TestWithParam<Driver> {};

// The reset tool goes through the same port layer as everything else: it gets
// low latency too, and its transcript and frames stay as they are.
TEST_P(LowLatency, AskedForWhileThePortIsOpenAndPutBackBeforeItCloses) {
    const Driver& driver = GetParam();
    TempDir dir;
    const std::string serialLog = dir.File("serial.log");
    Simulator sim({"--computer", "D9"});
    auto env = sim.Env();
    env["VANTREL_SIM_SERIAL_LOG"] = serialLog;
    env.insert(driver.env.begin(), driver.env.end());

    Process tool({kResetTool, sim.Port()}, env);
    ASSERT_TRUE(tool.WaitForStdout(kPrompt, Ms{60'000})) << tool.Stdout() << tool.Stderr();
    // The port is closed before the pause: everything is in the log by now.
    EXPECT_EQ(ReadFile(serialLog), driver.requests);
    tool.Write("k");
    EXPECT_EQ(tool.Wait(Ms{10'000}), 0) << tool.Stderr();
    EXPECT_NE(tool.Stdout().find(kSuccess), std::string::npos) << tool.Stdout();
    EXPECT_EQ(tool.Stderr(), "");
    std::size_t resets = 0;
    for (const auto& frame : HostFrames(ParseWireLog(sim.Log()))) {
        resets += frame.bytes == std::vector<std::uint8_t>{0x0B, 0x00, 0x00, 0x0B};
    }
    EXPECT_EQ(resets, 3u) << sim.Log();
}

INSTANTIATE_TEST_SUITE_P(LiveResetTool, LowLatency,
                         ::testing::Values(
                             // Set at opening; at closing read again and cleared, then the close.
                             Driver{"Offered", {}, "get 0x0\nset 0x2000\nget 0x2000\nset 0x0\nclose\n"},
                             // Other flags of the driver are kept both ways.
                             Driver{"OtherFlagsKept",
                                    {{"VANTREL_SIM_SERIAL_FLAGS", "10000040"}},
                                    "get 0x10000040\nset 0x10002040\nget 0x10002040\nset 0x10000040\nclose\n"},
                             // Low latency already on: nothing to set, and nothing to put back.
                             Driver{"AlreadyOn", {{"VANTREL_SIM_SERIAL_FLAGS", "2000"}}, "get 0x2000\nclose\n"},
                             // Refused: the reset goes on as before, and nothing is undone.
                             Driver{"Refused", {{"VANTREL_SIM_SERIAL_REFUSE", "1"}}, "get 0x0\nset refused\nclose\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
