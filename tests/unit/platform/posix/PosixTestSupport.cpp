#include "PosixTestSupport.h"
#include "tests/support/LinkSettings.h"

#include <poll.h>
#include <sys/wait.h>

namespace posix_test {

std::string Pty::ReadFromPort(int waitMs) const {
    std::string out;
    pollfd entry{master.Get(), POLLIN, 0};
    int wait = waitMs;
    while (::poll(&entry, 1, wait) > 0 && (entry.revents & POLLIN)) {
        char buffer[4096];
        ssize_t got = ::read(master.Get(), buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
        wait = 50;  // then take what follows closely
    }
    return out;
}

namespace {
std::atomic<int> signalCount{0};
extern "C" void CountSignal(int) { signalCount.fetch_add(1); }
}  // namespace

PeriodicSignal::PeriodicSignal(std::chrono::microseconds period) {
    signalCount = 0;
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGALRM, &action, &previous_), 0);
    itimerval timer{};
    timer.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000000);
    timer.it_interval.tv_usec = static_cast<suseconds_t>(period.count() % 1000000);
    timer.it_value = timer.it_interval;
    EXPECT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
}

PeriodicSignal::~PeriodicSignal() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
}

int PeriodicSignal::Count() const { return signalCount.load(); }

void MakeLinkSettings(platform::DCB& dcb, platform::DWORD dtrControl) {
    test_support::ApplyLinkSettings(dcb, dtrControl, 1);
}

int WaitForChild(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

}  // namespace posix_test
