// Interruptions in a process whose ports are used by several threads (one job
// per port), each in a child process of its own: a signal that lands on one
// thread while another is in a held section waits for that section to end,
// then every port is put back and the process ends by the signal; no thread
// begins a held section meanwhile, but those nested in one under way go on.
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "PosixTestSupport.h"

namespace {

using namespace posix_test;

void Await(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The section under way goes on with the sections nested in it, so that it
// can end: here it puts its port back and closes it, as the link lets a port
// go, each call a section of its own. The other thread's close stops there,
// and its port is put back as the process ends.
TEST(PosixSignalsThreads, ASignalWaitsForAnotherThreadsHeldSection) {
    Pty mine;   // the job's
    Pty other;  // the signalled thread's
    const termios foundMine = mine.SlaveSettings();
    const termios foundOther = other.SlaveSettings();
    Child child = RunInChild([&](int report) {
        Os().HandleInterruptions(platform::Interruption::EndRestoringPorts);
        platform::DCB found[2];
        platform::HANDLE ports[2];
        for (int i = 0; i < 2; ++i) {
            ports[i] = Open((i == 0 ? mine : other).Name());
            found[i].DCBlength = sizeof found[i];
            if (ports[i] == platform::INVALID_HANDLE_VALUE || !Os().GetCommState(ports[i], &found[i])) ::_exit(90);
            platform::DCB dcb = found[i];
            MakeLinkSettings(dcb, platform::DTR_CONTROL_ENABLE);
            if (!Os().SetCommState(ports[i], &dcb)) ::_exit(91);
        }

        std::atomic<bool> held{false};
        std::atomic<bool> signalled{false};
        std::thread job([&] {
            // As a reset's three commands are held: on this thread only.
            Os().HoldInterruptions();
            Say(report, "held;");
            held = true;
            Await(signalled);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (Os().SetCommState(ports[0], &found[0]) && Os().CloseHandle(ports[0])) Say(report, "closed;");
            Os().ReleaseInterruptions();  // the process ends here, by the signal
            Say(report, "survived;");
        });
        Await(held);
        // The signal lands on this thread, which holds nothing: it must not put
        // the ports back and end while the other thread's section is under way.
        ::raise(SIGTERM);  // to this thread
        Say(report, "deferred;");
        signalled = true;
        // And no section begins any more on a thread that is in none.
        Os().CloseHandle(ports[1]);
        Say(report, "began;");
        job.join();
    });
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGTERM) << child.status;
    EXPECT_EQ(child.report, "held;deferred;closed;");
    for (const auto& [tty, found] : {std::pair{&mine, foundMine}, std::pair{&other, foundOther}}) {
        const termios now = tty->SlaveSettings();
        EXPECT_EQ(now.c_lflag, found.c_lflag) << tty->path;
        EXPECT_EQ(now.c_iflag, found.c_iflag) << tty->path;
        EXPECT_EQ(now.c_cflag, found.c_cflag) << tty->path;
    }
}

// The ports that several threads opened at the same time are all put back:
// the table of what to put back takes every one.
TEST(PosixSignalsThreads, EveryThreadsPortIsPutBack) {
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<Pty>> ttys;
    std::vector<termios> found;
    for (int i = 0; i < kThreads; ++i) {
        ttys.push_back(std::make_unique<Pty>());
        found.push_back(ttys.back()->SlaveSettings());
    }
    Child child = RunInChild([&](int report) {
        Os().HandleInterruptions(platform::Interruption::EndRestoringPorts);
        std::atomic<int> open{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                for (int round = 0; round < 200; ++round) {
                    platform::HANDLE port = Open(ttys[static_cast<std::size_t>(i)]->Name());
                    platform::DCB dcb{};
                    dcb.DCBlength = sizeof dcb;
                    if (port == platform::INVALID_HANDLE_VALUE || !Os().GetCommState(port, &dcb)) ::_exit(90);
                    platform::DCB original = dcb;
                    MakeLinkSettings(dcb, platform::DTR_CONTROL_ENABLE);
                    if (!Os().SetCommState(port, &dcb)) ::_exit(91);
                    if (round < 199) {
                        // Put back and closed as the link does, again and again, all at once.
                        Os().SetCommState(port, &original);
                        Os().CloseHandle(port);
                    }
                }
                ++open;
            });
        }
        while (open.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Say(report, "open;");
        ::raise(SIGINT);
        Say(report, "survived;");
        for (std::thread& thread : threads) thread.join();
    });
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGINT) << child.status;
    EXPECT_EQ(child.report, "open;");
    for (int i = 0; i < kThreads; ++i) {
        const termios now = ttys[static_cast<std::size_t>(i)]->SlaveSettings();
        EXPECT_EQ(now.c_lflag, found[static_cast<std::size_t>(i)].c_lflag) << i;
        EXPECT_EQ(now.c_cflag, found[static_cast<std::size_t>(i)].c_cflag) << i;
    }
}

}  // namespace
