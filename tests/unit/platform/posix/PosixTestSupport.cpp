#include "PosixTestSupport.h"
#include "tests/support/LinkSettings.h"

#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <string>

namespace posix_test {

namespace {

// The tests share one process: each one leaves the dispositions of the signals
// the tests raise or handle as it found them, or the tests after it (in any
// order) run under what it left. A test that changes one fails, naming it.
class SignalDispositionsKept final : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { Take(found_); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        Dispositions now{};
        Take(now);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            EXPECT_EQ(Describe(now[i]), Describe(found_[i]))
                << "the test left the disposition of " << kSignals[i].name << " changed";
        }
    }

private:
    struct Signal {
        int number;
        const char* name;
    };
    static constexpr std::array<Signal, 7> kSignals = {{{SIGINT, "SIGINT"},
                                                        {SIGTERM, "SIGTERM"},
                                                        {SIGHUP, "SIGHUP"},
                                                        {SIGQUIT, "SIGQUIT"},
                                                        {SIGUSR1, "SIGUSR1"},
                                                        {SIGALRM, "SIGALRM"},
                                                        {SIGPIPE, "SIGPIPE"}}};
    using Dispositions = std::array<struct sigaction, kSignals.size()>;
    static void Take(Dispositions& into) {
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i].number, nullptr, &into[i]);
    }
    static std::string Describe(const struct sigaction& action) {
        if ((action.sa_flags & SA_SIGINFO) != 0) return "a handler (siginfo)";
        if (action.sa_handler == SIG_DFL) return "default";
        if (action.sa_handler == SIG_IGN) return "ignored";
        return "a handler";
    }
    Dispositions found_{};
};

// Watching from the start of the run, after the flags have chosen the result
// printer: the watch hears of each test's end before the printer does, so a
// change it finds is the test's failure in every form of the report.
class WatchDispositions final : public ::testing::Environment {
public:
    void SetUp() override {
        if (watching_) return;  // once, however often the tests are repeated
        ::testing::UnitTest::GetInstance()->listeners().Append(new SignalDispositionsKept);
        watching_ = true;
    }

private:
    bool watching_ = false;
};

[[maybe_unused]] ::testing::Environment* const kDispositionsWatched =
    ::testing::AddGlobalTestEnvironment(new WatchDispositions);

}  // namespace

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
