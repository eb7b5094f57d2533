/*
 * Checks and helpers for tests that run a real program against a simulated serial port or a pty.
 * One group parses the simulator's wire log and judges the order of requests, the reset frames and
 * the final line levels. Another prepares how a program is started, presses its key at the pause
 * and compares terminal settings. Failures are mostly recorded through gtest and the helper
 * carries on, so a caller may get zeroed settings or an empty result along with the failure.
 */
#include "Live.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

const std::vector<std::uint8_t> kResetRequest{0x0B, 0x00, 0x00, 0x0B};

}  // namespace

// For each host write, finds the last line state before it, the first Sent event after it and the
// first RTS change before the next host write. Sent at 5 ms and turned at 7 passes; turned at 4
// fails. With no line state before the write, only the sending is checked.
void ExpectEveryRequestLeftBeforeTheLineTurned(const std::vector<WireEvent>& log) {
    std::size_t request = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind != WireEvent::Kind::Host) continue;
        const WireEvent* sentWith = nullptr;
        for (std::size_t k = i; k-- > 0;) {
            if (log[k].kind == WireEvent::Kind::Lines) {
                sentWith = &log[k];
                break;
            }
        }
        const WireEvent* sent = nullptr;
        for (std::size_t k = i + 1; k < log.size() && !sent; ++k) {
            if (log[k].kind == WireEvent::Kind::Sent) sent = &log[k];
        }
        // Up to the next bytes the host wrote (the rest of this request, if it
        // came in two reads, is checked with those).
        const WireEvent* turned = nullptr;
        for (std::size_t k = i + 1; k < log.size() && !turned && log[k].kind != WireEvent::Kind::Host; ++k) {
            // Only RTS counts as a turn; an event that changes DTR alone is passed over.
            if (log[k].kind == WireEvent::Kind::Lines && sentWith && log[k].rts != sentWith->rts) turned = &log[k];
        }
        EXPECT_NE(sent, nullptr) << "request " << request << " never left: " << log[i].text;
        if (sent && turned) {
            EXPECT_GE(turned->ms, sent->ms) << "request " << request << " (" << log[i].text << ") still on the wire at "
                                            << turned->text << "; it left at " << sent->ms;
        }
        ++request;
    }
}

host::Command AsAUserStartsIt(const std::vector<std::string>& argv, const host::EnvChanges& env,
                              const std::vector<int>& closed) {
    static const bool kNoCores = [] {
        rlimit none{0, 0};
        return ::setrlimit(RLIMIT_CORE, &none) == 0;
    }();
    (void)kNoCores;
    // The command keeps a pointer to this set, so it must outlive the call.
    static sigset_t none;
    sigemptyset(&none);
    host::Command command;
    command.argv = argv;
    command.env = env;
    command.signalMask = &none;
    // An ignored signal stays ignored across exec, so each is named for resetting.
    command.defaultSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
    command.closeInChild = closed;
    return command;
}

termios SettingsOf(const std::string& port) {
    termios t{};
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the test's controlling terminal.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << port;
    if (fd >= 0) {
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        ::close(fd);
    }
    return t;
}

void ExpectSameSettings(const termios& before, const termios& after) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    for (int i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int ResetFrames(const Simulator& sim) {
    int resets = 0;
    for (const auto& frame : HostFrames(ParseWireLog(sim.Log()))) resets += frame.bytes == kResetRequest ? 1 : 0;
    return resets;
}

void ExpectReleased(const Simulator& sim) {
    std::optional<WireEvent> last;
    for (const auto& e : ParseWireLog(sim.Log())) {
        if (e.kind == WireEvent::Kind::Lines) last = e;
    }
    // A log without line events passes this part.
    if (last) {
        EXPECT_FALSE(last->dtr || last->rts) << last->text;
    }
    // Only root can switch to another user for the check below; the chmod then rules out file
    // permissions as the reason for a refused open.
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chmod(sim.Port().c_str(), 0666), 0);
    Process other(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kProbe, "open", sim.Port(), "close"});
    EXPECT_EQ(other.Wait(Ms{5000}), 0);
    EXPECT_EQ(other.Stdout().rfind("open ok", 0), 0u) << "still exclusive: " << other.Stdout() << other.Stderr();
}

// The timeout covers only the wait for the prompt; the exit after the key has ten seconds of its
// own.
std::optional<int> KeyAtPause(Process& tool, Ms timeout) {
    if (!tool.WaitForStdout(kPrompt, timeout)) {
        ADD_FAILURE() << "no pause; so far:\n" << tool.Stdout() << tool.Stderr();
        return std::nullopt;
    }
    tool.Write("k");
    return tool.Wait(Ms{10'000});
}

Terminal::Terminal() {
    std::string error;
    auto pty = host::OpenPty(host::Blocking::Yes, error);
    EXPECT_TRUE(pty) << error;
    if (pty) pty_ = std::move(*pty);
}

termios Terminal::Settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(pty_.slave.Get(), &t), 0);
    return t;
}

void Terminal::Type(const std::string& keys) const {
    EXPECT_EQ(::write(pty_.master.Get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// Raw mode makes keys readable without a finished line, and VMIN and VTIME of 0 make the read
// return 0 once the queue is empty, which ends the loop. The terminal stays raw afterwards, so
// compare Settings() or ask SwitchedToOneKey() before this.
std::string Terminal::Unread() const {
    termios raw = Settings();
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    EXPECT_EQ(::tcsetattr(pty_.slave.Get(), TCSANOW, &raw), 0);
    std::string left;
    char buffer[64];
    ssize_t got;
    while ((got = ::read(pty_.slave.Get(), buffer, sizeof buffer)) > 0)
        left.append(buffer, static_cast<std::size_t>(got));
    return left;
}

bool Terminal::SwitchedToOneKey() const {
    // 500 looks, 10 ms apart, make up the five seconds.
    for (int i = 0; i < 500; ++i) {
        if ((Settings().c_lflag & ICANON) == 0) return true;
        std::this_thread::sleep_for(Ms{10});
    }
    return false;
}

}  // namespace e2e
