#include "platform/posix/Signals.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/posix/LowLatency.h"
#include "platform/posix/SignalSafeCalls.h"

namespace platform::posix {
namespace {

// The signals whose default action ends the process and that can be caught.
// The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are
// not among them: after one of those nothing in the process can be trusted.
constexpr int FixedSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#if defined(__linux__)
    SIGIO, SIGPWR, SIGSTKFLT,
#endif
};

template <typename Each>
void ForEachTerminatingSignal(Each each) noexcept {
    for (int signal : FixedSignals) {
        each(signal);
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        each(signal);
    }
#endif
}

sigset_t TerminatingSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    ForEachTerminatingSignal([&](int signal) { sigaddset(&set, signal); });
    return set;
}

// What the handler does; written with the signals held.
enum : int { kNotInstalled = 0, kEnd = 1, kCancel = 2 };
volatile std::sig_atomic_t Mode = kNotInstalled;
volatile std::sig_atomic_t CancelSeen = 0;
volatile std::sig_atomic_t CancelWakeFd = -1;
bool Installed[NSIG];

// Several threads may use ports, each holding the signals off on its own
// thread only, so a signal can land on one thread while another is in a held
// section. The sections are counted for the whole process; a signal that ends
// the process while any is under way marks the process as ending and leaves
// the ending to the last thread to leave its section. From then on a thread
// that is in no section does not begin one. Lock-free atomics are safe in a
// signal handler.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<int> Busy{0};            // held sections under way, all threads
std::atomic<bool> Ending{false};     // a signal that ends the process came
std::atomic<bool> Claimed{false};    // someone is putting the ports back
std::atomic<int> EndingSignal{0};
// This thread's held sections, and a signal of ours that came in one of them
// (the handler reads both on the thread it interrupted).
static_assert(std::atomic<int>::is_always_lock_free);
thread_local std::atomic<int> Depth{0};
thread_local std::atomic<int> Deferred{0};
// Between the threads that change the table (in held sections, never in the handler).
std::mutex TableMutex;

struct SavedPort {
    bool Used;
    int Fd;
    bool Locked;
    bool Exclusive;
    bool HasSettings;
    termios Settings;
    bool HasLines;
    int Lines;
    bool LowLatency;
};
constexpr int kPorts = 64;
SavedPort Ports[kPorts];

struct SavedTerminal {
    bool Used;
    int Fd;
    termios Settings;
};
SavedTerminal Terminal;

// Puts every port back, then ends the process by the signal with its default
// action. In the handler, or in a thread leaving the last held section; the
// signal is blocked on the calling thread either way.
[[noreturn]] void EndBy(int signal) noexcept {
    PutBackForSignal();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    // Only if the default action let the process live (it does not for these).
    ::_exit(128 + signal);
}

// The end of a held section: the last one to end while the process is ending
// ends it. A signal that came in this thread's sections is delivered again
// once they have all ended, as if it had been blocked until then.
void LeaveSection() noexcept {
    const int depth = --Depth;
    if (Busy.fetch_sub(1) == 1 && Ending.load() && !Claimed.exchange(true)) {
        EndBy(EndingSignal.load());
    }
    if (depth == 0) {
        if (const int signal = Deferred.exchange(0); signal != 0) {
            ::raise(signal);
        }
    }
}

extern "C" void OnTerminatingSignal(int signal) {
    const int savedErrno = errno;
    if (Depth.load() > 0) {
        // The calls of a held section are not cut in two: the signal waits for
        // its end (one that can wait is not counted twice).
        Deferred.store(signal);
        errno = savedErrno;
        return;
    }
    if (Mode == kCancel && CancelSeen == 0) {
        CancelSeen = 1;  // the program ends its work itself; a second signal does not wait
        if (CancelWakeFd >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(CancelWakeFd, &byte, 1);
        }
        errno = savedErrno;
        return;
    }
    EndingSignal.store(signal);
    Ending.store(true);
    if (Busy.load() == 0 && !Claimed.exchange(true)) {
        EndBy(signal);
    }
    // Another thread is in a held section (this one is in none: they hold the
    // signal off): the last to leave its section ends the process.
    errno = savedErrno;
}

void Install(int how) noexcept {
    const sigset_t all = TerminatingSet();
    ForEachTerminatingSignal([&](int signal) {
        if (signal <= 0 || signal >= NSIG || Installed[signal]) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = OnTerminatingSignal;
        action.sa_mask = all;  // one at a time
        // Resumed where the system can, so that a cancel request does not break a
        // call under way; the waits of the port layer resume by themselves.
        action.sa_flags = SA_RESTART;
        // Set, and put back at once where the signal was ignored or the
        // program's own: one call a signal in the usual case. A signal that
        // comes in between waits, as the caller holds the signals.
        struct sigaction previous {};
        if (::sigaction(signal, &action, &previous) != 0) {
            return;
        }
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) {
            ::sigaction(signal, &previous, nullptr);
            return;
        }
        Installed[signal] = true;
    });
    Mode = how;
}

void Uninstall() noexcept {
    ForEachTerminatingSignal([&](int signal) {
        if (signal <= 0 || signal >= NSIG || !Installed[signal]) {
            return;
        }
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ::sigaction(signal, &byDefault, nullptr);
        Installed[signal] = false;
    });
    Mode = kNotInstalled;
}

}  // namespace

void HandleTerminatingSignals(Interruption how) noexcept {
    const SignalsHeld held;
    CancelSeen = 0;
    Install(how == Interruption::RequestCancel ? kCancel : kEnd);
}

bool CancelRequested() noexcept { return CancelSeen != 0; }

void WakeOnCancelRequest(int fd) noexcept { CancelWakeFd = fd; }

// Where our handler is installed, a held section is a count: the handler
// defers what lands in it (above), which costs no system call. Without the
// handler the signals are blocked, so that their default action waits too.
SignalsHeld::SignalsHeld() noexcept : blocked_(Mode == kNotInstalled) {
    if (blocked_) {
        const sigset_t all = TerminatingSet();
        ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ++Depth;
    Busy.fetch_add(1);
    if (Depth == 1 && Ending.load()) {
        // The process is ending: a section that has not begun never begins
        // (one nested in a section under way goes on, so that section ends).
        LeaveSection();
        for (;;) {
            ::pause();
        }
    }
}

SignalsHeld::~SignalsHeld() {
    LeaveSection();
    if (blocked_) {
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
}

HandlersForNow::HandlersForNow() noexcept {
    const SignalsHeld held;
    if (Mode == kNotInstalled) {
        Install(kEnd);
        installed_ = true;
    }
}

HandlersForNow::~HandlersForNow() {
    if (installed_) {
        const SignalsHeld held;
        Uninstall();
    }
}

int RememberPort(int fd, bool locked, bool exclusive, const termios* settings, const ModemLines& lines,
                 bool lowLatency) noexcept {
    const std::lock_guard<std::mutex> lock(TableMutex);
    for (int i = 0; i < kPorts; ++i) {
        SavedPort& port = Ports[i];
        if (port.Used) {
            continue;
        }
        port.Fd = fd;
        port.Locked = locked;
        port.Exclusive = exclusive;
        port.HasSettings = settings != nullptr;
        if (settings != nullptr) {
            port.Settings = *settings;
        }
        port.HasLines = lines.has_value();
        port.Lines = lines.value_or(0);
        port.LowLatency = lowLatency;
        port.Used = true;
        return i;
    }
    return -1;
}

void ForgetPort(int entry) noexcept {
    const std::lock_guard<std::mutex> lock(TableMutex);
    if (entry >= 0 && entry < kPorts) {
        Ports[entry].Used = false;
    }
}

void RememberTerminal(int fd, const termios& settings) noexcept {
    Terminal.Fd = fd;
    Terminal.Settings = settings;
    Terminal.Used = true;
}

void ForgetTerminal() noexcept { Terminal.Used = false; }

// In the order of an ordinary close: the line settings, then the lines, then
// the driver's latency flag, the exclusive mode and the lock.
void PutBackForSignal() noexcept {
    const int savedErrno = errno;
    for (SavedPort& port : Ports) {
        if (!port.Used) {
            continue;
        }
        if (port.HasSettings) {
            SetAttributes(port.Fd, port.Settings);
        }
        if (port.HasLines) {
            SetModemLine(port.Fd, TIOCM_DTR, (port.Lines & TIOCM_DTR) != 0);
            SetModemLine(port.Fd, TIOCM_RTS, (port.Lines & TIOCM_RTS) != 0);
        }
        if (port.LowLatency) {
            RestoreLatency(port.Fd);  // two ioctls
        }
        if (port.Exclusive) {
            ::ioctl(port.Fd, TIOCNXCL);
        }
        if (port.Locked) {
            ::flock(port.Fd, LOCK_UN);
        }
    }
    if (Terminal.Used) {
        SetAttributes(Terminal.Fd, Terminal.Settings);
    }
    errno = savedErrno;
}

}  // namespace platform::posix
