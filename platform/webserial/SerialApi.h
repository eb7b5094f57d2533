// The browser's Web Serial as the seam's implementation sees it: each call
// blocks until the browser's promise behind it has settled (in the browser the
// WebAssembly is suspended meanwhile, see BrowserSerialApi.cpp), and reports
// as the seam does, with a Win32 error code (0 for success). Tests put a
// stand-in in virtual time behind WebSerialPlatform instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace platform::webserial {

// Time on the page's clock (performance.now()), from an arbitrary start.
using Micros = std::chrono::microseconds;

// What SerialPort.open() takes: the line's speed and framing, no flow control.
struct OpenOptions {
    DWORD baudRate = 9600;
    BYTE dataBits = 8;           // 7 or 8
    BYTE parity = NOPARITY;      // NOPARITY, ODDPARITY or EVENPARITY
    BYTE stopBits = ONESTOPBIT;  // ONESTOPBIT or TWOSTOPBITS
    DWORD bufferSize = 32640;    // the browser's read buffer, bytes
    bool operator==(const OpenOptions&) const = default;
};

// What one read asks for (see Read).
struct ReadRequest {
    DWORD count = 0;
    std::optional<Micros> deadline;  // none: until the count has come
    bool firstBytesEnough = false;   // ends as soon as any bytes are there
    bool endOnLineError = false;     // a line error not yet taken ends it (ERROR_OPERATION_ABORTED)
};

class SerialApi {
public:
    virtual ~SerialApi() = default;

    // Opens the granted port of that name (as the page lists them) with
    // `options`, and makes DTR and RTS low. A port id, or -1 with `error` set.
    virtual int Open(const std::string& name, const OpenOptions& options, DWORD& error) = 0;
    // Closes the port and opens it again with other options; the lines are put
    // back as they were and the bytes not yet read are kept.
    virtual DWORD Reopen(int port, const OpenOptions& options) = 0;
    // setSignals(): both lines at once.
    virtual DWORD SetSignals(int port, bool dtr, bool rts) = 0;
    // The writer's write(); returns once its promise has settled.
    virtual DWORD Write(int port, const BYTE* data, DWORD count) = 0;
    // Takes bytes from what the port's reader has queued: `request.count` of
    // them, or what is there at the deadline (or at the first bytes, when that
    // is enough). `got` is set either way. Never loses a byte: what it does not
    // take stays queued.
    virtual DWORD Read(int port, BYTE* data, const ReadRequest& request, DWORD& got) = 0;
    // Bytes queued and not yet read.
    virtual DWORD Queued(int port) = 0;
    // The line errors (CE_* bits) that the reader met since the last call, and
    // whether any is waiting to be taken (without taking it).
    virtual DWORD TakeLineErrors(int port) = 0;
    virtual bool LineErrorsWaiting(int port) = 0;
    // 0 while the port can be used; ERROR_GEN_FAILURE once it has gone away
    // (unplugged), ERROR_OPERATION_ABORTED once the page ended the work.
    virtual DWORD PortError(int port) = 0;
    // Makes DTR and RTS low and closes the port, whatever state it is in.
    virtual void Close(int port) = 0;

    virtual Micros Now() = 0;
    virtual void SleepUntil(Micros when) = 0;
    // The page asked the work to stop (its cancel), or is going away (its
    // end: every port is then closed by the JavaScript side at once, and every
    // call from then on fails with ERROR_OPERATION_ABORTED).
    virtual bool CancelRequested() = 0;
};

}  // namespace platform::webserial
