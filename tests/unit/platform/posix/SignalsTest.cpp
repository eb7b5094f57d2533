// Interruptions on POSIX, each in a child process of its own (a signal ends
// it): the port put back before the process ends by the signal, held sections,
// the cancel request, signals the program ignores, and the start of a process
// with its standard descriptors closed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "PosixTestSupport.h"
#include "platform/posix/Console.h"
#include "platform/posix/Signals.h"

namespace {

using namespace posix_test;

bool EndedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

bool Exclusive(int fd) {
#if defined(TIOCGEXCL)
    int exclusive = 0;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    return exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

// The port as the link leaves it while it works: raw, 9600, exclusive.
platform::HANDLE OpenAsTheLinkDoes(const Pty& tty) {
    platform::HANDLE port = Open(tty.Name());
    if (port == platform::INVALID_HANDLE_VALUE) ::_exit(90);
    platform::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!Os().GetCommState(port, &dcb)) ::_exit(91);
    MakeLinkSettings(dcb, platform::DTR_CONTROL_ENABLE);
    if (!Os().SetCommState(port, &dcb)) ::_exit(92);
    return port;
}

struct Found {
    termios settings;
    explicit Found(const Pty& tty) : settings(tty.SlaveSettings()) {}
    void ExpectPutBack(const Pty& tty) const {
        const termios now = tty.SlaveSettings();
        EXPECT_EQ(now.c_iflag, settings.c_iflag);
        EXPECT_EQ(now.c_oflag, settings.c_oflag);
        EXPECT_EQ(now.c_cflag, settings.c_cflag);
        EXPECT_EQ(now.c_lflag, settings.c_lflag);
        EXPECT_EQ(std::memcmp(now.c_cc, settings.c_cc, sizeof now.c_cc), 0);
        EXPECT_FALSE(Exclusive(tty.slave.Get())) << "TIOCEXCL left set";
    }
};

struct Ending {
    const char* name;
    int signal;
};

class SignalEndsTheProcess : public ::testing::TestWithParam<Ending> {};

TEST_P(SignalEndsTheProcess, AfterThePortIsPutBack) {
    Pty tty;
    const Found found(tty);
    const int signal = GetParam().signal;
    Child child = RunInChild([&](int report) {
        Os().HandleInterruptions(platform::Interruption::EndRestoringPorts);
        OpenAsTheLinkDoes(tty);
        Say(report, "raw;");
        ::raise(signal);
        Say(report, "survived;");
    });
    EXPECT_TRUE(EndedBy(child.status, signal)) << child.status;
    EXPECT_EQ(child.report, "raw;");
    found.ExpectPutBack(tty);
}

INSTANTIATE_TEST_SUITE_P(PosixSignals, SignalEndsTheProcess,
                         ::testing::Values(Ending{"SIGINT", SIGINT}, Ending{"SIGTERM", SIGTERM},
                                           Ending{"SIGHUP", SIGHUP}, Ending{"SIGUSR1", SIGUSR1},
                                           Ending{"SIGALRM", SIGALRM}, Ending{"SIGPIPE", SIGPIPE}),
                         [](const auto& info) { return std::string(info.param.name); });

// An abnormal end: abort, std::terminate (also for an exception that nobody
// catches, here one out of a thread's function), and an abort while another
// thread is inside a held section, which ends that section first.
struct AbnormalEnd {
    const char* name;
    void (*end)(int report);
    const char* report;  // after "raw;"
    friend void PrintTo(const AbnormalEnd& c, std::ostream* os) { *os << c.name; }
};

class AbnormalEndTest : public ::testing::TestWithParam<AbnormalEnd> {};

TEST_P(AbnormalEndTest, PutsThePortBackAndEndsByAbort) {
    Pty tty;
    const Found found(tty);
    Child child = RunInChild([&](int report) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);  // the runtime's words about the exception
        // As vantrel-tool has it: interruptions ask for a cancel.
        Os().HandleInterruptions(platform::Interruption::RequestCancel);
        platform::PutPortsBackOnAbnormalEnd();
        OpenAsTheLinkDoes(tty);
        Say(report, "raw;");
        GetParam().end(report);
        Say(report, "survived;");
    });
    EXPECT_TRUE(EndedBy(child.status, SIGABRT)) << child.status;
    EXPECT_EQ(child.report, std::string("raw;") + GetParam().report);
    found.ExpectPutBack(tty);
}

INSTANTIATE_TEST_SUITE_P(
    PosixSignals, AbnormalEndTest,
    ::testing::Values(AbnormalEnd{"abort", [](int) { std::abort(); }, ""},
                      AbnormalEnd{"terminate", [](int) { std::terminate(); }, ""},
                      AbnormalEnd{
                          "uncaught",
                          [](int) { std::thread([] { throw std::runtime_error("nobody catches this"); }).join(); }, ""},
                      AbnormalEnd{"abortBesideAHeldSection",
                                  [](int report) {
                                      std::thread([report] {
                                          const platform::posix::SignalsHeld held;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                          Say(report, "section ended;");
                                      }).detach();
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                      std::abort();
                                  },
                                  "section ended;"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the program asking, a signal ends it as before: the port stays raw.
// (This is what the tests above would see if the restore did nothing.)
TEST(PosixSignals, UnhandledTheyLeaveThePortAsItWas) {
    Pty tty;
    const Found found(tty);
    Child child = RunInChild([&](int) {
        OpenAsTheLinkDoes(tty);
        ::raise(SIGTERM);
    });
    EXPECT_TRUE(EndedBy(child.status, SIGTERM));
    EXPECT_NE(tty.SlaveSettings().c_lflag, found.settings.c_lflag);
#if defined(TIOCGEXCL)
    EXPECT_TRUE(Exclusive(tty.slave.Get()));
#endif
}

TEST(PosixSignals, AHeldSectionEndsFirst) {
    Pty tty;
    const Found found(tty);
    Child child = RunInChild([&](int report) {
        Os().HandleInterruptions(platform::Interruption::EndRestoringPorts);
        platform::HANDLE port = OpenAsTheLinkDoes(tty);
        {
            const platform::InterruptionsHeld outer(Os());
            {
                const platform::InterruptionsHeld inner(Os());
                ::raise(SIGINT);
                Say(report, "inner;");
            }
            // Still held: the port can be changed and written.
            if (!Os().EscapeCommFunction(port, platform::SETXON)) Say(report, "failed;");
            Say(report, "outer;");
        }
        Say(report, "after;");
    });
    EXPECT_TRUE(EndedBy(child.status, SIGINT));
    EXPECT_EQ(child.report, "inner;outer;");
    found.ExpectPutBack(tty);
}

TEST(PosixSignals, ACancelRequestFirstThenTheEnd) {
    Pty tty;
    const Found found(tty);
    Child child = RunInChild([&](int report) {
        Os().HandleInterruptions(platform::Interruption::RequestCancel);
        platform::HANDLE port = OpenAsTheLinkDoes(tty);
        if (!Os().CancelRequested()) Say(report, "none;");
        ::raise(SIGINT);
        if (Os().CancelRequested()) Say(report, "requested;");
        // The program goes on with its port, untouched.
        Os().Sleep(20);
        platform::DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (Os().GetCommState(port, &dcb) && dcb.BaudRate == 9600) Say(report, "raw;");
        ::raise(SIGINT);  // a second one does not wait
        Say(report, "survived;");
    });
    EXPECT_TRUE(EndedBy(child.status, SIGINT));
    EXPECT_EQ(child.report, "none;requested;raw;");
    found.ExpectPutBack(tty);
}

// A cancel request that lands in a held section comes at its end, as one that
// was blocked would: the section's work is not told to stop half-way.
TEST(PosixSignals, ACancelRequestInAHeldSectionComesAtItsEnd) {
    Child child = RunInChild([&](int report) {
        Os().HandleInterruptions(platform::Interruption::RequestCancel);
        {
            const platform::InterruptionsHeld held(Os());
            ::raise(SIGINT);
            Os().Sleep(20);
            if (!Os().CancelRequested()) Say(report, "held;");
        }
        if (Os().CancelRequested()) Say(report, "requested;");
        ::raise(SIGINT);  // a second one does not wait
        Say(report, "survived;");
    });
    EXPECT_TRUE(EndedBy(child.status, SIGINT));
    EXPECT_EQ(child.report, "held;requested;");
}

// A held section without the handler installed (a program that never asked):
// the signal's default action waits for its end all the same.
TEST(PosixSignals, WithoutTheHandlerAHeldSectionEndsFirst) {
    Child child = RunInChild([&](int report) {
        {
            const platform::posix::SignalsHeld held;
            ::raise(SIGTERM);
            Say(report, "inside;");
        }
        Say(report, "after;");
    });
    EXPECT_TRUE(EndedBy(child.status, SIGTERM));
    EXPECT_EQ(child.report, "inside;");
}

// A cancel request ends a pause under way (on a pipe and at a terminal), so a
// program that asked for it is not held there.
TEST(PosixSignals, ACancelRequestEndsThePause) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        Pty tty;
        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        Child child = RunInChild([&](int report) {
            Os().HandleInterruptions(platform::Interruption::RequestCancel);
            ::alarm(1);
            platform::posix::WaitForKey(terminal ? tty.slave.Get() : input[0]);
            Say(report, Os().CancelRequested() ? "ended by the request;" : "ended;");
        });
        ::close(input[0]);
        ::close(input[1]);
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.report, "ended by the request;");
    }
}

TEST(PosixSignals, OneTheProgramIgnoresStaysIgnored) {
    Pty tty;
    Child child = RunInChild([&](int report) {
        ::signal(SIGHUP, SIG_IGN);
        Os().HandleInterruptions(platform::Interruption::EndRestoringPorts);
        OpenAsTheLinkDoes(tty);
        ::raise(SIGHUP);
        Say(report, "survived;");
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.report, "survived;");
}

// A sleep and a read under way do not hold the end up.
TEST(PosixSignals, EndsAWaitUnderWayAtOnce) {
    Pty tty;
    const Found found(tty);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        DefaultDispositions();
        Os().HandleInterruptions(platform::Interruption::EndRestoringPorts);
        platform::HANDLE port = OpenAsTheLinkDoes(tty);
        platform::COMMTIMEOUTS timeouts{0, 0, 20'000, 0, 0};
        Os().SetCommTimeouts(port, &timeouts);
        (void)!::write(ready[1], "r", 1);
        unsigned char byte = 0;
        platform::DWORD got = 0;
        Os().ReadFile(port, &byte, 1, &got, nullptr);
        ::_exit(0);
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(EndedBy(WaitForChild(pid), SIGTERM));
    EXPECT_LT(MillisecondsSince(start), 2000);
    found.ExpectPutBack(tty);
}

// A closed port leaves the table with its descriptor: the number goes to the
// next file opened, which a later signal must leave as it is.
TEST(PosixSignals, AClosedPortsDescriptorNumberIsLeftAloneByALaterSignal) {
    Pty first;
    Pty next;
    Child child = RunInChild([&](int report) {
        platform::HANDLE port = OpenAsTheLinkDoes(first);
        const int fd = platform::posix::FdFromHandle(port);
        if (!Os().CloseHandle(port)) ::_exit(93);
        // The number again, now for another terminal, raw and at 4800 baud.
        if (::dup2(next.slave.Get(), fd) != fd) ::_exit(94);
        termios raw = next.SlaveSettings();
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, B4800);
        if (::tcsetattr(fd, TCSANOW, &raw) != 0) ::_exit(95);
        const termios before = next.SlaveSettings();
        platform::posix::PutBackForSignal();
        const termios after = next.SlaveSettings();
        const bool same = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag &&
                          after.c_cflag == before.c_cflag && ::cfgetospeed(&after) == ::cfgetospeed(&before);
        Say(report, same ? "left alone;" : "changed;");
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.report, "left alone;");
}

// ---- the start of a process ------------------------------------------------------

TEST(PosixPrepareProcess, ClosedStandardDescriptorsBecomeDevNullAndSigpipeIsIgnored) {
    Child child = RunInChild([](int report) {
        // The report pipe must not take one of the numbers.
        if (::dup2(report, 10) < 0) ::_exit(80);
        ::close(report);
        ::close(0);
        ::close(2);
        platform::PrepareProcess();
        struct stat null {};
        ::stat("/dev/null", &null);
        std::string got;
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                got += "closed;";
            } else {
                got += S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev ? "/dev/null;" : "other;";
            }
        }
        struct sigaction pipe {};
        ::sigaction(SIGPIPE, nullptr, &pipe);
        got += pipe.sa_handler == SIG_IGN ? "ignored" : "not ignored";
        Say(10, got.c_str());
    });
    EXPECT_EQ(child.status, 0);
    // Descriptor 1 stays what it was (the test's own output).
    EXPECT_EQ(child.report, "/dev/null;other;/dev/null;ignored") << child.report;
}

}  // namespace
