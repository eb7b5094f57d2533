// The seam on Linux and macOS: serial ports through termios, ioctl, poll and
// tcdrain, the pauses through nanosleep, errno as the last error code.
//
// Ports are opened non-blocking, without becoming the controlling terminal, and
// exclusively: flock() keeps out every other instance of this tool (root
// included), TIOCEXCL every other program that is not root. A port that another
// program holds with TIOCEXCL is refused with EBUSY, also to root (which the
// kernel lets through), where TIOCGEXCL tells (Linux); closing clears only the
// exclusive mode that this program set.
//
// Line settings: the termios and modem lines found at opening are kept for the
// handle. SetCommState with a DCB equal to the one derived from them writes that
// termios back bit for bit and puts DTR and RTS back as they were, so a port is
// left exactly as it was found. Any other DCB gives raw mode (see LineSettings.h).
// HUPCL is never changed: whether closing drops the lines stays as the port's
// owner configured it, and the original termios is restored before closing anyway.
//
// Low latency: where the driver offers it (Linux, TIOCSSERIAL with
// ASYNC_LOW_LATENCY), a port is switched to low latency while it is open and
// switched back at closing, so that a USB adapter passes each reply on at once
// instead of after its latency timer. Where it is not offered or refused, the
// port is used as it is (see LowLatency.h).
//
// A pseudo-terminal has no modem lines. SetCommState and GetCommState still work
// there (the lines count as unknown, and the DCB's control modes are simply kept),
// but EscapeCommFunction reports the failure of the line ioctl, as it must.
//
// Reads and writes time themselves against a monotonic deadline (ReadFile and
// WriteFile follow the COMMTIMEOUTS rules of the seam) and resume after signals
// with the time left. A read on a terminal that has part of its count sleeps
// for the time the rest needs on the line at the port's baud before it waits
// again, so a reply costs a few wake-ups rather than one per byte. A device that has gone away makes them fail with EIO (or the
// errno it gave) instead of spinning.
//
// A terminating signal, once the program has asked for it (HandleInterruptions),
// puts every open port back as it was found before the process ends; see
// Signals.h. The calls that change a port hold the signals off until they are
// done; the reads, writes and pauses do not.
//
// WaitCommEvent can wait for EV_TXEMPTY only (tcdrain); with any other mask it
// fails with EINVAL at once rather than hang.
//
// Line errors: POSIX keeps no error flags, but Linux drivers that implement
// TIOCGICOUNT (the serial and most USB-serial ones) count framing, parity,
// overrun and break. ClearCommError reports as CE_FRAME, CE_RXPARITY,
// CE_OVERRUN and CE_BREAK what was counted since its last call (since opening
// before that); where the driver refuses the counts at opening (ptys, macOS),
// the error word is 0 and the driver is not asked again. With fAbortOnError in the DCB, a counted error that ClearCommError
// has not yet reported makes ReadFile and WriteFile fail with ECANCELED (a read
// that is waiting ends when the byte that came with the error arrives), as
// Windows aborts them.
//
// A port that is this process's own terminal (its controlling terminal, or the
// terminal of stdin, stdout or stderr) is refused at opening, with the last
// error kOwnTerminalRefused (no errno names that reason).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Platform.h"
#include "platform/posix/Signals.h"

namespace platform::posix {

// A handle is the descriptor plus one, so that descriptor 0 is not the null
// handle and no descriptor is INVALID_HANDLE_VALUE.
inline HANDLE HandleFromFd(int fd) noexcept { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1); }
inline int FdFromHandle(HANDLE handle) noexcept {
    auto value = reinterpret_cast<std::intptr_t>(handle) - 1;
    return value >= 0 && value <= INT32_MAX ? static_cast<int>(value) : -1;
}

struct Port;

class PosixPlatform final : public Platform {
public:
    PosixPlatform();
    ~PosixPlatform() override;
    PosixPlatform(const PosixPlatform&) = delete;
    PosixPlatform& operator=(const PosixPlatform&) = delete;

    HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                       DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) override;
    BOOL GetCommState(HANDLE file, DCB* dcb) override;
    BOOL SetCommState(HANDLE file, DCB* dcb) override;
    BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override;
    BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override;
    BOOL GetCommMask(HANDLE file, DWORD* eventMask) override;
    BOOL SetCommMask(HANDLE file, DWORD eventMask) override;
    BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override;
    BOOL EscapeCommFunction(HANDLE file, DWORD function) override;
    BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) override;
    BOOL CloseHandle(HANDLE object) override;
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) override;
    BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, void* overlapped) override;

    DWORD GetLastError() override;
    void Sleep(DWORD milliseconds) override;

    void ConsoleWrite(std::string_view text) override;
    void ConsoleFlush() override;
    void Pause() override;
    void ErrorLine(std::string_view text) override;
    PortErrorReason ExplainPortError(PortStep step, DWORD code, const char16_t* portName) override;

    void HandleInterruptions(Interruption how) override;
    void HoldInterruptions() override;
    void ReleaseInterruptions() override;
    bool CancelRequested() override;

private:
    // The port behind a handle, or null (last error EBADF). Ports are shared so
    // that a call in progress keeps its descriptor open even if another thread
    // closes the handle meanwhile.
    std::shared_ptr<Port> Find(HANDLE handle);
    // The same, for the calls that need a terminal (last error ENOTTY otherwise).
    std::shared_ptr<Port> FindTerminal(HANDLE handle);
    // For the calls that only read or change what the handle keeps: the
    // terminal, then EINVAL unless the argument was given, then access(port)
    // under the port's lock.
    template <typename Access>
    BOOL WithKept(HANDLE handle, bool argumentGiven, Access access);

    std::mutex portsMutex_;
    std::map<int, std::shared_ptr<Port>> ports_;
};

}  // namespace platform::posix
