#include "platform/posix/Signals.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>

#include "platform/posix/LowLatency.h"
#include "platform/posix/SignalSafeCalls.h"

namespace platform::posix {
namespace {

// The signals whose default action ends the process and that can be caught.
// The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are
// not among them: after one of those nothing in the process can be trusted.
constexpr int kFixedSignals[] = {
    SIGHUP, SIGINT, SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#if defined(__linux__)
    SIGIO,  SIGPWR, SIGSTKFLT,
#endif
};

template <typename Each>
void ForEachTerminatingSignal(Each each) noexcept {
    for (int signal : kFixedSignals) {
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
enum : int { NotInstalled = 0, EndProcess = 1, RequestCancel = 2 };
volatile std::sig_atomic_t handlerMode = NotInstalled;
volatile std::sig_atomic_t cancelSeen = 0;
volatile std::sig_atomic_t cancelWakeFd = -1;
bool installed[NSIG];

// Several threads may use ports, each holding the signals off on its own
// thread only, so a signal can land on one thread while another is in a held
// section. The sections are counted for the whole process; a signal that ends
// the process while any is under way marks the process as ending and leaves
// the ending to the last thread to leave its section. From then on a thread
// that is in no section does not begin one. Lock-free atomics are safe in a
// signal handler.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<int> busy{0};          // held sections under way, all threads
std::atomic<bool> ending{false};   // a signal that ends the process came
std::atomic<bool> claimed{false};  // someone is putting the ports back
std::atomic<int> endingSignal{0};
// This thread's held sections, and a signal of ours that came in one of them
// (the handler reads both on the thread it interrupted).
static_assert(std::atomic<int>::is_always_lock_free);
thread_local std::atomic<int> depth{0};
thread_local std::atomic<int> deferred{0};
// Between the threads that change the table (in held sections, never in the handler).
std::mutex tableMutex;

struct SavedPort {
    bool used;
    int fd;
    bool locked;
    bool exclusive;
    bool hasSettings;
    termios settings;
    bool hasLines;
    int lines;
    bool lowLatency;
};
constexpr int kPorts = 64;
SavedPort ports[kPorts];

struct SavedTerminal {
    bool used;
    int fd;
    termios settings;
};
SavedTerminal terminal;

// Puts every port back, then ends the process by the signal with its default
// action. In the handler, or in a thread leaving the last held section; the
// signal is blocked on the calling thread either way.
[[noreturn]] void EndByDefault(int signal) noexcept {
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

[[noreturn]] void EndBy(int signal) noexcept {
    PutBackForSignal();
    EndByDefault(signal);
}

// The end of a held section: the last one to end while the process is ending
// ends it. A signal that came in this thread's sections is delivered again
// once they have all ended, as if it had been blocked until then.
void LeaveSection() noexcept {
    const int left = --depth;
    if (busy.fetch_sub(1) == 1 && ending.load() && !claimed.exchange(true)) {
        EndBy(endingSignal.load());
    }
    if (left == 0) {
        if (const int signal = deferred.exchange(0); signal != 0) {
            ::raise(signal);
        }
    }
}

extern "C" void OnTerminatingSignal(int signal) {
    const int savedErrno = errno;
    if (depth.load() > 0) {
        // The calls of a held section are not cut in two: the signal waits for
        // its end (one that can wait is not counted twice).
        deferred.store(signal);
        errno = savedErrno;
        return;
    }
    if (handlerMode == RequestCancel && cancelSeen == 0) {
        cancelSeen = 1;  // the program ends its work itself; a second signal does not wait
        if (cancelWakeFd >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(cancelWakeFd, &byte, 1);
        }
        errno = savedErrno;
        return;
    }
    endingSignal.store(signal);
    ending.store(true);
    if (busy.load() == 0 && !claimed.exchange(true)) {
        EndBy(signal);
    }
    // Another thread is in a held section (this one is in none: they hold the
    // signal off): the last to leave its section ends the process.
    errno = savedErrno;
}

// SIGABRT: abort(), and std::terminate, which ends by abort. The thread that
// aborts never goes on, so its own held sections never end: the ports are put
// back as soon as no other thread is in one (the last to leave its section
// does it, as for a terminating signal), or after a second without that
// (another section stuck behind this thread), from the table as it is.
extern "C" void OnAbort(int signal) {
    endingSignal.store(signal);
    ending.store(true);
    const timespec tick{0, 10'000'000};
    for (int waited = 0; busy.load() > depth.load() && waited < 100; ++waited) {
        ::nanosleep(&tick, nullptr);
    }
    if (!claimed.exchange(true)) {
        EndBy(signal);
    }
    // Another thread is putting them back and ends the process; should it not, this one does.
    for (int waited = 0; waited < 100; ++waited) {
        ::nanosleep(&tick, nullptr);
    }
    EndByDefault(signal);
}

void Install(int how) noexcept {
    const sigset_t all = TerminatingSet();
    ForEachTerminatingSignal([&](int signal) {
        if (signal <= 0 || signal >= NSIG || installed[signal]) {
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
        installed[signal] = true;
    });
    handlerMode = how;
}

void Uninstall() noexcept {
    ForEachTerminatingSignal([&](int signal) {
        if (signal <= 0 || signal >= NSIG || !installed[signal]) {
            return;
        }
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ::sigaction(signal, &byDefault, nullptr);
        installed[signal] = false;
    });
    handlerMode = NotInstalled;
}

}  // namespace

void HandleTerminatingSignals(Interruption how) noexcept {
    const SignalsHeld held;
    cancelSeen = 0;
    Install(how == Interruption::RequestCancel ? RequestCancel : EndProcess);
}

void HandleAbort() noexcept {
    struct sigaction action {};
    action.sa_handler = OnAbort;
    action.sa_mask = TerminatingSet();
    sigaddset(&action.sa_mask, SIGABRT);
    struct sigaction previous {};
    if (::sigaction(SIGABRT, &action, &previous) != 0) {
        return;
    }
    // A handler of the program's own stays (an ignored SIGABRT does not stop abort).
    if ((previous.sa_flags & SA_SIGINFO) != 0 ||
        (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != OnAbort)) {
        ::sigaction(SIGABRT, &previous, nullptr);
    }
}

bool CancelRequested() noexcept { return cancelSeen != 0; }

void WakeOnCancelRequest(int fd) noexcept { cancelWakeFd = fd; }

// Where our handler is installed, a held section is a count: the handler
// defers what lands in it (above), which costs no system call. Without the
// handler the signals are blocked, so that their default action waits too.
SignalsHeld::SignalsHeld() noexcept : blocked_(handlerMode == NotInstalled) {
    if (blocked_) {
        const sigset_t all = TerminatingSet();
        ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ++depth;
    busy.fetch_add(1);
    if (depth == 1 && ending.load()) {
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
    if (handlerMode == NotInstalled) {
        Install(EndProcess);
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
    const std::lock_guard<std::mutex> lock(tableMutex);
    for (int i = 0; i < kPorts; ++i) {
        SavedPort& port = ports[i];
        if (port.used) {
            continue;
        }
        port.fd = fd;
        port.locked = locked;
        port.exclusive = exclusive;
        port.hasSettings = settings != nullptr;
        if (settings != nullptr) {
            port.settings = *settings;
        }
        port.hasLines = lines.has_value();
        port.lines = lines.value_or(0);
        port.lowLatency = lowLatency;
        port.used = true;
        return i;
    }
    return -1;
}

void ForgetPort(int entry) noexcept {
    const std::lock_guard<std::mutex> lock(tableMutex);
    if (entry >= 0 && entry < kPorts) {
        ports[entry].used = false;
    }
}

void RememberTerminal(int fd, const termios& settings) noexcept {
    terminal.fd = fd;
    terminal.settings = settings;
    terminal.used = true;
}

void ForgetTerminal() noexcept { terminal.used = false; }

// In the order of an ordinary close: the line settings, then the lines, then
// the driver's latency flag, the exclusive mode and the lock.
void PutBackForSignal() noexcept {
    const int savedErrno = errno;
    for (SavedPort& port : ports) {
        if (!port.used) {
            continue;
        }
        if (port.hasSettings) {
            SetAttributes(port.fd, port.settings);
        }
        if (port.hasLines) {
            SetModemLine(port.fd, TIOCM_DTR, (port.lines & TIOCM_DTR) != 0);
            SetModemLine(port.fd, TIOCM_RTS, (port.lines & TIOCM_RTS) != 0);
        }
        if (port.lowLatency) {
            RestoreLatency(port.fd);  // two ioctls
        }
        if (port.exclusive) {
            ::ioctl(port.fd, TIOCNXCL);
        }
        if (port.locked) {
            ::flock(port.fd, LOCK_UN);
        }
    }
    if (terminal.used) {
        SetAttributes(terminal.fd, terminal.settings);
    }
    errno = savedErrno;
}

}  // namespace platform::posix
