// The seam on Windows: each call forwards to its KERNEL32 namesake, with the
// same arguments and results. Where it departs from calling KERNEL32 directly:
//
// Types: the seam's DWORD is std::uint32_t and Windows' is unsigned long, so
// results travel through temporaries of the Windows type instead of pointer
// casts. In-and-out records (DCB, COMMTIMEOUTS) go in as the caller filled
// them, DCBlength included, and are copied back only when the call succeeded;
// the byte counts of ReadFile and WriteFile are copied back either way, as the
// system sets them before anything else. The seam's constants are checked when
// this layer is compiled to be the system's own (WindowsPlatform.cpp).
//
// Names: CreateFileW passes the name exactly as it was given. The `\\.\` prefix
// that COM10 and above need is added before, by PortNameToOpen
// (platform/SerialPorts.h), not here.
//
// Putting ports back: a port that opens and answers GetCommState,
// GetCommTimeouts and GetCommMask is remembered with what it was found with (the
// last error of the open is kept meanwhile), and forgotten at CloseHandle.
// Once the program has asked for it (HandleInterruptions), a console control
// event (Ctrl+C, Ctrl+Break, closing the window) puts every remembered port
// back and closes it before the process ends, or only asks for a cancel; see
// ConsoleControl.h.
//
// Quiet sections: the calls that change a port or the table of open ports
// (CreateFileW, SetCommState, SetCommTimeouts, SetCommMask, EscapeCommFunction,
// CloseHandle) and the console writes run under the quiet lock that the control
// handler takes, so a port is never put back in the middle of a change, and
// nothing reaches a port or the console after the handler took over.
// HoldInterruptions and ReleaseInterruptions hold that lock for a whole section.
//
// Console: ConsoleWrite and ConsoleFlush go through the C runtime's stdout,
// ErrorLine to stderr with a line break and a flush. Pause is the command
// interpreter's own PAUSE (its prompt, its wait for a key), after a flush.
//
// Errors: GetLastError is the system's. ExplainPortError's system text is
// FormatMessageW's in the user's language, as UTF-8 without its closing line
// break and full stop, followed by ", error N"; it takes the problem from the
// code (platform/Win32PortErrors.h)
// and asks the file system about a name that is not a device's: a folder or a
// file there is named as such. kOwnTerminalRefused never arises here (a console
// is no port); its value has the bit that Windows leaves to applications, so no
// system code is taken for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace platform::win32 {

class Kernel32 final : public Platform {
public:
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
};

}  // namespace platform::win32
