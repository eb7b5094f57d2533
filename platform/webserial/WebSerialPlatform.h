// The seam in a browser: serial ports through Web Serial (SerialApi.h), for the
// WebAssembly build, run in a dedicated worker. Where it departs from the
// contract it imitates:
//
// Ports: a port is one the user granted to the page (requestPort(), or one of
// getPorts()), by the name the page gives it; a name that names none fails
// with ERROR_FILE_NOT_FOUND. A port that this worker, another page or another
// program has open fails with ERROR_ACCESS_DENIED, as Windows reports a port
// another program holds (the browser does not tell these apart).
//
// Line settings: Web Serial sets speed and framing only when it opens a port.
// CreateFileW opens it as Windows finds a port by default, at 9600 baud, 8
// data bits, no parity, 1 stop bit, no flow control (the link's own settings,
// so the link never reopens it), and with DTR and RTS low; GetCommState gives
// that DCB (DTR and RTS control disabled). SetCommState with another speed or
// framing closes the port and opens it again with them (the unread bytes
// kept); 7 or 8 data bits, no, odd or even parity and 1 or 2 stop bits are
// what the browser takes, anything else fails with ERROR_INVALID_PARAMETER and
// changes nothing. Its DTR and RTS control modes set the lines as Windows does
// (enable and handshake raise them; RTS toggle leaves RTS low); flow control,
// XON/XOFF and the special characters are kept but not applied. SetupComm's
// sizes are kept too: the browser reads into a buffer of 32640 bytes set at
// opening, and a reader that runs all the time empties it into a queue.
//
// Modem lines: both at once through setSignals(). SETXON and SETXOFF fail
// with ERROR_INVALID_PARAMETER (there is no XON/XOFF here).
//
// Reads follow the COMMTIMEOUTS rules of the seam (ReadTimeouts.h) against a
// deadline on the page's clock, taking what the queue holds; nothing that
// arrives after the deadline is lost, it stays for the next read. The interval
// time-out plays no part (the link sets none). Writes return once the writer's
// promise has settled, however long that takes: without flow control the
// browser hands the bytes on at once, so the write time-outs play no part.
//
// The empty transmit queue: Web Serial has no EV_TXEMPTY. WaitCommEvent waits
// until the last byte written can have left the wire: from the moment the
// write's promise settled (or the end of the write before it, if later), the
// bytes' time on the line at the port's speed and framing (10 bits a byte at
// 8N1). A wait never ends earlier; it may end a little later than the wire,
// when the bytes had started out before the promise settled. Only EV_TXEMPTY
// can be waited for; any other mask fails with ERROR_INVALID_PARAMETER.
// ClearCommError's cbOutQue counts the bytes that by the same reckoning have
// not yet left.
//
// Line errors: the reader's BreakError, FramingError, ParityError and
// BufferOverrunError are CE_BREAK, CE_FRAME, CE_RXPARITY and CE_RXOVER, which
// ClearCommError reports and clears. With fAbortOnError in the DCB, an error
// that ClearCommError has not yet reported makes ReadFile and WriteFile fail
// with ERROR_OPERATION_ABORTED (a read that is waiting ends when the error
// arrives), as Windows aborts them.
//
// A port that goes away (the browser's disconnect event, or a read that fails
// for good) makes every call on its handle fail with ERROR_GEN_FAILURE, as a
// USB adapter pulled out does on Windows; CloseHandle still succeeds. Closing
// a port makes DTR and RTS low before the port is closed.
//
// Interruptions: the page's cancel is CancelRequested(). The page going away
// (the tab closing) ends the work as a terminating signal does: the JavaScript
// side drops the signals of every open port and closes it at once, and every
// call from then on fails with ERROR_OPERATION_ABORTED; should the worker be
// stopped before that is done, the browser closes the ports itself. Holds do
// nothing: nothing can cut a call in two here.
//
// Console: ConsoleWrite and ErrorLine go to the worker's console (stdout and
// stderr). Pause returns at once: there is no key to wait for.
//
// Errors: GetLastError is this layer's own, a Win32 code. ExplainPortError
// takes the problem from the code (platform/Win32PortErrors.h) and gives this
// layer's own words for it, with the code ("..., error 5").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "platform/Platform.h"
#include "platform/webserial/SerialApi.h"

namespace platform::webserial {

// The line settings a port is opened with.
DCB OpeningDcb();
// The open options a DCB asks for, or none when the browser cannot give them.
std::optional<OpenOptions> OptionsOf(const DCB& dcb);
// How long `count` bytes take on the line at the DCB's speed and framing
// (start bit, data bits, parity bit, stop bits), each byte's time rounded up
// to the microsecond.
Micros WireTime(const DCB& dcb, DWORD count);

class WebSerialPlatform final : public Platform {
public:
    explicit WebSerialPlatform(SerialApi& api);
    ~WebSerialPlatform() override;
    WebSerialPlatform(const WebSerialPlatform&) = delete;
    WebSerialPlatform& operator=(const WebSerialPlatform&) = delete;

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

    DWORD GetLastError() override { return lastError_; }
    void Sleep(DWORD milliseconds) override;

    void ConsoleWrite(std::string_view text) override;
    void ConsoleFlush() override;
    void Pause() override {}
    void ErrorLine(std::string_view text) override;
    PortErrorReason ExplainPortError(PortStep step, DWORD code, const char16_t* portName) override;

    void HandleInterruptions(Interruption how) override { handling_ = how; }
    bool CancelRequested() override { return api_.CancelRequested(); }

private:
    struct Port;
    // The port behind a handle that is still usable, or null with the last
    // error set (ERROR_INVALID_HANDLE, or what the browser said of the port).
    Port* Usable(HANDLE handle);
    BOOL Fail(DWORD error);
    BOOL Check(DWORD error) { return error == 0 ? kTrue : Fail(error); }

    SerialApi& api_;
    std::map<std::intptr_t, std::unique_ptr<Port>> ports_;
    std::intptr_t nextHandle_ = 1;
    DWORD lastError_ = 0;
    std::optional<Interruption> handling_;
};

}  // namespace platform::webserial
