// A port that another program holds with TIOCEXCL, as root: the kernel lets
// root open it anyway, so the tools must see the hold themselves, leave the
// port alone (no frame on the wire, its settings as they were) and keep the
// holder's exclusive mode. The holder is this test, on the simulator's port.
// And a holder that is killed: the simulator lets go of the hold it left.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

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

// Whether the port is held exclusively now, as a fresh open finds it (root
// opens it anyway; anyone else is refused).
bool Exclusive(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int exclusive = 0;
#ifdef TIOCGEXCL
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
#endif
    ::close(fd);
    return exclusive != 0;
}

// vantrel-tool killed (SIGKILL) in the middle of its search cannot clear the
// exclusive mode it set; the simulator's own open slave keeps the pty, and so
// the mode, alive. Once the tool is gone, the simulator clears it: the next
// run finds the port free and the computer on it.
TEST(LiveExclusiveMode, AToolKilledOnThePortLeavesItToTheNext) {
    // The first identification goes unanswered, so the first tool is still
    // searching when it is killed; the next run's is answered.
    Simulator sim({"--computer", "D9", "--silent-identifications", "1"});
    Process first({kCompanion, "identify", sim.Port()}, sim.Env());
    const auto until = std::chrono::steady_clock::now() + Ms{10'000};
    while (HostFrames(ParseWireLog(sim.Log())).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(Ms{10});
    }
    ASSERT_FALSE(HostFrames(ParseWireLog(sim.Log())).empty()) << first.Stderr();
    first.Kill(SIGKILL);
    ASSERT_EQ(first.Wait(Ms{5000}), 128 + SIGKILL);
    // The simulator lets go as the tool's end closes the port, before anyone
    // opens it again (each open and close is an occasion for it to look).
    const auto cleared = std::chrono::steady_clock::now() + Ms{5000};
    while (sim.Log().find(" exclusive mode left behind, cleared\n") == std::string::npos &&
           std::chrono::steady_clock::now() < cleared) {
        std::this_thread::sleep_for(Ms{10});
    }
    EXPECT_FALSE(Exclusive(sim.Port())) << sim.Log();
    Process next({kCompanion, "identify", sim.Port(), "--interface", "d"}, sim.Env());
    EXPECT_EQ(next.Wait(Ms{30'000}), 0) << next.Stderr();
    EXPECT_NE(next.Stdout().find("\ninterface:       D-type ("), std::string::npos) << next.Stdout();
    ExpectReleased(sim);
}

}  // namespace
}  // namespace e2e
