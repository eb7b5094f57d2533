#include "platform/posix/PosixPlatform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Text.h"
#include "platform/posix/LastError.h"
#include "platform/posix/LineErrors.h"
#include "platform/posix/LineSettings.h"
#include "platform/posix/LowLatency.h"
#include "platform/posix/ModemLineCalls.h"
#include "platform/posix/OwnTerminal.h"
#include "platform/posix/PortTable.h"
#include "platform/posix/SignalSafeCalls.h"
#include "platform/posix/Signals.h"

// The ports' input and output: PortIo.cpp; line errors and ClearCommError:
// LineErrors.cpp; the modem lines and EscapeCommFunction: ModemLineCalls.cpp;
// the port table: PortTable.cpp; the console: Console.cpp; ExplainPortError:
// PortErrors.cpp.

namespace platform::posix {

PosixPlatform::PosixPlatform() = default;
PosixPlatform::~PosixPlatform() = default;

// Access, sharing and disposition are what a serial port always gets: read and
// write, no sharing, never created.
HANDLE PosixPlatform::CreateFileW(const char16_t* fileName, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
    const SignalsHeld held;  // a signal finds the port either not yet open or in the table
    if (fileName == nullptr) {
        Fail(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    // The bytes the name came from, where the command line carried them as lone
    // surrogates; any other unpaired surrogate stands for no byte at all.
    auto name = Utf16ToBytes(fileName);
    if (!name) {
        Fail(EINVAL);
        return INVALID_HANDLE_VALUE;
    }

    auto port = std::make_shared<Port>();
    // Non-blocking, so that opening never waits for a carrier and reads and writes
    // never block outside our own timed waits.
    port->fd.Reset(::open(name->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port->fd.Valid()) {
        Fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = port->fd.Get();
    if (IsOwnTerminal(fd)) {
        // Nothing has been changed on it yet: closing is all it takes.
        Fail(kOwnTerminalRefused);
        return INVALID_HANDLE_VALUE;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Fail(errno == EWOULDBLOCK ? EBUSY : errno);
        return INVALID_HANDLE_VALUE;
    }
    port->locked = true;
#ifdef TIOCGEXCL
    // Root opens a terminal that another program holds with TIOCEXCL as if it
    // were free: that program's hold is read first and refused as busy, so that
    // it is neither reconfigured under that program nor cleared at our closing.
    // From here on the exclusive mode, if set, is ours.
    int heldElsewhere = 0;
    if (::ioctl(fd, TIOCGEXCL, &heldElsewhere) == 0 && heldElsewhere != 0) {
        Fail(EBUSY);
        return INVALID_HANDLE_VALUE;
    }
#endif
    if (::ioctl(fd, TIOCEXCL) == 0) {
        port->exclusive = true;
    } else if (errno != ENOTTY && errno != EINVAL) {
        Fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Something that is no terminal still opens, as it does on Windows; the
    // serial calls on it then fail with ENOTTY.
    termios found{};
    if (::tcgetattr(fd, &found) == 0) {
        port->terminal = true;
        port->original = found;
        port->originalLines = ReadModemLines(fd);
        port->originalDcb = DcbFromTermios(found, port->originalLines, port->kept);
        port->reported = ReadLineErrorCounts(fd);  // what came before us is not ours
        port->countsErrors = port->reported.has_value();
        // Only once the port is ours alone, and never a reason not to open it.
        port->lowLatencySet = RequestLowLatency(fd);
    }

    port->signalEntry = RememberPort(fd, port->locked, port->exclusive, port->original ? &*port->original : nullptr,
                                     port->originalLines, port->lowLatencySet);

    std::lock_guard<std::mutex> lock(portsMutex_);
    ports_[fd] = std::move(port);
    return HandleFromFd(fd);
}

BOOL PosixPlatform::GetCommState(HANDLE file, DCB* dcb) {
    const SignalsHeld held;
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    if (dcb == nullptr) {
        return Fail(EINVAL);
    }
    termios current{};
    if (::tcgetattr(port->fd.Get(), &current) != 0) {
        return Fail(errno);
    }
    ModemLines lines = ReadModemLines(port->fd.Get());
    std::lock_guard<std::mutex> lock(port->mutex);
    *dcb = DcbFromTermios(current, lines, port->kept);
    return kTrue;
}

BOOL PosixPlatform::SetCommState(HANDLE file, DCB* dcb) {
    const SignalsHeld held;
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    if (dcb == nullptr) {
        return Fail(EINVAL);
    }
    const int fd = port->fd.Get();
    std::lock_guard<std::mutex> lock(port->mutex);

    if (port->original && SameLineSettings(*dcb, port->originalDcb)) {
        // Putting back what was found: the original termios bit for bit, then the
        // original lines.
        if (int error = SetAttributes(fd, *port->original)) {
            return Fail(error);
        }
        termios got{};
        if (::tcgetattr(fd, &got) != 0) {
            return Fail(errno);
        }
        if (!SameTermios(*port->original, got)) {
            return Fail(EINVAL);
        }
        if (port->originalLines) {
            const int lines = *port->originalLines;
            if (int error = ApplyControlModes(fd, (lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0)) {
                return Fail(error);
            }
        }
        port->kept = *dcb;
        return kTrue;
    }

    termios current{};
    if (::tcgetattr(fd, &current) != 0) {
        return Fail(errno);
    }
    termios wanted{};
    if (int error = RawTermiosFor(*dcb, current, &wanted)) {
        return Fail(error);
    }
    if (int error = SetAttributes(fd, wanted)) {
        return Fail(error);
    }
    termios got{};
    if (::tcgetattr(fd, &got) != 0) {
        return Fail(errno);
    }
    if (!AppliedAsAsked(wanted, got)) {
        return Fail(EINVAL);  // the driver took only part of it
    }
    if (int error = ApplyControlModes(fd, DtrFor(*dcb), RtsFor(*dcb))) {
        return Fail(error);
    }
    port->kept = *dcb;
    return kTrue;
}

BOOL PosixPlatform::GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    return WithKept(file, timeouts != nullptr, [&](Port& port) { *timeouts = port.timeouts; });
}

BOOL PosixPlatform::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    return WithKept(file, timeouts != nullptr, [&](Port& port) { port.timeouts = *timeouts; });
}

BOOL PosixPlatform::GetCommMask(HANDLE file, DWORD* eventMask) {
    return WithKept(file, eventMask != nullptr, [&](Port& port) { *eventMask = port.eventMask; });
}

BOOL PosixPlatform::SetCommMask(HANDLE file, DWORD eventMask) {
    return WithKept(file, true, [&](Port& port) { port.eventMask = eventMask; });
}

// The kernel's queues have fixed sizes; the request is only checked.
BOOL PosixPlatform::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    if (inQueue == 0 || outQueue == 0) {
        return Fail(EINVAL);
    }
    return kTrue;
}

BOOL PosixPlatform::CloseHandle(HANDLE object) {
    const SignalsHeld held;
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> lock(portsMutex_);
        auto found = ports_.find(FdFromHandle(object));
        if (found == ports_.end()) {
            return Fail(EBADF);
        }
        port = std::move(found->second);
        ports_.erase(found);
    }
    // The last reference unlocks, clears the exclusive mode and closes; that is
    // here, unless another thread is still inside a call on this handle.
    port.reset();
    return kTrue;
}

void PosixPlatform::Sleep(DWORD milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

void PosixPlatform::HandleInterruptions(Interruption how) { HandleTerminatingSignals(how); }

// A hold is the calling thread's: each thread that holds interruptions off
// holds the signals off itself (a held section, Signals.h).
namespace {
thread_local int holdCount = 0;
thread_local std::optional<SignalsHeld> hold;
}  // namespace

void PosixPlatform::HoldInterruptions() {
    if (holdCount++ == 0) {
        hold.emplace();
    }
}

void PosixPlatform::ReleaseInterruptions() {
    if (holdCount > 0 && --holdCount == 0) {
        hold.reset();  // a signal that came meanwhile takes effect here
    }
}

bool PosixPlatform::CancelRequested() { return posix::CancelRequested(); }

}  // namespace platform::posix

namespace platform {

Platform& Native() {
    // Never destroyed: other objects may still close ports through it while the
    // program ends. Open descriptors and their locks end with the process.
    static auto* const kNative = new posix::PosixPlatform();
    return *kNative;
}

}  // namespace platform
