// The real vantrel when its surroundings go wrong: a console closed or gone
// away, a terminating signal during the search, the reset or the pause, and a
// terminal at the pause. After every run the port must be as it was found: its
// termios, its modem lines, no exclusive mode (which only a process without
// privileges notices: as root, the port is opened as nobody) and no lock.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include "Live.h"
#include "tests/support/Transcript.h"

namespace e2e {
namespace {

const test_support::Transcript kOut("\n");
const std::string kResetting = "\nBeginning Reset Proceedure\n";  // the first line of kOut.reset
const std::vector<std::uint8_t> kIdentify{0x0F, 0x00, 0x00, 0x0F};
const std::vector<std::uint8_t> kIdentityRead{0x05, 0x00, 0x03, 0x01, 0x90, 0x28, 0xBF};
const std::vector<std::uint8_t> kResetFrame{0x0B, 0x00, 0x00, 0x0B};

// Whether a process without privileges can open the port (TIOCEXCL keeps all
// but root out): as root, a shell run as nobody; otherwise the test itself.
bool OpensUnprivileged(const std::string& port) {
    if (::geteuid() != 0) {
        const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }
    Process probe({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                   "exec 3<>\"$0\"", port});
    return probe.Wait(Ms{10'000}) == 0;
}

// The simulator's port, open to every user so that the exclusive mode shows,
// with its settings as found.
struct Bench {
    Simulator sim;
    termios found{};

    explicit Bench(const std::vector<std::string>& args) : sim(args) {
        EXPECT_EQ(::chmod(sim.Port().c_str(), 0666), 0);
        found = SettingsOf(sim.Port());
        EXPECT_TRUE(OpensUnprivileged(sim.Port())) << "the port is free to begin with";
    }

    // The tool on the port, with the descriptors `closed` closed.
    std::unique_ptr<Process> Tool(const std::vector<int>& closed = {}) {
        return std::make_unique<Process>(AsAUserStartsIt({kResetTool, sim.Port()}, sim.Env(), closed));
    }

    std::vector<WireEvent> Frames() const { return HostFrames(ParseWireLog(sim.Log())); }
    int Count(const std::vector<std::uint8_t>& frame) const {
        int n = 0;
        for (const auto& e : Frames()) n += e.bytes == frame;
        return n;
    }
    void WaitForFrames(std::size_t n, Ms timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (Frames().size() < n) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no frames; log:\n" << sim.Log();
            std::this_thread::sleep_for(Ms{5});
        }
    }

    // After the tool has ended: the port as it was found.
    void ExpectPortAsFound(const std::string& what) const {
        EXPECT_TRUE(SameSettings(SettingsOf(sim.Port()), found)) << what << ": termios";
        // The preload library starts a port with both lines low: that is what the
        // tool found and must leave.
        const std::vector<WireEvent> log = ParseWireLog(sim.Log());
        const WireEvent* last = nullptr;
        for (const auto& e : log) {
            if (e.kind == WireEvent::Kind::Lines) last = &e;
        }
        ASSERT_NE(last, nullptr) << what << ": the tool never set the lines";
        EXPECT_FALSE(last->dtr || last->rts) << what << ": lines left as " << last->text;
        EXPECT_TRUE(OpensUnprivileged(sim.Port())) << what << ": still exclusive";
        const int fd = ::open(sim.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << what << ": still locked";
        ::close(fd);
    }
};

void ExpectOnlyTheResetsRequests(const Bench& bench) {
    for (const auto& e : bench.Frames()) {
        EXPECT_TRUE(e.bytes == kIdentify || e.bytes == kIdentityRead || e.bytes == kResetFrame)
            << "not a request of the tool: " << e.text;
    }
    EXPECT_EQ(bench.Count(kResetFrame), 3);
}

// ---- descriptors 0 to 2 closed ---------------------------------------------------

struct ClosedFd {
    const char* name;
    int fd;
};

class ClosedConsole : public ::testing::TestWithParam<ClosedFd> {};

// While the tool searches, the closed descriptor is /dev/null and none of 0-2 is the port.
TEST_P(ClosedConsole, IsDevNullAndNeverThePort) {
    Bench bench({"--computer", "none"});
    const int closed = GetParam().fd;
    auto tool = bench.Tool({closed});
    ASSERT_NO_FATAL_FAILURE(bench.WaitForFrames(1, Ms{10'000}));
    for (int fd = 0; fd <= 2; ++fd) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(tool->Pid()) + "/fd/" + std::to_string(fd);
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_NE(std::string(target), bench.sim.Port()) << "descriptor " << fd << " is the port";
        if (fd == closed) {
            EXPECT_EQ(std::string(target), "/dev/null");
        }
    }
    tool->Kill(SIGTERM);
    EXPECT_EQ(tool->Wait(Ms{10'000}), 128 + SIGTERM);
    bench.ExpectPortAsFound(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(LiveResetTool, ClosedConsole,
                         ::testing::Values(ClosedFd{"stdin", 0}, ClosedFd{"stdout", 1}, ClosedFd{"stderr", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LiveResetToolConsole, WithStdoutClosedTheResetGoesOutAndNoTextOnTheLine) {
    Bench bench({"--computer", "D9"});
    auto tool = bench.Tool({1});
    tool->Write("k");  // for the pause
    EXPECT_EQ(tool->Wait(Ms{60'000}), 0) << tool->Stderr();
    ExpectOnlyTheResetsRequests(bench);
    bench.ExpectPortAsFound("stdout closed");
}

TEST(LiveResetToolConsole, WithStdinClosedThePauseEndsAtOnce) {
    Bench bench({"--computer", "D9"});
    auto tool = bench.Tool({0});
    EXPECT_EQ(tool->Wait(Ms{60'000}), 0);
    EXPECT_NE(tool->Stdout().find("Success\n" + kPrompt + "\n"), std::string::npos) << tool->Stdout();
    ExpectOnlyTheResetsRequests(bench);
    bench.ExpectPortAsFound("stdin closed");
}

// `vantrel PORT | head -c1`: the console goes away after the first byte, before
// the reset; the reset goes on and the exit code says it worked.
TEST(LiveResetToolConsole, AConsoleThatGoesAwayDoesNotStopTheReset) {
    Bench bench({"--computer", "D9"});
    auto tool = bench.Tool();
    tool->Write("k");
    ASSERT_TRUE(tool->WaitFor([](const std::string& out, const std::string&) { return !out.empty(); }, Ms{10'000}));
    tool->CloseStdout();
    EXPECT_EQ(tool->Wait(Ms{60'000}), 0) << tool->Stderr();
    EXPECT_FALSE(tool->EndedBySignal());
    ExpectOnlyTheResetsRequests(bench);
    bench.ExpectPortAsFound("broken pipe");
}

// ---- terminating signals while the port is open ----------------------------------

enum class Stage { Search, Reset, NoDevicePause };

struct Interrupted {
    const char* name;
    int signal;
    Stage stage;
};

class SignalWhilePortOpen : public ::testing::TestWithParam<Interrupted> {};

TEST_P(SignalWhilePortOpen, PutsThePortBackAndEndsByTheSignal) {
    const Interrupted& c = GetParam();
    Bench bench({"--computer", c.stage == Stage::Reset ? "D9" : "none"});
    auto tool = bench.Tool();
    std::string shown;
    switch (c.stage) {
        case Stage::Search:
            ASSERT_NO_FATAL_FAILURE(bench.WaitForFrames(2, Ms{10'000}));
            shown = kOut.searchingD;
            break;
        case Stage::Reset:
            ASSERT_TRUE(tool->WaitForStdout(kResetting, Ms{30'000})) << tool->Stdout();
            // The first reset frame is on the wire: the other two are still to come.
            for (int i = 0; i < 2000 && bench.Count(kResetFrame) == 0; ++i) std::this_thread::sleep_for(Ms{1});
            shown = kOut.searchingD + kResetting;
            break;
        case Stage::NoDevicePause:
            ASSERT_TRUE(tool->WaitForStdout(kPrompt, Ms{250'000})) << tool->Stdout();
            ASSERT_NE(tool->Stdout().find(kOut.noDevice + kPrompt), std::string::npos) << tool->Stdout();
            break;
    }
    if (c.stage != Stage::Reset) {  // the reset is over too soon to look
        EXPECT_FALSE(OpensUnprivileged(bench.sim.Port())) << "exclusive while the tool holds it";
    }
    const int resetsBefore = bench.Count(kResetFrame);
    tool->Kill(c.signal);
    EXPECT_EQ(tool->Wait(Ms{10'000}), 128 + c.signal);
    EXPECT_EQ(tool->EndedBySignal(), c.signal);
    if (!shown.empty()) {
        const std::string& out = tool->Stdout();
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), shown.size())), shown) << "nothing after";
    }
    if (c.stage == Stage::Reset) {
        EXPECT_EQ(bench.Count(kResetFrame), 3) << "the three resets go out whole";
        EXPECT_LT(resetsBefore, 3) << "the signal came after the resets; nothing was tested";
    }
    bench.ExpectPortAsFound(c.name);
}

INSTANTIATE_TEST_SUITE_P(LiveResetTool, SignalWhilePortOpen,
                         ::testing::Values(Interrupted{"SIGINT_InTheSearch", SIGINT, Stage::Search},
                                           Interrupted{"SIGTERM_InTheSearch", SIGTERM, Stage::Search},
                                           Interrupted{"SIGHUP_InTheSearch", SIGHUP, Stage::Search},
                                           Interrupted{"SIGQUIT_InTheSearch", SIGQUIT, Stage::Search},
                                           Interrupted{"SIGINT_InTheReset", SIGINT, Stage::Reset},
                                           Interrupted{"SIGTERM_InTheReset", SIGTERM, Stage::Reset},
                                           Interrupted{"SIGHUP_InTheReset", SIGHUP, Stage::Reset}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(LiveResetToolSlow, SignalWhilePortOpen,
                         ::testing::Values(Interrupted{"SIGINT_AtTheNoDevicePause", SIGINT, Stage::NoDevicePause},
                                           Interrupted{"SIGTERM_AtTheNoDevicePause", SIGTERM, Stage::NoDevicePause},
                                           Interrupted{"SIGHUP_AtTheNoDevicePause", SIGHUP, Stage::NoDevicePause}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the pause at a terminal -------------------------------------------------------

// The usage text's pause (no port given) is the quickest to reach; it is the
// same pause as every other.
std::unique_ptr<Process> ResetToolAtATerminal(const Terminal& tty) {
    host::Command command = AsAUserStartsIt({kResetTool}, {});
    command.stdinFrom = tty.Slave();
    return std::make_unique<Process>(std::move(command));
}

TEST(LiveResetToolAtATerminal, TypedAheadIsDiscardedAndThePauseWaits) {
    Terminal tty;
    tty.Type("abc\n");
    auto tool = ResetToolAtATerminal(tty);
    ASSERT_TRUE(tool->WaitForStdout(kPrompt, Ms{10'000}));
    ASSERT_TRUE(tty.SwitchedToOneKey());
    std::this_thread::sleep_for(Ms{400});
    EXPECT_TRUE(tool->Running()) << "a key typed before the prompt ended the pause";
    tty.Type("k");
    EXPECT_EQ(tool->Wait(Ms{5'000}), 1);
    EXPECT_EQ(tty.Unread(), "");
}

TEST(LiveResetToolAtATerminal, AnArrowKeyIsOneKeyAndLeavesNothingBehind) {
    Terminal tty;
    const termios before = tty.Settings();
    auto tool = ResetToolAtATerminal(tty);
    ASSERT_TRUE(tool->WaitForStdout(kPrompt, Ms{10'000}));
    ASSERT_TRUE(tty.SwitchedToOneKey());
    tty.Type("\x1b[A");
    EXPECT_EQ(tool->Wait(Ms{5'000}), 1);
    EXPECT_EQ(tool->Stdout().substr(tool->Stdout().size() - kPrompt.size() - 1), kPrompt + "\n");
    EXPECT_TRUE(SameSettings(tty.Settings(), before));
    EXPECT_EQ(tty.Unread(), "") << "the rest of the arrow key's sequence was left for the shell";
}

struct SignalAtPause {
    const char* name;
    int signal;
    bool ends;  // SIGPIPE is ignored by the tool
};

class SignalAtATerminalPause : public ::testing::TestWithParam<SignalAtPause> {};

TEST_P(SignalAtATerminalPause, PutsTheTerminalBack) {
    const SignalAtPause& c = GetParam();
    Terminal tty;
    const termios before = tty.Settings();
    auto tool = ResetToolAtATerminal(tty);
    ASSERT_TRUE(tool->WaitForStdout(kPrompt, Ms{10'000}));
    ASSERT_TRUE(tty.SwitchedToOneKey());
    tool->Kill(c.signal);
    if (c.ends) {
        EXPECT_EQ(tool->Wait(Ms{5'000}), 128 + c.signal);
        EXPECT_EQ(tool->EndedBySignal(), c.signal);
    } else {
        std::this_thread::sleep_for(Ms{300});
        EXPECT_TRUE(tool->Running());
        tty.Type("k");
        EXPECT_EQ(tool->Wait(Ms{5'000}), 1);
    }
    EXPECT_TRUE(SameSettings(tty.Settings(), before)) << "terminal left without echo";
}

INSTANTIATE_TEST_SUITE_P(
    LiveResetTool, SignalAtATerminalPause,
    ::testing::Values(SignalAtPause{"SIGINT", SIGINT, true}, SignalAtPause{"SIGTERM", SIGTERM, true},
                      SignalAtPause{"SIGHUP", SIGHUP, true}, SignalAtPause{"SIGQUIT", SIGQUIT, true},
                      SignalAtPause{"SIGUSR1", SIGUSR1, true}, SignalAtPause{"SIGUSR2", SIGUSR2, true},
                      SignalAtPause{"SIGALRM", SIGALRM, true}, SignalAtPause{"SIGPIPE", SIGPIPE, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
