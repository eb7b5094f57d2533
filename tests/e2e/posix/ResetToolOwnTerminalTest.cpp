// The real vantrel given its own terminal as the port: with some of its
// streams on it, or as its controlling terminal (leading its session or not).
// It is refused at opening and left as it was.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Live.h"
#include "sim/host/Pty.h"

namespace e2e {
namespace {

// A pty of the test's, on which the tool runs with some of its streams, or as
// its controlling terminal; what is not on the pty goes to the test's pipes.
class OwnTerminalRun {
public:
    struct Setup {
        const char* name;
        bool controlling;  // the pty becomes the tool's controlling terminal
        bool leader;       // with it: the tool leads the session (else a child of the leader runs it)
        bool stdinOnPty;
        bool stdoutOnPty;
        bool stderrOnPty;
    };

    explicit OwnTerminalRun(const Setup& setup) : setup_(setup) {
        std::string error;
        auto pty = host::OpenPty(host::Blocking::Yes, error);
        if (!pty) throw std::runtime_error(error);
        // Its slave held open by the test, so the pty keeps its settings between opens.
        pty_ = std::move(*pty);
        before_ = SettingsOf(pty_.path);
    }
    ~OwnTerminalRun() {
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

class OwnTerminal : public ::testing::TestWithParam<OwnTerminalRun::Setup> {};

TEST_P(OwnTerminal, IsRefusedAtOpeningAndLeftAsItWas) {
    OwnTerminalRun terminal(GetParam());
    ASSERT_NO_FATAL_FAILURE(terminal.Start({kResetTool, terminal.Slave()}));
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
    LiveResetTool, OwnTerminal,
    ::testing::Values(OwnTerminalRun::Setup{"AllStreamsAndControlling", true, true, true, true, true},
                      OwnTerminalRun::Setup{"StdinOnly", false, false, true, false, false},
                      OwnTerminalRun::Setup{"StdoutAndStderrOnly", false, false, false, true, true},
                      OwnTerminalRun::Setup{"StdoutOnly", false, false, false, true, false},
                      OwnTerminalRun::Setup{"StderrOnly", false, false, false, false, true},
                      OwnTerminalRun::Setup{"ControllingOnly", true, true, false, false, false},
                      OwnTerminalRun::Setup{"ControllingOfANonLeader", true, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
