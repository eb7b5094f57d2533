// Reads, writes and the wait for the output to drain, timed against the
// handle's COMMTIMEOUTS; see PosixPlatform.h.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "platform/ReadTimeouts.h"
#include "platform/posix/Deadline.h"
#include "platform/posix/LastError.h"
#include "platform/posix/LineErrors.h"
#include "platform/posix/PortTable.h"
#include "platform/posix/Signals.h"
#include "platform/posix/Wait.h"

namespace platform::posix {

namespace {

// The rest of a reply cannot arrive sooner than the line carries it: 10 bits a
// byte at the port's baud. Sleeping that long (never past the deadline) once
// the first bytes are in takes the rest in one read instead of waking for
// every byte, and wakes no later than the last byte arrives at line speed. A
// read sleeps so only once: bytes that are still to come after it are late,
// and the wait for them ends as each arrives, so the caller (a link about to
// turn the line) learns of the last byte at once. A signal only ends the
// sleep early.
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
        std::lock_guard<std::mutex> lock(port->mutex);
        timeouts = port->timeouts;
    }
    // A total of zero means no limit.
    const Deadline deadline = timeouts.WriteTotalTimeoutConstant == 0 && timeouts.WriteTotalTimeoutMultiplier == 0
                                  ? Deadline::Never()
                                  : Deadline::After(TotalTimeout(timeouts.WriteTotalTimeoutConstant,
                                                                 timeouts.WriteTotalTimeoutMultiplier, bytesToWrite));

    if (port->terminal && Aborting(*port)) {
        return Fail(ECANCELED);
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    DWORD written = 0;
    int error = 0;
    while (written < bytesToWrite) {
        ssize_t result = ::write(port->fd.Get(), bytes + written, bytesToWrite - written);
        if (result > 0) {
            written += static_cast<DWORD>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            int waited = WaitUntilReady(port->fd.Get(), Direction::Write, deadline);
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
        std::lock_guard<std::mutex> lock(port->mutex);
        timeouts = port->timeouts;
        baud = port->kept.BaudRate;
    }

    const ReadTimeouts rules = ReadTimeoutsFor(timeouts, bytesToRead);
    const Deadline total = rules.total ? Deadline::After(*rules.total) : Deadline::Never();

    auto* bytes = static_cast<unsigned char*>(buffer);
    DWORD got = 0;
    int error = 0;
    Deadline deadline = total;
    bool sleptLineTime = false;
    if (port->terminal && Aborting(*port)) {
        return Fail(ECANCELED);
    }
    while (got < bytesToRead) {
        int waited = WaitUntilReady(port->fd.Get(), Direction::Read, deadline);
        if (waited == ETIMEDOUT) {
            break;  // a read that times out succeeds with what arrived
        }
        if (waited != 0) {
            error = waited;
            break;
        }
        // A line error ends the read, with the byte that came with it unread.
        if (port->terminal && Aborting(*port)) {
            error = ECANCELED;
            break;
        }
        ssize_t result = ::read(port->fd.Get(), bytes + got, bytesToRead - got);
        if (result > 0) {
            got += static_cast<DWORD>(result);
            if (rules.returnOnFirstBytes) {
                deadline = Deadline::After(std::chrono::milliseconds(0));  // take what is there, then return
            } else if (rules.interval) {
                deadline = total.Earliest(Deadline::After(*rules.interval));
            } else if (port->terminal && got < bytesToRead && !sleptLineTime) {
                AwaitLineTime(bytesToRead - got, baud, deadline);
                sleptLineTime = true;
            }
            continue;
        }
        if (result == 0) {
            // Readable but nothing to read: a terminal that hung up; for anything
            // else, the end of the file.
            if (port->terminal) {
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
        std::lock_guard<std::mutex> lock(port->mutex);
        mask = port->eventMask;
    }
    if ((mask & EV_TXEMPTY) == 0) {
        return Fail(EINVAL);  // no other event can be waited for here
    }
    while (::tcdrain(port->fd.Get()) != 0) {
        if (errno != EINTR) {
            return Fail(errno);
        }
    }
    *eventMask = EV_TXEMPTY;
    return kTrue;
}

}  // namespace platform::posix
