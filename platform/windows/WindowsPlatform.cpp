// The seam on Windows; what it does differently from KERNEL32: WindowsPlatform.h.
#include "platform/windows/WindowsPlatform.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Platform.h"
#include "platform/Text.h"
#include "platform/Win32PortErrors.h"

// The seam's constants go to the system unchanged, so they must be the
// system's. Taken here, before <windows.h> turns these names into macros.
namespace {
namespace seam {
using platform::DWORD;
// Same compares this list with kSystem index by index, so both must keep the same order: a new
// constant goes into both at the same place.
constexpr DWORD kValues[] = {
    platform::GENERIC_READ,
    platform::GENERIC_WRITE,
    platform::OPEN_EXISTING,
    platform::SETXOFF,
    platform::SETXON,
    platform::SETRTS,
    platform::CLRRTS,
    platform::SETDTR,
    platform::CLRDTR,
    platform::DTR_CONTROL_DISABLE,
    platform::DTR_CONTROL_ENABLE,
    platform::DTR_CONTROL_HANDSHAKE,
    platform::RTS_CONTROL_DISABLE,
    platform::RTS_CONTROL_ENABLE,
    platform::RTS_CONTROL_HANDSHAKE,
    platform::RTS_CONTROL_TOGGLE,
    platform::NOPARITY,
    platform::ODDPARITY,
    platform::EVENPARITY,
    platform::ONESTOPBIT,
    platform::TWOSTOPBITS,
    platform::EV_RXCHAR,
    platform::EV_TXEMPTY,
    platform::CE_RXOVER,
    platform::CE_OVERRUN,
    platform::CE_RXPARITY,
    platform::CE_FRAME,
    platform::CE_BREAK,
    platform::ERROR_INVALID_FUNCTION,
    platform::ERROR_FILE_NOT_FOUND,
    platform::ERROR_ACCESS_DENIED,
    platform::ERROR_INVALID_HANDLE,
    platform::ERROR_GEN_FAILURE,
    platform::ERROR_SHARING_VIOLATION,
    platform::ERROR_INVALID_PARAMETER,
    platform::ERROR_OPERATION_ABORTED,
    platform::ERROR_IO_DEVICE,
    platform::ERROR_PATH_NOT_FOUND,
    platform::ERROR_NOT_READY,
    platform::ERROR_BAD_COMMAND,
    platform::ERROR_NOT_SUPPORTED,
    platform::ERROR_BAD_NETPATH,
    platform::ERROR_INVALID_NAME,
    platform::ERROR_BAD_PATHNAME,
    platform::ERROR_DEVICE_NOT_CONNECTED,
    platform::ERROR_DEVICE_REMOVED,
};  // ERROR_NO_SUCH_DEVICE (433) too, which MinGW-w64's headers do not name
}  // namespace seam
}  // namespace

#include "platform/windows/ConsoleControl.h"
#include "platform/windows/Win32Conversions.h"  // it brings <windows.h>

namespace {
namespace seam {
// The same names again, but now they are the macros and constants of <windows.h>. They must stay
// unqualified to mean the system's values.
constexpr ::DWORD kSystem[] = {
    GENERIC_READ,
    GENERIC_WRITE,
    OPEN_EXISTING,
    SETXOFF,
    SETXON,
    SETRTS,
    CLRRTS,
    SETDTR,
    CLRDTR,
    DTR_CONTROL_DISABLE,
    DTR_CONTROL_ENABLE,
    DTR_CONTROL_HANDSHAKE,
    RTS_CONTROL_DISABLE,
    RTS_CONTROL_ENABLE,
    RTS_CONTROL_HANDSHAKE,
    RTS_CONTROL_TOGGLE,
    NOPARITY,
    ODDPARITY,
    EVENPARITY,
    ONESTOPBIT,
    TWOSTOPBITS,
    EV_RXCHAR,
    EV_TXEMPTY,
    CE_RXOVER,
    CE_OVERRUN,
    CE_RXPARITY,
    CE_FRAME,
    CE_BREAK,
    ERROR_INVALID_FUNCTION,
    ERROR_FILE_NOT_FOUND,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_GEN_FAILURE,
    ERROR_SHARING_VIOLATION,
    ERROR_INVALID_PARAMETER,
    ERROR_OPERATION_ABORTED,
    ERROR_IO_DEVICE,
    ERROR_PATH_NOT_FOUND,
    ERROR_NOT_READY,
    ERROR_BAD_COMMAND,
    ERROR_NOT_SUPPORTED,
    ERROR_BAD_NETPATH,
    ERROR_INVALID_NAME,
    ERROR_BAD_PATHNAME,
    ERROR_DEVICE_NOT_CONNECTED,
    ERROR_DEVICE_REMOVED,
};
// No system code has the bit that Windows leaves to applications.
static_assert((platform::kOwnTerminalRefused & APPLICATION_ERROR_MASK) != 0);
// Same runs to the length of kValues, so the lengths are compared first: a constant added to one
// list alone stops the build here.
static_assert(sizeof(kValues) / sizeof(kValues[0]) == sizeof(kSystem) / sizeof(kSystem[0]));
// Runs in the compiler, and one unequal pair is enough for false. Nothing of it is needed at run
// time.
constexpr bool Same() {
    for (std::size_t i = 0; i < sizeof(kValues) / sizeof(kValues[0]); ++i) {
        if (kValues[i] != kSystem[i]) return false;
    }
    return true;
}
static_assert(Same(), "a constant of the seam differs from the system's");
}  // namespace seam
}  // namespace

#include <process.h>

// File names and the PAUSE command are 16-bit text on both sides.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");
// BOOL and HANDLE values pass between the seam and the system without conversion, which needs
// equal sizes.
static_assert(sizeof(::BOOL) == sizeof(platform::BOOL));
static_assert(sizeof(::HANDLE) == sizeof(platform::HANDLE));

namespace {

// The system's own message for a code, in the user's language, as UTF-8.
std::string SystemWords(platform::DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why the address of the pointer is passed as if it were the buffer. LocalFree
    // must release it after the text has been copied. Inserts such as %1 are left in place, since
    // there are no arguments to fill them.
    wchar_t* buffer = nullptr;
    const ::DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = platform::SystemMessageText(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    // A code without a message leaves the text empty; the caller then still gets words to put
    // before the number.
    return text.empty() ? "system error" : text;
}

// \\.\COM10, COM3: names of devices, which the file system has nothing to say about.
bool DeviceName(std::u16string_view name) {
    if (name.rfind(u"\\\\.\\", 0) == 0) return true;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'C' is 0x43 and becomes 0x63,
    // 'c'. The size test asks for at least one digit, so "COM" is no device name, and the loop
    // below refuses "COM1.txt" at its dot.
    if (name.size() < 4 || (name[0] | 0x20) != u'c' || (name[1] | 0x20) != u'o' || (name[2] | 0x20) != u'm') {
        return false;
    }
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9') return false;
    }
    return true;
}

}  // namespace

namespace platform::win32 {

// Opens the name and, when it is a serial port, records its settings before the caller has the
// handle, so what is remembered is the state before the program's own changes. The one Quiet
// covers both the open and the recording.
platform::HANDLE Kernel32::CreateFileW(const char16_t* fileName, platform::DWORD desiredAccess,
                                       platform::DWORD shareMode, void* securityAttributes,
                                       platform::DWORD creationDisposition, platform::DWORD flagsAndAttributes,
                                       platform::HANDLE templateFile) {
    // Same bits: the name reaches the system exactly as the caller gave it.
    const platform::win32::Quiet quiet;
    const ::HANDLE port = ::CreateFileW(reinterpret_cast<const wchar_t*>(fileName), desiredAccess, shareMode,
                                        static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), creationDisposition,
                                        flagsAndAttributes, templateFile);
    if (port != INVALID_HANDLE_VALUE) {
        // What a console control event puts back, if the port is a serial port.
        ::DCB dcb{};
        // GetCommState expects the caller to have set the record's length.
        dcb.DCBlength = sizeof dcb;
        ::COMMTIMEOUTS timeouts{};
        ::DWORD mask = 0;
        // A successful open can leave a last error of its own, and the queries below fail on a
        // handle that is no serial port. The value is saved here and put back afterwards, so the
        // caller sees only what the open left.
        const ::DWORD error = ::GetLastError();
        // All three must succeed, or the handle is not remembered. An ordinary file drops out at
        // the first and is still returned to the caller.
        if (::GetCommState(port, &dcb) && ::GetCommTimeouts(port, &timeouts) && ::GetCommMask(port, &mask)) {
            platform::win32::RememberPort(port, dcb, timeouts, mask);
        }
        ::SetLastError(error);
    }
    return port;
}

// In-and-out records go in as the caller filled them (DCBlength included)
// and come back only when the call succeeded, as with the real call.
platform::BOOL Kernel32::GetCommState(platform::HANDLE file, platform::DCB* dcb) {
    // A null record goes on to the system, so the caller gets the system's own failure and last
    // error instead of a crash in the conversion.
    if (dcb == nullptr) return ::GetCommState(file, nullptr);
    ::DCB native = platform::win32::ToWin32(*dcb);
    // The system fills a local record, so after a failure the caller's one is untouched.
    const ::BOOL ok = ::GetCommState(file, &native);
    if (ok) *dcb = platform::win32::FromWin32(native);
    return ok;
}

// Hands the system a converted copy; the caller's record is not written to. Null is passed on as
// in GetCommState.
platform::BOOL Kernel32::SetCommState(platform::HANDLE file, platform::DCB* dcb) {
    const platform::win32::Quiet quiet;
    if (dcb == nullptr) return ::SetCommState(file, nullptr);
    ::DCB native = platform::win32::ToWin32(*dcb);
    return ::SetCommState(file, &native);
}

// Works as GetCommState does: null is passed on, and the caller's record changes only on success.
platform::BOOL Kernel32::GetCommTimeouts(platform::HANDLE file, platform::COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return ::GetCommTimeouts(file, nullptr);
    ::COMMTIMEOUTS native = platform::win32::ToWin32(*timeouts);
    const ::BOOL ok = ::GetCommTimeouts(file, &native);
    if (ok) *timeouts = platform::win32::FromWin32(native);
    return ok;
}

// The system gets a converted copy here too, and the Quiet is held until the call has returned.
platform::BOOL Kernel32::SetCommTimeouts(platform::HANDLE file, platform::COMMTIMEOUTS* timeouts) {
    const platform::win32::Quiet quiet;
    if (timeouts == nullptr) return ::SetCommTimeouts(file, nullptr);
    ::COMMTIMEOUTS native = platform::win32::ToWin32(*timeouts);
    return ::SetCommTimeouts(file, &native);
}

platform::BOOL Kernel32::GetCommMask(platform::HANDLE file, platform::DWORD* eventMask) {
    ::DWORD native = 0;
    // A null pointer must reach the system as null; passing the local variable instead would turn
    // the caller's mistake into a success.
    const ::BOOL ok = ::GetCommMask(file, eventMask != nullptr ? &native : nullptr);
    if (ok && eventMask != nullptr) *eventMask = native;
    return ok;
}

platform::BOOL Kernel32::SetCommMask(platform::HANDLE file, platform::DWORD eventMask) {
    const platform::win32::Quiet quiet;
    return ::SetCommMask(file, eventMask);
}

platform::BOOL Kernel32::SetupComm(platform::HANDLE file, platform::DWORD inQueue, platform::DWORD outQueue) {
    return ::SetupComm(file, inQueue, outQueue);
}

platform::BOOL Kernel32::EscapeCommFunction(platform::HANDLE file, platform::DWORD function) {
    const platform::win32::Quiet quiet;
    return ::EscapeCommFunction(file, function);
}

// Either pointer may be null independently of the other, and the system is told so. The call also
// clears the port's error flags, so errors that a caller does not ask for here are not reported by
// a later call.
platform::BOOL Kernel32::ClearCommError(platform::HANDLE file, platform::DWORD* errors, platform::COMSTAT* status) {
    ::DWORD nativeErrors = 0;
    ::COMSTAT nativeStatus{};
    const ::BOOL ok = ::ClearCommError(file, errors != nullptr ? &nativeErrors : nullptr,
                                       status != nullptr ? &nativeStatus : nullptr);
    if (ok) {
        if (errors != nullptr) *errors = nativeErrors;
        if (status != nullptr) *status = platform::win32::FromWin32(nativeStatus);
    }
    return ok;
}

platform::BOOL Kernel32::CloseHandle(platform::HANDLE object) {
    const platform::win32::Quiet quiet;
    // Forgotten before it is closed: Windows may give the same handle value to the next object
    // opened, and a port still remembered under it would then stand for the wrong object. The
    // Quiet spans both steps.
    platform::win32::ForgetPort(object);
    return ::CloseHandle(object);
}

// The system sets the count before it does anything else, failure or not,
// so it is passed back either way.
platform::BOOL Kernel32::WriteFile(platform::HANDLE file, const void* buffer, platform::DWORD bytesToWrite,
                                   platform::DWORD* bytesWritten, void* overlapped) {
    ::DWORD native = 0;
    // The count goes through a local of the system's own DWORD type, because the seam's DWORD is a
    // distinct type and its pointer does not convert. A null count pointer stays null.
    const ::BOOL ok = ::WriteFile(file, buffer, bytesToWrite, bytesWritten != nullptr ? &native : nullptr,
                                  static_cast<LPOVERLAPPED>(overlapped));
    if (bytesWritten != nullptr) *bytesWritten = native;
    return ok;
}

// The count is passed back whether or not the call succeeded, as in WriteFile. On a serial port a
// read that times out still succeeds, with fewer bytes than asked for or none, so callers must
// look at the count and not only at the result.
platform::BOOL Kernel32::ReadFile(platform::HANDLE file, void* buffer, platform::DWORD bytesToRead,
                                  platform::DWORD* bytesRead, void* overlapped) {
    ::DWORD native = 0;
    const ::BOOL ok = ::ReadFile(file, buffer, bytesToRead, bytesRead != nullptr ? &native : nullptr,
                                 static_cast<LPOVERLAPPED>(overlapped));
    if (bytesRead != nullptr) *bytesRead = native;
    return ok;
}

platform::BOOL Kernel32::WaitCommEvent(platform::HANDLE file, platform::DWORD* eventMask, void* overlapped) {
    ::DWORD native = 0;
    const ::BOOL ok =
        ::WaitCommEvent(file, eventMask != nullptr ? &native : nullptr, static_cast<LPOVERLAPPED>(overlapped));
    if (ok && eventMask != nullptr) *eventMask = native;
    return ok;
}

// The value belongs to the calling thread and later system calls may replace it, so it has to be
// read straight after the call that failed.
platform::DWORD Kernel32::GetLastError() { return ::GetLastError(); }

void Kernel32::Sleep(platform::DWORD milliseconds) { ::Sleep(milliseconds); }

// The text goes into the C library's buffer for stdout and may stay there until ConsoleFlush or
// until the buffer fills.
void Kernel32::ConsoleWrite(std::string_view text) {
    const platform::win32::Quiet quiet;
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void Kernel32::ConsoleFlush() {
    const platform::win32::Quiet quiet;
    std::fflush(stdout);
}

// The command interpreter's own PAUSE: its prompt, its wait for a key. What
// the tool wrote must be on the console before the prompt.
void Kernel32::Pause() {
    ConsoleFlush();
    // Blocks until the command interpreter has ended. Its exit code says nothing the caller could
    // use and is dropped.
    static_cast<void>(::_wsystem(L"PAUSE"));
}

// Adds the line end itself and flushes at once, so the line is out when the call returns. The text
// is written by its length and needs no null at its end.
void Kernel32::ErrorLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Builds the explanation of a failed step from two sources: the error code gives the problem and
// the system's words, and the file system then corrects or completes them when the name is that of
// a folder or a file. portName may be null, and the second part is then skipped.
platform::PortErrorReason Kernel32::ExplainPortError(platform::PortStep step, platform::DWORD code,
                                                     const char16_t* portName) {
    platform::PortErrorReason reason;
    reason.problem = platform::ProblemOfWin32Error(step, code);
    // For code 5 this gives the system's message for access denied, followed by ", error 5".
    reason.system = SystemWords(code) + ", error " + std::to_string(code);
    // A folder is refused as ERROR_ACCESS_DENIED too, and a file opens; the
    // file system says which the name is (a device name is no file at all).
    const ::DWORD attributes = portName != nullptr && !DeviceName(portName)
                                   ? ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(portName))
                                   : INVALID_FILE_ATTRIBUTES;
    // INVALID_FILE_ATTRIBUTES has all its bits set and would pass for a folder, so it is ruled out
    // before a single bit is tested. It also stands for a null name, a device name and a name that
    // does not exist.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) == 0) {
        const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Only a failed open is reclassified. Opening C:\Temp with error 5 becomes NotASerialPort
        // with the detail "it is a folder"; at other steps the problem found from the code stands.
        if (folder && step == platform::PortStep::Open) reason.problem = platform::PortProblem::NotASerialPort;
        // For a file the detail is added only if the code itself already meant NotASerialPort. A
        // file that is refused for another reason keeps that reason, without a detail.
        if (reason.problem == platform::PortProblem::NotASerialPort) {
            reason.detail = folder ? "it is a folder" : "it is a file";
        }
    }
    return reason;
}

// See ConsoleControl.h.
void Kernel32::HandleInterruptions(platform::Interruption how) { platform::win32::HandleConsoleControl(how); }
void Kernel32::HoldInterruptions() { platform::win32::HoldConsoleControl(); }
void Kernel32::ReleaseInterruptions() { platform::win32::ReleaseConsoleControl(); }
bool Kernel32::CancelRequested() { return platform::win32::CancelRequested(); }

}  // namespace platform::win32

namespace platform {

// The one object is made at the first call, which the language makes safe from several threads,
// and every caller shares it. The reference stays valid until the program's static objects are
// destroyed.
Platform& Native() {
    static win32::Kernel32 kernel32;
    return kernel32;
}

}  // namespace platform
