// The platform seam: the serial-port calls, pauses, last error code and console
// that everything above this folder uses. The calls keep the shapes of their
// Win32 namesakes (handles, DCB, COMMTIMEOUTS, COMSTAT, BOOL results, a last
// error code) so the link reads step by step like the port algorithms it
// implements. On Windows they forward to KERNEL32; on Linux and macOS they are
// our own termios layer; in tests they are the virtual serial world.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using HANDLE = void*;

constexpr BOOL kFalse = 0;
constexpr BOOL kTrue = 1;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Line settings, member for member and bit for bit the Win32 DCB.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB must keep the Win32 layout");

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};

// Access, share and creation values of CreateFileW.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;

// EscapeCommFunction codes.
constexpr DWORD SETXOFF = 1;
constexpr DWORD SETXON = 2;
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;

// Control modes of the DCB.
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_TOGGLE = 3;

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE TWOSTOPBITS = 2;

// Event mask bits.
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_TXEMPTY = 0x0004;

// Line-error bits of ClearCommError.
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

// System error codes that the virtual world and the Windows layer report. The
// POSIX layer reports errno values instead, as its last error code.
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_DEVICE = 1117;
// More that Windows gives for ports that are missing, refused or gone.
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_NO_SUCH_DEVICE = 433;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;

// A last error code of the platform's own, for a refusal that no system code
// names: the port is the terminal this process talks to its user through
// (POSIX). Bit 29 is the one Windows leaves to applications, and no errno value
// comes near it.
constexpr DWORD kOwnTerminalRefused = 0x20000001u;

// Which part of a port's use a failed call belongs to. The same code means
// different things in each: ENOTTY from reading the line settings says the name
// is no terminal at all, from setting DTR that the terminal has no modem lines.
enum class PortStep {
    Open,        // CreateFileW
    Settings,    // the line settings, time-outs, event mask and queues
    ModemLines,  // DTR and RTS (EscapeCommFunction)
    Transfer,    // reads, writes, waits and ClearCommError
};

// What a failed port call means to the port's user, as far as the system tells.
enum class PortProblem {
    Other,             // none of these; the system's words say what
    NoSuchPort,        // the name names no port, or one whose device is not there
    PermissionDenied,  // the port is there, and this user may not use it
    Busy,              // another program has it open (or this one, as its terminal)
    NotASerialPort,    // a file, a folder, a device that is no terminal
    NoModemLines,      // a terminal without DTR and RTS, such as a pseudo-terminal
    Gone,              // the device went away while in use (unplugged)
    Aborted,           // a line error ended the call (the port aborts on errors)
};

// A failed port call explained (Platform::ExplainPortError).
struct PortErrorReason {
    PortProblem problem = PortProblem::Other;
    // The system's own words for the code, with the code: "Permission denied,
    // errno 13", "Access is denied, error 5". Empty where the platform itself
    // refused (kOwnTerminalRefused).
    std::string system;
    // What else the system tells about the port, in words, where it helps:
    // "it is held by screen (pid 4242)", "it is a folder", "the port belongs to
    // group 'dialout': ...". Empty when there is nothing to add.
    std::string detail;
    bool pseudoTerminal = false;  // the name is a pseudo-terminal
};

// What an interruption (see Platform::HandleInterruptions) does.
enum class Interruption {
    // Every port still open is put back as it was found (line settings, modem
    // lines, exclusive use, lock), and so is a terminal that the pause changed;
    // then the process ends as the interruption would have ended it (on POSIX
    // the same signal, with its default action, so that a shell sees it).
    EndRestoringPorts,
    // CancelRequested() turns true and the program goes on, to end its work at
    // a point of its choosing (between two exchanges, say) and let its ports go
    // as usual. A second interruption ends the process as EndRestoringPorts does.
    RequestCancel,
};

// Everything the layers above need from the operating system. Every port call
// blocks until it is done; none takes an OVERLAPPED (the pointer is always null).
class Platform {
public:
    virtual ~Platform() = default;

    virtual HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                               DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) = 0;
    virtual BOOL GetCommState(HANDLE file, DCB* dcb) = 0;
    virtual BOOL SetCommState(HANDLE file, DCB* dcb) = 0;
    virtual BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL GetCommMask(HANDLE file, DWORD* eventMask) = 0;
    virtual BOOL SetCommMask(HANDLE file, DWORD eventMask) = 0;
    virtual BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) = 0;
    virtual BOOL EscapeCommFunction(HANDLE file, DWORD function) = 0;
    virtual BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) = 0;
    virtual BOOL CloseHandle(HANDLE object) = 0;
    virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                           void* overlapped) = 0;
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) = 0;
    virtual BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, void* overlapped) = 0;

    // The error code of the last call that failed on this thread.
    virtual DWORD GetLastError() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;

    // Console: 8-bit text to the standard output stream, its flush, and the
    // pause that waits for one key press.
    virtual void ConsoleWrite(std::string_view text) = 0;
    virtual void ConsoleFlush() = 0;
    virtual void Pause() = 0;

    // Errors for the user: one line on the standard error stream (its line
    // break is added here).
    virtual void ErrorLine(std::string_view text) = 0;
    // What a last error code that a call on the port `portName` left at `step`
    // means to the user: the system's own words with the code and, where the
    // system can tell, what would help with that port. Everything it needs
    // comes with the call (the code is the reason; the name is looked at again,
    // never opened), so it can be asked at any time after the failure, from any
    // thread.
    virtual PortErrorReason ExplainPortError(PortStep step, DWORD code, const char16_t* portName) = 0;

    // Interruptions: on POSIX the signals that end a process by default and can
    // be caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM...; not one
    // that is ignored or already has a handler), on Windows the console's
    // Ctrl+C, Ctrl+Break and closing of its window. Until a program asks for
    // one of these behaviours, an interruption does what the system makes it do.
    // Several threads may use ports at once: an interruption that ends the
    // process puts back every port of every thread, and a hold is the holding
    // thread's (another thread's held section still holds the ending off).
    // A platform that cannot be interrupted (a test double) keeps the defaults.
    virtual void HandleInterruptions(Interruption) {}
    // Holds interruptions off until the matching release (holds nest): one that
    // arrives meanwhile takes effect when the last hold ends. For steps that must
    // not be cut in two, such as a command sent several times in a row.
    virtual void HoldInterruptions() {}
    virtual void ReleaseInterruptions() {}
    // With Interruption::RequestCancel: whether one has come.
    virtual bool CancelRequested() { return false; }
};

// Holds interruptions off for as long as it lives.
class InterruptionsHeld {
public:
    explicit InterruptionsHeld(Platform& os) : os_(os) { os_.HoldInterruptions(); }
    ~InterruptionsHeld() { os_.ReleaseInterruptions(); }
    InterruptionsHeld(const InterruptionsHeld&) = delete;
    InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

private:
    Platform& os_;
};

// What the process needs before it does anything else (POSIX; nothing on
// Windows): any of the descriptors 0, 1 and 2 that is closed is opened on
// /dev/null, so that a port opened later never becomes the console, and SIGPIPE
// is ignored, so that a console that goes away makes its writes fail instead of
// ending the process.
void PrepareProcess() noexcept;

// From now on, should the process end abnormally (abort, std::terminate), every
// port still open is put back first, as an interruption that ends the process
// puts it back (EndRestoringPorts), the exclusive use it set cleared; then the
// process ends as it would have (on POSIX by SIGABRT). For a program whose
// ports are held by several threads that it cannot all foresee (the local
// server's jobs).
void PutPortsBackOnAbnormalEnd() noexcept;

// The operating system this program was built for.
Platform& Native();

}  // namespace platform

namespace platform {
// What the Windows command interpreter's PAUSE shows; the POSIX pause and the
// virtual world show the same.
constexpr std::string_view kPausePrompt = "Press any key to continue . . . ";
}  // namespace platform
