// The real vantrel where its surroundings, not the peer, try to fool it: port
// names that are too long or not UTF-8, its own terminal as the port, and a
// line that floods it with breaks. Each run checks that the port was left as
// it was found.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Live.h"
#include "sim/host/Pty.h"

namespace e2e {
namespace {

const std::string kSearchingD = "\nSearching for D9/D6 Interface\n";
const std::string kError = "\nAn Error has Occurred!\n";
const std::string kReset = "\nBeginning Reset Proceedure\nSuccess\n";
const std::vector<std::uint8_t> kResetFrame{0x0B, 0x00, 0x00, 0x0B};

void ExpectSameSettings(const termios& before, const termios& after) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    for (int i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
}

int ResetFrames(const Simulator& sim) {
    int resets = 0;
    for (const auto& frame : HostFrames(ParseWireLog(sim.Log()))) resets += frame.bytes == kResetFrame ? 1 : 0;
    return resets;
}

// The port let go of: both lines down as the simulator found them, and no
// exclusive mode left (which only a user other than root would run into, so
// one opens it: root ignores TIOCEXCL).
void ExpectReleased(const Simulator& sim) {
    std::optional<WireEvent> last;
    for (const auto& e : ParseWireLog(sim.Log())) {
        if (e.kind == WireEvent::Kind::Lines) last = e;
    }
    if (last) {
        EXPECT_FALSE(last->dtr || last->rts) << last->text;
    }
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chmod(sim.Port().c_str(), 0666), 0);
    Process other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kProbe, "open", sim.Port(),
                   "close"});
    EXPECT_EQ(other.Wait(Ms{5000}), 0);
    EXPECT_EQ(other.Stdout().rfind("open ok", 0), 0u) << "still exclusive: " << other.Stdout() << other.Stderr();
}

// Waits for the pause, presses a key, returns the exit status.
std::optional<int> KeyAtPause(Process& tool, Ms timeout) {
    if (!tool.WaitForStdout(kPrompt, timeout)) {
        ADD_FAILURE() << "no pause; so far:\n" << tool.Stdout() << tool.Stderr();
        return std::nullopt;
    }
    tool.Write("k");
    return tool.Wait(Ms{10'000});
}

void Symlink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

// ---- port names --------------------------------------------------------------------

// A name of 255 characters opens as it is; one more character and the whole
// name is refused, though its first 255 name a D9: nothing is opened.
TEST(LiveNames, ANameOver255CharactersIsRefusedNotCut) {
    Simulator sim({"--computer", "D9"});
    TempDir dir;
    std::string name = dir.Path() + "/";
    name += std::string(255 - name.size(), 'n');
    ASSERT_EQ(name.size(), 255u);
    ASSERT_NO_FATAL_FAILURE(Symlink(sim.Port(), name));
    const termios before = SettingsOf(sim.Port());

    Process tooLong({kTool, name + std::string(45, 'x')}, sim.Env());
    EXPECT_EQ(KeyAtPause(tooLong, Ms{30'000}), 1);
    EXPECT_NE(tooLong.Stdout().find(kSearchingD + kError), std::string::npos) << tooLong.Stdout();
    EXPECT_EQ(tooLong.Stderr(), "");
    EXPECT_TRUE(HostFrames(ParseWireLog(sim.Log())).empty()) << sim.Log();
    ExpectSameSettings(before, SettingsOf(sim.Port()));

    Process exact({kTool, name}, sim.Env());
    EXPECT_EQ(KeyAtPause(exact, Ms{60'000}), 0) << exact.Stdout() << exact.Stderr();
    EXPECT_NE(exact.Stdout().find(kReset), std::string::npos) << exact.Stdout();
    EXPECT_EQ(ResetFrames(sim), 3);
    EXPECT_EQ(exact.Stderr(), "");
    ExpectSameSettings(before, SettingsOf(sim.Port()));
    ExpectReleased(sim);
}

// "port\xFF" opens exactly that name, not "port" + U+FFFD, which names another D9.
TEST(LiveNames, ANameThatIsNotUtf8OpensExactlyItsBytes) {
    Simulator wanted({"--computer", "D9"});
    Simulator other({"--computer", "D9"});
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Symlink(wanted.Port(), dir.File("port\xFF")));
    ASSERT_NO_FATAL_FAILURE(Symlink(other.Port(), dir.File("port\xEF\xBF\xBD")));
    const termios before = SettingsOf(wanted.Port());

    Process tool({kTool, dir.File("port\xFF")}, wanted.Env());
    EXPECT_EQ(KeyAtPause(tool, Ms{60'000}), 0) << tool.Stdout() << tool.Stderr();
    EXPECT_EQ(ResetFrames(wanted), 3);
    EXPECT_TRUE(HostFrames(ParseWireLog(other.Log())).empty()) << other.Log();
    ExpectSameSettings(before, SettingsOf(wanted.Port()));
    ExpectReleased(wanted);

    // And a missing name of that kind is an error like any other, with nothing
    // on the error stream.
    Process missing({kTool, dir.File("gone\xFF")});
    EXPECT_EQ(KeyAtPause(missing, Ms{30'000}), 1);
    EXPECT_NE(missing.Stdout().find(kSearchingD + kError), std::string::npos) << missing.Stdout();
    EXPECT_EQ(missing.Stderr(), "");
}

// ---- line errors ---------------------------------------------------------------------

// The line is held in break: breaks are counted all the time and every byte
// the interface sends arrives as 0x00, a stream whose XOR checksum is valid.
// The D-type link aborts on the errors instead of taking the zeros for a D9 and
// resetting it; the C2/V2-type search gets no answer from a D-type interface.
TEST(LiveSlow, ABreakFloodedLineIsTakenForNoDevice) {
    Simulator sim({"--computer", "D9", "--break-flood"});
    const termios before = SettingsOf(sim.Port());
    Process tool({kTool, sim.Port()}, sim.Env());
    EXPECT_EQ(KeyAtPause(tool, Ms{200'000}), 1);
    EXPECT_NE(tool.Stdout().find("\n     D Model Not Found\n"), std::string::npos) << tool.Stdout();
    EXPECT_NE(tool.Stdout().find("\n     No Device Found\n"), std::string::npos) << tool.Stdout();
    EXPECT_EQ(tool.Stdout().find("Beginning Reset"), std::string::npos) << tool.Stdout();
    EXPECT_EQ(ResetFrames(sim), 0) << sim.Log();
    ExpectSameSettings(before, SettingsOf(sim.Port()));
    ExpectReleased(sim);
}

// ---- the tool's own terminal -------------------------------------------------------

// A pty of the test's, on which the tool runs with some of its streams, or as
// its controlling terminal; what is not on the pty goes to the test's pipes.
class OwnTerminal {
public:
    struct Setup {
        const char* name;
        bool controlling;  // the pty becomes the tool's controlling terminal
        bool leader;       // with it: the tool leads the session (else a child of the leader runs it)
        bool stdinOnPty;
        bool stdoutOnPty;
        bool stderrOnPty;
    };

    explicit OwnTerminal(const Setup& setup) : setup_(setup) {
        std::string error;
        auto pty = host::OpenPty(host::Blocking::Yes, error);
        if (!pty) throw std::runtime_error(error);
        // Its slave held open by the test, so the pty keeps its settings between opens.
        pty_ = std::move(*pty);
        before_ = SettingsOf(pty_.path);
    }
    ~OwnTerminal() {
        // The session's process group, with the tool under its leader.
        if (tool_ && setup_.controlling && tool_->Running()) ::kill(-tool_->Pid(), SIGKILL);
    }

    const std::string& Slave() const { return pty_.path; }

    void Start(const std::vector<std::string>& args) {
        host::Command command;
        command.argv = args;
        if (setup_.controlling && !setup_.leader) {
            // A shell leads the session and passes on how the tool ended; the
            // tool's session id is then not its process id.
            command.argv = {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
            command.argv.insert(command.argv.end(), args.begin(), args.end());
        }
        // With modem lines, as a port has them (no simulator listens): else
        // any pty would be refused, whether it is the tool's own or not.
        command.env = host::PreloadEnv(kModemLines, dir_.File("no-simulator"));
        if (setup_.controlling) command.controllingTerminal = pty_.path;
        if (setup_.stdinOnPty) command.stdinFrom = pty_.slave.Get();
        if (setup_.stdoutOnPty) command.stdoutTo = pty_.slave.Get();
        if (setup_.stderrOnPty) command.stderrTo = pty_.slave.Get();
        tool_ = std::make_unique<Process>(std::move(command));
        if (!setup_.stdinOnPty) tool_->CloseStdin();  // the pause ends at the end of the input
    }

    // Everything the tool wrote, on the pty or on the pipes.
    std::string Output() {
        for (;;) {
            pollfd p{pty_.master.Get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(pty_.master.Get(), buffer, sizeof buffer);
            if (n <= 0) break;
            fromPty_.append(buffer, static_cast<std::size_t>(n));
        }
        return fromPty_ + tool_->Stdout() + tool_->Stderr();
    }

    // Presses a key at the pause, or waits for the end where stdin is not the pty.
    std::optional<int> Finish(Ms timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        bool pressed = !setup_.stdinOnPty;
        while (std::chrono::steady_clock::now() < end) {
            if (!pressed && Output().find(kPrompt) != std::string::npos) {
                std::this_thread::sleep_for(Ms{100});
                EXPECT_EQ(::write(pty_.master.Get(), "k", 1), 1);
                pressed = true;
            }
            if (!tool_->Running()) return tool_->Wait(Ms{1'000});
            std::this_thread::sleep_for(Ms{20});
        }
        return std::nullopt;
    }

    void ExpectUntouched() { ExpectSameSettings(before_, SettingsOf(pty_.path)); }

private:
    Setup setup_;
    TempDir dir_;
    host::Pty pty_;
    std::unique_ptr<Process> tool_;
    std::string fromPty_;
    termios before_{};
};

class OwnTerminalTest : public ::testing::TestWithParam<OwnTerminal::Setup> {};

TEST_P(OwnTerminalTest, IsRefusedAtOpeningAndLeftAsItWas) {
    OwnTerminal terminal(GetParam());
    ASSERT_NO_FATAL_FAILURE(terminal.Start({kTool, terminal.Slave()}));
    EXPECT_EQ(terminal.Finish(Ms{30'000}), 1) << terminal.Output();
    const std::string output = terminal.Output();
    EXPECT_NE(output.find("An Error has Occurred!"), std::string::npos) << output;
    EXPECT_EQ(output.find("Beginning Reset"), std::string::npos) << output;
    // The console's texts alone: no reason, no port name.
    EXPECT_EQ(output.find("vantrel: "), std::string::npos) << output;
    EXPECT_EQ(output.find(terminal.Slave()), std::string::npos) << output;
    terminal.ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Live, OwnTerminalTest,
    ::testing::Values(OwnTerminal::Setup{"AllStreamsAndControlling", true, true, true, true, true},
                      OwnTerminal::Setup{"StdinOnly", false, false, true, false, false},
                      OwnTerminal::Setup{"StdoutAndStderrOnly", false, false, false, true, true},
                      OwnTerminal::Setup{"StdoutOnly", false, false, false, true, false},
                      OwnTerminal::Setup{"StderrOnly", false, false, false, false, true},
                      OwnTerminal::Setup{"ControllingOnly", true, true, false, false, false},
                      OwnTerminal::Setup{"ControllingOfANonLeader", true, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
