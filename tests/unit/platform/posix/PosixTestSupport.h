// What the tests of the POSIX layer share: pseudo-terminals and a port open on
// one, a folder of their own, a stopwatch and a signal that keeps interrupting.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/PosixPlatform.h"
#include "platform/posix/UniqueFd.h"
#include "sim/host/Pty.h"
#include "sim/host/TempDir.h"

namespace posix_test {

using platform::posix::UniqueFd;

inline std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline platform::Platform& Os() { return platform::Native(); }

// Opens a port as the link does: read and write, not shared, only if it exists.
inline platform::HANDLE Open(const std::u16string& name) {
    return Os().CreateFileW(name.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                            platform::OPEN_EXISTING, 0, nullptr);
}

// A pseudo-terminal of the test's own; the slave's path is the port name.
struct Pty {
    UniqueFd master;
    UniqueFd slave;
    std::string path;

    Pty() {
        std::string error;
        auto pty = host::OpenPty(host::Blocking::Yes, error);
        if (!pty) {
            ADD_FAILURE() << error;
            return;
        }
        master = std::move(pty->master);
        slave = std::move(pty->slave);
        path = pty->path;
    }
    std::u16string Name() const { return Wide(path); }

    termios SlaveSettings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave.Get(), &t), 0) << std::strerror(errno);
        return t;
    }
    void SetSlaveSettings(const termios& t) const {
        ASSERT_EQ(::tcsetattr(slave.Get(), TCSANOW, &t), 0) << std::strerror(errno);
    }
    void WriteToPort(const std::string& bytes) const {
        ASSERT_EQ(::write(master.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the port has sent so far, waiting up to waitMs for the first byte.
    std::string ReadFromPort(int waitMs = 200) const;
};

// A folder of the test's own, removed with everything in it.
using TempDir = host::TempDir;

using Clock = std::chrono::steady_clock;
inline long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// SIGALRM every period, without SA_RESTART, so that every blocking call on the
// way is interrupted again and again.
class PeriodicSignal {
public:
    explicit PeriodicSignal(std::chrono::microseconds period);
    ~PeriodicSignal();
    PeriodicSignal(const PeriodicSignal&) = delete;
    PeriodicSignal& operator=(const PeriodicSignal&) = delete;
    int Count() const;

private:
    struct sigaction previous_ {};
};

// The link's own opening settings, aborting on errors, applied to a DCB read from the port.
void MakeLinkSettings(platform::DCB& dcb, platform::DWORD dtrControl);

// What a child process reports back: its exit status.
int WaitForChild(pid_t child);

// The signals the tests raise, as a process gets them by default: a child may
// inherit one ignored (a shell's background job ignores SIGINT, nohup SIGHUP,
// the program that runs the tests may ignore SIGPIPE), and a signal found
// ignored stays ignored.
inline void DefaultDispositions() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE}) ::signal(signal, SIG_DFL);
}

// Runs `body` in a child that starts from the default dispositions; what it
// writes on `report` comes back with its status. A child that hangs (one
// still running after kHangLimit) fails the test and is killed.
struct Child {
    int status = 0;
    std::string report;
};

constexpr std::chrono::seconds kHangLimit{30};

template <typename Body>
Child RunInChild(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        DefaultDispositions();
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    Child child;
    const auto giveUp = Clock::now() + kHangLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
        pollfd entry{fds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ADD_FAILURE() << "the child still ran after " << kHangLimit.count() << " s: it hung";
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t got = ready > 0 ? ::read(fds[0], buffer, sizeof buffer) : -1;
        if (got <= 0) break;
        child.report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    child.status = WaitForChild(pid);
    return child;
}

inline void Say(int report, const char* text) { (void)!::write(report, text, std::strlen(text)); }

// A pty of the test's own with the port open on it, closed after the test.
class PtyPortTest : public ::testing::Test {
protected:
    void SetUp() override { OpenPort(); }
    void TearDown() override {
        if (port_ != platform::INVALID_HANDLE_VALUE) {
            Os().CloseHandle(port_);
        }
    }
    void OpenPort() {
        port_ = Open(terminal_.Name());
        ASSERT_NE(port_, platform::INVALID_HANDLE_VALUE) << Os().GetLastError();
    }
    // The link's opening settings, with DTR on.
    void ApplyLinkSettings() {
        platform::DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(Os().GetCommState(port_, &dcb));
        MakeLinkSettings(dcb, platform::DTR_CONTROL_ENABLE);
        ASSERT_TRUE(Os().SetCommState(port_, &dcb)) << Os().GetLastError();
    }

    Pty terminal_;
    platform::HANDLE port_ = platform::INVALID_HANDLE_VALUE;
};

}  // namespace posix_test
