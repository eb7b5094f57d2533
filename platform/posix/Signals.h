// Terminating signals on POSIX: what is put back before the process ends by
// one, and the sections that hold them off.
//
// The restore runs in the signal handler itself, from a fixed table of what the
// open ports and the pause's terminal were found with: no allocation, no lock,
// only async-signal-safe calls (tcsetattr, ioctl, flock, sigaction, raise).
// The table is changed only with the signals held, and so is every port call
// that changes a port or may sit in a library that interposes on the port calls
// (the modem-line ioctls, tcdrain, close), so the handler never meets a
// half-written entry or a port call cut in two: a signal that lands in a held
// section on its thread waits for the section's end, as a blocked one would. The waits (poll, read,
// write, nanosleep) are not held: that is where a signal usually lands, and it
// takes effect at once. Then the handler gives the signal its default action
// and raises it again, so the process ends as it would have, with the port put
// back first.
//
// Several threads may use ports at once (one job per port), each holding the
// signals off on its own thread. A signal that ends the process while another
// thread is inside a held section waits for it: the sections are counted for
// the whole process, the last thread to leave one puts the ports back and ends
// the process, and meanwhile no thread begins a new section (a port call that
// would change a port stops there). Threads that change the table of ports
// take turns on a mutex of their own, inside their held sections, which the
// handler never takes: it reads the table only once no section is under way.
#pragma once

#include <signal.h>
#include <termios.h>

#include "platform/Platform.h"
#include "platform/posix/LineSettings.h"

namespace platform::posix {

// Installs the handler for every signal that ends the process by default and
// can be caught, where its disposition is still the default: an ignored signal
// stays ignored, a handler of the program's own stays. Once only; a second call
// changes only what an interruption does.
void HandleTerminatingSignals(Interruption how) noexcept;

// From now on abort() (and so std::terminate) puts every port in the table
// back before the process ends by SIGABRT, as a terminating signal does;
// installed whatever HandleTerminatingSignals says, and kept. A handler of the
// program's own for SIGABRT stays.
void HandleAbort() noexcept;

// With Interruption::RequestCancel: whether a signal has come.
bool CancelRequested() noexcept;

// From now on a cancel request also writes one byte to `fd` (a pipe's end that
// does not block), which wakes a thread waiting for it (platform/CancelWait.h).
void WakeOnCancelRequest(int fd) noexcept;

// Holds the terminating signals off this thread for as long as it lives; one
// that arrives meanwhile takes effect when it ends (the last of the thread's
// sections). With the handler installed the section is only counted, without a
// system call; otherwise the signals are blocked on the thread.
class SignalsHeld {
public:
    SignalsHeld() noexcept;
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    bool blocked_;
    sigset_t previous_{};
};

// The handler for the length of one wait in a program that has not installed
// it (the pause, in any program): installed with Interruption::EndRestoringPorts
// where it is not yet, and removed again at the end.
class HandlersForNow {
public:
    HandlersForNow() noexcept;
    ~HandlersForNow();
    HandlersForNow(const HandlersForNow&) = delete;
    HandlersForNow& operator=(const HandlersForNow&) = delete;

private:
    bool installed_ = false;
};

// What a port was found with, to be put back if a signal ends the process while
// it is open. Call both with the signals held. RememberPort returns the entry's
// number, or -1 when the table is full (the port then works, but is not put
// back by a signal).
int RememberPort(int fd, bool locked, bool exclusive, const termios* settings, const ModemLines& lines,
                 bool lowLatency = false) noexcept;
void ForgetPort(int entry) noexcept;

// The terminal that the pause switched, likewise (there is one pause at a time).
void RememberTerminal(int fd, const termios& settings) noexcept;
void ForgetTerminal() noexcept;

// Puts back every port and the terminal in the table, as the handler does. For
// tests of the table; the handler is the only other caller.
void PutBackForSignal() noexcept;

}  // namespace platform::posix
