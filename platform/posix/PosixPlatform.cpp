#include "platform/posix/PosixPlatform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>  // TIOCGICOUNT's counters
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/ReadTimeouts.h"
#include "platform/Text.h"
#include "platform/posix/Console.h"
#include "platform/posix/Deadline.h"
#include "platform/posix/LineSettings.h"
#include "platform/posix/Signals.h"
#include "platform/posix/LowLatency.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/Wait.h"

namespace platform::posix {

// The line errors a driver has counted since it was loaded, where it counts them.
struct LineErrorCounts {
    long Frame = 0;
    long Parity = 0;
    long Overrun = 0;
    long Break = 0;
};

// One open handle.
struct Port {
    UniqueFd Fd;  // declared first, so it is closed after the destructor body ran
    bool Terminal = false;
    bool Locked = false;
    bool Exclusive = false;
    bool LowLatencySet = false;  // we switched the driver's low latency on
    // What the port was found with at opening, for the exact restore.
    std::optional<termios> Original;
    ModemLines OriginalLines;
    DCB OriginalDcb{};

    std::mutex Mutex;  // guards the members below
    DCB Kept = InitialKeptSettings();
    COMMTIMEOUTS Timeouts{};  // all zero, as on a freshly opened port
    DWORD EventMask = 0;
    // The counts as ClearCommError last reported them (as found at opening
    // before that); nothing where the driver counts no line errors.
    std::optional<LineErrorCounts> Reported;
    int SignalEntry = -1;  // where a terminating signal finds what to put back

    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port() {
        const SignalsHeld held;
        ForgetPort(SignalEntry);
        // Undone in the reverse order of opening, the descriptor closed last.
        if (LowLatencySet) {
            RestoreLatency(Fd.Get());
        }
        if (Exclusive) {
            ::ioctl(Fd.Get(), TIOCNXCL);
        }
        if (Locked) {
            ::flock(Fd.Get(), LOCK_UN);
        }
        Fd.Reset();  // closed here, still held: close() may be a library's too
    }
};

namespace {

thread_local DWORD LastError = 0;

BOOL Fail(int error) noexcept {
    LastError = static_cast<DWORD>(error);
    return kFalse;
}

std::optional<LineErrorCounts> ReadLineErrorCounts(int fd) noexcept {
#ifdef TIOCGICOUNT
    serial_icounter_struct counts{};
    if (::ioctl(fd, TIOCGICOUNT, &counts) != 0) {
        return std::nullopt;  // a pty, or a driver that does not count
    }
    return LineErrorCounts{counts.frame, counts.parity, counts.overrun, counts.brk};
#else
    static_cast<void>(fd);
    return std::nullopt;
#endif
}

// The CE_* bits of the errors counted between two readings.
DWORD LineErrorsBetween(const LineErrorCounts& before, const LineErrorCounts& now) noexcept {
    DWORD errors = 0;
    if (now.Frame != before.Frame) errors |= CE_FRAME;
    if (now.Parity != before.Parity) errors |= CE_RXPARITY;
    if (now.Overrun != before.Overrun) errors |= CE_OVERRUN;
    if (now.Break != before.Break) errors |= CE_BREAK;
    return errors;
}

// Whether a read or write must fail: the port aborts on errors (fAbortOnError)
// and a line error has been counted that ClearCommError has not yet reported.
bool Aborting(Port& port) {
    std::lock_guard<std::mutex> lock(port.Mutex);
    if (!port.Kept.fAbortOnError || !port.Reported) {
        return false;
    }
    const auto now = ReadLineErrorCounts(port.Fd.Get());
    return now && LineErrorsBetween(*port.Reported, *now) != 0;
}

// ENOTTY and EINVAL from a modem-line ioctl mean the port has no modem lines.
bool NoModemLines(int error) noexcept { return error == ENOTTY || error == EINVAL; }

ModemLines ReadModemLines(int fd) noexcept {
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) {
        return std::nullopt;
    }
    return lines;
}

// 0 or the errno of TIOCMBIS/TIOCMBIC.
int SetModemLine(int fd, int line, bool on) noexcept {
    int bits = line;
    return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
}

// Sets each of DTR and RTS that the modes decide; a port without modem lines is
// left alone. 0 or the errno of the first failing ioctl.
int ApplyControlModes(int fd, std::optional<bool> dtr, std::optional<bool> rts) noexcept {
    if (dtr) {
        int error = SetModemLine(fd, TIOCM_DTR, *dtr);
        if (NoModemLines(error)) {
            return 0;
        }
        if (error != 0) {
            return error;
        }
    }
    if (rts) {
        int error = SetModemLine(fd, TIOCM_RTS, *rts);
        if (error != 0 && !NoModemLines(error)) {
            return error;
        }
    }
    return 0;
}

std::optional<bool> DtrFor(const DCB& dcb) noexcept {
    switch (dcb.fDtrControl) {
    case DTR_CONTROL_DISABLE: return false;
    case DTR_CONTROL_ENABLE: return true;
    default: return std::nullopt;
    }
}

std::optional<bool> RtsFor(const DCB& dcb) noexcept {
    switch (dcb.fRtsControl) {
    case RTS_CONTROL_DISABLE: return false;
    case RTS_CONTROL_ENABLE: return true;
    default: return std::nullopt;  // the handshake drives RTS
    }
}

int TcSetAttr(int fd, const termios& settings) noexcept {
    while (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The terminal this process talks to the user through: whatever terminal its
// stdin, stdout or stderr are on (the same device), and its controlling
// terminal. A port that is one of them would be taken from the user (raw, no
// echo, no Ctrl+C). The controlling terminal is asked of the port itself: an
// fstat of /dev/tty describes /dev/tty, not the terminal behind it.
bool IsOwnTerminal(int fd) noexcept {
    struct stat port {};
    if (::fstat(fd, &port) != 0 || !S_ISCHR(port.st_mode)) {
        return false;
    }
    struct stat own {};
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::isatty(stream) && ::fstat(stream, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == port.st_rdev) {
            return true;
        }
    }
    const pid_t session = ::tcgetsid(fd);  // fails unless it is some session's controlling terminal
    return session != -1 && session == ::getsid(0);
}

}  // namespace

PosixPlatform::PosixPlatform() = default;
PosixPlatform::~PosixPlatform() = default;

std::shared_ptr<Port> PosixPlatform::Find(HANDLE handle) {
    int fd = FdFromHandle(handle);
    std::lock_guard<std::mutex> lock(PortsMutex);
    auto found = Ports.find(fd);
    if (fd < 0 || found == Ports.end()) {
        Fail(EBADF);
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<Port> PosixPlatform::FindTerminal(HANDLE handle) {
    auto port = Find(handle);
    if (port && !port->Terminal) {
        Fail(ENOTTY);
        return nullptr;
    }
    return port;
}

template <typename Access>
BOOL PosixPlatform::WithKept(HANDLE handle, bool argumentGiven, Access access) {
    auto port = FindTerminal(handle);
    if (!port) {
        return kFalse;
    }
    if (!argumentGiven) {
        return Fail(EINVAL);
    }
    std::lock_guard<std::mutex> lock(port->Mutex);
    access(*port);
    return kTrue;
}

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
    port->Fd.Reset(::open(name->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port->Fd.Valid()) {
        Fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = port->Fd.Get();
    if (IsOwnTerminal(fd)) {
        // Nothing has been changed on it yet: closing is all it takes.
        Fail(kOwnTerminalRefused);
        return INVALID_HANDLE_VALUE;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Fail(errno == EWOULDBLOCK ? EBUSY : errno);
        return INVALID_HANDLE_VALUE;
    }
    port->Locked = true;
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
        port->Exclusive = true;
    } else if (errno != ENOTTY && errno != EINVAL) {
        Fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Something that is no terminal still opens, as it does on Windows; the
    // serial calls on it then fail with ENOTTY.
    termios found{};
    if (::tcgetattr(fd, &found) == 0) {
        port->Terminal = true;
        port->Original = found;
        port->OriginalLines = ReadModemLines(fd);
        port->OriginalDcb = DcbFromTermios(found, port->OriginalLines, port->Kept);
        port->Reported = ReadLineErrorCounts(fd);  // what came before us is not ours
        // Only once the port is ours alone, and never a reason not to open it.
        port->LowLatencySet = RequestLowLatency(fd);
    }

    port->SignalEntry = RememberPort(fd, port->Locked, port->Exclusive, port->Original ? &*port->Original : nullptr,
                                     port->OriginalLines, port->LowLatencySet);

    std::lock_guard<std::mutex> lock(PortsMutex);
    Ports[fd] = std::move(port);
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
    if (::tcgetattr(port->Fd.Get(), &current) != 0) {
        return Fail(errno);
    }
    ModemLines lines = ReadModemLines(port->Fd.Get());
    std::lock_guard<std::mutex> lock(port->Mutex);
    *dcb = DcbFromTermios(current, lines, port->Kept);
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
    const int fd = port->Fd.Get();
    std::lock_guard<std::mutex> lock(port->Mutex);

    if (port->Original && SameLineSettings(*dcb, port->OriginalDcb)) {
        // Putting back what was found: the original termios bit for bit, then the
        // original lines.
        if (int error = TcSetAttr(fd, *port->Original)) {
            return Fail(error);
        }
        termios got{};
        if (::tcgetattr(fd, &got) != 0) {
            return Fail(errno);
        }
        if (!SameTermios(*port->Original, got)) {
            return Fail(EINVAL);
        }
        if (port->OriginalLines) {
            const int lines = *port->OriginalLines;
            if (int error = ApplyControlModes(fd, (lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0)) {
                return Fail(error);
            }
        }
        port->Kept = *dcb;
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
    if (int error = TcSetAttr(fd, wanted)) {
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
    port->Kept = *dcb;
    return kTrue;
}

BOOL PosixPlatform::GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    return WithKept(file, timeouts != nullptr, [&](Port& port) { *timeouts = port.Timeouts; });
}

BOOL PosixPlatform::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    return WithKept(file, timeouts != nullptr, [&](Port& port) { port.Timeouts = *timeouts; });
}

BOOL PosixPlatform::GetCommMask(HANDLE file, DWORD* eventMask) {
    return WithKept(file, eventMask != nullptr, [&](Port& port) { *eventMask = port.EventMask; });
}

BOOL PosixPlatform::SetCommMask(HANDLE file, DWORD eventMask) {
    return WithKept(file, true, [&](Port& port) { port.EventMask = eventMask; });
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

BOOL PosixPlatform::EscapeCommFunction(HANDLE file, DWORD function) {
    const SignalsHeld held;
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    const int fd = port->Fd.Get();
    int error = 0;
    switch (function) {
    case SETDTR: error = SetModemLine(fd, TIOCM_DTR, true); break;
    case CLRDTR: error = SetModemLine(fd, TIOCM_DTR, false); break;
    case SETRTS: error = SetModemLine(fd, TIOCM_RTS, true); break;
    case CLRRTS: error = SetModemLine(fd, TIOCM_RTS, false); break;
    // As if XOFF had been received: output stops until SETXON.
    case SETXOFF: error = ::tcflow(fd, TCOOFF) == 0 ? 0 : errno; break;
    case SETXON: error = ::tcflow(fd, TCOON) == 0 ? 0 : errno; break;
    default: error = EINVAL; break;
    }
    return error == 0 ? kTrue : Fail(error);
}

BOOL PosixPlatform::ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
    const SignalsHeld held;
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    const int fd = port->Fd.Get();
    int inQueue = 0;
    int outQueue = 0;
    if (::ioctl(fd, FIONREAD, &inQueue) != 0 || ::ioctl(fd, TIOCOUTQ, &outQueue) != 0) {
        return Fail(errno);
    }
    // The errors counted since the last call, which clears them; where the
    // driver keeps no counts (ptys among them), none.
    DWORD counted = 0;
    if (auto now = ReadLineErrorCounts(fd)) {
        std::lock_guard<std::mutex> lock(port->Mutex);
        if (port->Reported) {
            counted = LineErrorsBetween(*port->Reported, *now);
        }
        port->Reported = now;
    }
    if (errors != nullptr) {
        *errors = counted;
    }
    if (status != nullptr) {
        *status = COMSTAT{};
        status->cbInQue = static_cast<DWORD>(inQueue < 0 ? 0 : inQueue);
        status->cbOutQue = static_cast<DWORD>(outQueue < 0 ? 0 : outQueue);
    }
    return kTrue;
}

BOOL PosixPlatform::CloseHandle(HANDLE object) {
    const SignalsHeld held;
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> lock(PortsMutex);
        auto found = Ports.find(FdFromHandle(object));
        if (found == Ports.end()) {
            return Fail(EBADF);
        }
        port = std::move(found->second);
        Ports.erase(found);
    }
    // The last reference unlocks, clears the exclusive mode and closes; that is
    // here, unless another thread is still inside a call on this handle.
    port.reset();
    return kTrue;
}

BOOL PosixPlatform::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                              void* overlapped) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    auto port = Find(file);
    if (!port) {
        return kFalse;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) {
        return Fail(EINVAL);
    }
    COMMTIMEOUTS timeouts;
    {
        std::lock_guard<std::mutex> lock(port->Mutex);
        timeouts = port->Timeouts;
    }
    // A total of zero means no limit.
    const Deadline deadline =
        timeouts.WriteTotalTimeoutConstant == 0 && timeouts.WriteTotalTimeoutMultiplier == 0
            ? Deadline::Never()
            : Deadline::After(TotalTimeout(timeouts.WriteTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                                           bytesToWrite));

    if (port->Terminal && Aborting(*port)) {
        return Fail(ECANCELED);
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    DWORD written = 0;
    int error = 0;
    while (written < bytesToWrite) {
        ssize_t result = ::write(port->Fd.Get(), bytes + written, bytesToWrite - written);
        if (result > 0) {
            written += static_cast<DWORD>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            int waited = WaitUntilReady(port->Fd.Get(), Direction::Write, deadline);
            if (waited == ETIMEDOUT) {
                break;  // a write that times out succeeds with what went out
            }
            if (waited != 0) {
                error = waited;
                break;
            }
            continue;
        }
        error = errno;
        break;
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = written;
    }
    return error == 0 ? kTrue : Fail(error);
}

namespace {

// The rest of a reply cannot arrive sooner than the line carries it: 10 bits a
// byte at the port's baud. Sleeping that long (never past the deadline) before
// the next wait takes the rest in one read instead of waking for every byte,
// and wakes no later than the last byte arrives at line speed. A signal only
// ends the sleep early.
void AwaitLineTime(DWORD bytes, DWORD baud, const Deadline& deadline) {
    if (baud == 0) {
        return;
    }
    const auto perByte = std::chrono::nanoseconds(10'000'000'000LL / baud);
    Deadline::Clock::duration pause = perByte * static_cast<std::int64_t>(bytes);
    if (!deadline.IsNever() && deadline.Left() < pause) {
        pause = deadline.Left();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
    if (ns <= 0) {
        return;
    }
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::nanosleep(&wait, nullptr);
}

}  // namespace

BOOL PosixPlatform::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    auto port = Find(file);
    if (!port) {
        return kFalse;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead != 0)) {
        return Fail(EINVAL);
    }
    COMMTIMEOUTS timeouts;
    DWORD baud = 0;
    {
        std::lock_guard<std::mutex> lock(port->Mutex);
        timeouts = port->Timeouts;
        baud = port->Kept.BaudRate;
    }

    const ReadTimeouts rules = ReadTimeoutsFor(timeouts, bytesToRead);
    const Deadline total = rules.total ? Deadline::After(*rules.total) : Deadline::Never();

    auto* bytes = static_cast<unsigned char*>(buffer);
    DWORD got = 0;
    int error = 0;
    Deadline deadline = total;
    if (port->Terminal && Aborting(*port)) {
        return Fail(ECANCELED);
    }
    while (got < bytesToRead) {
        int waited = WaitUntilReady(port->Fd.Get(), Direction::Read, deadline);
        if (waited == ETIMEDOUT) {
            break;  // a read that times out succeeds with what arrived
        }
        if (waited != 0) {
            error = waited;
            break;
        }
        // A line error ends the read, with the byte that came with it unread.
        if (port->Terminal && Aborting(*port)) {
            error = ECANCELED;
            break;
        }
        ssize_t result = ::read(port->Fd.Get(), bytes + got, bytesToRead - got);
        if (result > 0) {
            got += static_cast<DWORD>(result);
            if (rules.returnOnFirstBytes) {
                deadline = Deadline::After(std::chrono::milliseconds(0));  // take what is there, then return
            } else if (rules.interval) {
                deadline = total.Earliest(Deadline::After(*rules.interval));
            } else if (port->Terminal && got < bytesToRead) {
                AwaitLineTime(bytesToRead - got, baud, deadline);
            }
            continue;
        }
        if (result == 0) {
            // Readable but nothing to read: a terminal that hung up; for anything
            // else, the end of the file.
            if (port->Terminal) {
                error = EIO;
            }
            break;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;
        }
        error = errno;
        break;
    }
    if (bytesRead != nullptr) {
        *bytesRead = got;
    }
    return error == 0 ? kTrue : Fail(error);
}

BOOL PosixPlatform::WaitCommEvent(HANDLE file, DWORD* eventMask, void* overlapped) {
    const SignalsHeld held;
    auto port = FindTerminal(file);
    if (!port) {
        return kFalse;
    }
    if (eventMask == nullptr || overlapped != nullptr) {
        return Fail(EINVAL);
    }
    DWORD mask;
    {
        std::lock_guard<std::mutex> lock(port->Mutex);
        mask = port->EventMask;
    }
    if ((mask & EV_TXEMPTY) == 0) {
        return Fail(EINVAL);  // no other event can be waited for here
    }
    while (::tcdrain(port->Fd.Get()) != 0) {
        if (errno != EINTR) {
            return Fail(errno);
        }
    }
    *eventMask = EV_TXEMPTY;
    return kTrue;
}

DWORD PosixPlatform::GetLastError() { return LastError; }

void PosixPlatform::Sleep(DWORD milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void PosixPlatform::ConsoleWrite(std::string_view text) { WriteAll(stdout, text); }

void PosixPlatform::ConsoleFlush() { std::fflush(stdout); }

// There is no PAUSE command here; the pause is ours, with the same prompt.
void PosixPlatform::Pause() { posix::Pause(STDIN_FILENO, stdout); }

void PosixPlatform::ErrorLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// ExplainPortError: PortErrors.cpp.

void PosixPlatform::HandleInterruptions(Interruption how) { HandleTerminatingSignals(how); }

void PosixPlatform::HoldInterruptions() {
    if (HoldCount++ == 0) {
        Hold.emplace();
    }
}

void PosixPlatform::ReleaseInterruptions() {
    if (HoldCount > 0 && --HoldCount == 0) {
        Hold.reset();  // a signal that came meanwhile takes effect here
    }
}

bool PosixPlatform::CancelRequested() { return posix::CancelRequested(); }

}  // namespace platform::posix

namespace platform {

Platform& Native() {
    // Never destroyed: other objects may still close ports through it while the
    // program ends. Open descriptors and their locks end with the process.
    static auto* const native = new posix::PosixPlatform();
    return *native;
}

}  // namespace platform
