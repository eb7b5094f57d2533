// A port that another program holds with TIOCEXCL, as root: the kernel lets
// root open it anyway, so the tools must see the hold themselves, leave the
// port alone (no frame on the wire, its settings as they were) and keep the
// holder's exclusive mode. The holder is this test, on the simulator's port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>

#include "Live.h"

namespace e2e {
namespace {

struct Holder {
    int fd = -1;
    explicit Holder(const std::string& port) : fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_GE(fd, 0) << port;
        EXPECT_EQ(::ioctl(fd, TIOCEXCL), 0);
    }
    ~Holder() {
        if (fd >= 0) ::close(fd);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool StillExclusive() const {
        int exclusive = 0;
        return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }
};

struct Attempt {
    const char* name;
    std::vector<std::string> args;  // after the program, before the port
    bool companion;
    std::string error;  // vantrel-tool: how its one error line begins, after the port's name
    friend void PrintTo(const Attempt& r, std::ostream* os) { *os << r.name; }
};

class HeldExclusively : public ::testing::TestWithParam<Attempt> {};

TEST_P(HeldExclusively, IsBusyAndTheHoldIsKept) {
#ifndef TIOCGEXCL
    GTEST_SKIP() << "the system cannot tell whether a port is held exclusively";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "only root opens a port that another program holds exclusively";
    const Attempt& run = GetParam();
    Simulator sim({"--computer", "D9"});
    const termios found = SettingsOf(sim.Port());
    const Holder holder(sim.Port());
    std::vector<std::string> argv{run.companion ? kCompanion : kResetTool};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    argv.push_back(sim.Port());
    Process tool(argv, sim.Env());
    tool.CloseStdin();  // the reset tool's pause ends at once
    EXPECT_EQ(tool.Wait(Ms{30'000}), 1) << tool.Stdout() << tool.Stderr();
    if (run.companion) {
        EXPECT_EQ(tool.Stderr().rfind("vantrel-tool: " + sim.Port() + ": " + run.error, 0), 0u) << tool.Stderr();
    } else {
        // The reset tool's console texts alone: no reason on stderr.
        EXPECT_NE(tool.Stdout().find("An Error has Occurred!"), std::string::npos) << tool.Stdout();
        EXPECT_EQ(tool.Stderr(), "");
    }
    EXPECT_TRUE(holder.StillExclusive()) << "the holder's exclusive mode was cleared";
    EXPECT_TRUE(HostFrames(ParseWireLog(sim.Log())).empty()) << sim.Log();
    EXPECT_TRUE(SameSettings(SettingsOf(sim.Port()), found));
#endif
}

INSTANTIATE_TEST_SUITE_P(Live, HeldExclusively,
                         ::testing::Values(Attempt{"ResetTool", {}, false, ""},
                                           Attempt{"Identify",
                                                   {"identify"},
                                                   true,
                                                   "the port is busy (" + std::string(std::strerror(EBUSY)) +
                                                       ", errno " + std::to_string(EBUSY) + "); it is held by "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
