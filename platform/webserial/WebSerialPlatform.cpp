/*
 * Carries out Win32-style serial calls on top of a SerialApi and keeps, for each open handle, the
 * state those calls have to remember. A handle is a number that keys ports_; calls on an open port
 * look it up first, and failures leave their code in lastError_. The DCB links the parts: setting
 * it may reopen the port and move DTR and RTS, and its framing gives the time a byte takes on the
 * wire. Output progress is reckoned, not measured: each write moves txEnd on, and the queue count
 * and the wait for an empty transmitter are worked out from it.
 */
#include "platform/webserial/WebSerialPlatform.h"

#include <cstdio>
#include <string>

#include "platform/ReadTimeouts.h"
#include "platform/Text.h"
#include "platform/Win32PortErrors.h"

namespace platform::webserial {

namespace {

constexpr DWORD kOpeningBaud = 9600;

bool LineHighFor(DWORD control, bool isRts) {
    // Enable and handshake raise the line; disable lowers it, and so does RTS
    // toggle, which raises RTS only while sending (not done here).
    if (isRts) return control == RTS_CONTROL_ENABLE || control == RTS_CONTROL_HANDSHAKE;
    return control == DTR_CONTROL_ENABLE || control == DTR_CONTROL_HANDSHAKE;
}

// This layer's words for the codes it reports.
const char* WordsFor(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return "No port of that name has been granted to this page";
        case ERROR_ACCESS_DENIED: return "The browser could not open the port (it may be in use)";
        case ERROR_INVALID_HANDLE: return "The handle is not that of an open port";
        case ERROR_GEN_FAILURE: return "The port went away";
        case ERROR_INVALID_PARAMETER: return "The browser's serial port does not take that setting";
        case ERROR_INVALID_NAME: return "The port's name is not valid text";
        case ERROR_OPERATION_ABORTED: return "The transfer was ended (a line error, or the page went away)";
        default: return "The browser's serial port failed";
    }
}

}  // namespace

struct WebSerialPlatform::Port {
    int id = -1;
    DCB dcb{};
    // The options the browser's port was last opened with, kept beside the DCB so that
    // SetCommState can tell whether a change needs a reopen.
    OpenOptions opened;
    COMMTIMEOUTS timeouts{};
    DWORD eventMask = 0;
    DWORD inQueue = 0;
    DWORD outQueue = 0;
    // The levels last set with success. Both start false because SerialApi::Open leaves the lines
    // low.
    bool dtr = false;
    bool rts = false;
    Micros txEnd{0};  // when the last byte written can have left the wire
};

// What a port is opened with before the first SetCommState: 9600 baud, 8 data bits, no parity, one
// stop bit, both lines low. CreateFileW dereferences OptionsOf of this DCB without a check, so the
// values must stay within what OptionsOf accepts.
DCB OpeningDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = kOpeningBaud;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// Gives nothing for framing that OpenOptions cannot express, such as mark or space parity or one
// and a half stop bits. bufferSize keeps its default, so it never makes two results differ and
// never causes a reopen.
std::optional<OpenOptions> OptionsOf(const DCB& dcb) {
    if (dcb.BaudRate == 0 || (dcb.ByteSize != 7 && dcb.ByteSize != 8) || dcb.Parity > EVENPARITY ||
        (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS)) {
        return std::nullopt;
    }
    OpenOptions options;
    options.baudRate = dcb.BaudRate;
    options.dataBits = dcb.ByteSize;
    options.parity = dcb.Parity;
    options.stopBits = dcb.StopBits;
    return options;
}

// Counts the start bit, data bits, parity bit if there is one, and stop bits. At 9600 baud with 8
// data bits, no parity and one stop bit that is 10 bits, 1041.67 rounded up to 1042 microseconds a
// byte, so 100 bytes take 104200. The 64-bit types keep the product with a large count from
// overflowing.
Micros WireTime(const DCB& dcb, DWORD count) {
    if (dcb.BaudRate == 0) return Micros{0};
    const std::uint64_t bits =
        1 + std::uint64_t{dcb.ByteSize} + (dcb.Parity != NOPARITY ? 1 : 0) + (dcb.StopBits == TWOSTOPBITS ? 2 : 1);
    // Each byte's time rounded up, so that no byte is reckoned out early.
    const std::uint64_t perByte = (bits * 1'000'000 + dcb.BaudRate - 1) / dcb.BaudRate;
    return Micros{static_cast<Micros::rep>(perByte * count)};
}

WebSerialPlatform::WebSerialPlatform(SerialApi& api) : api_(api) {}

// Closes what callers left open, so the SerialApi, held by reference, must outlive this object.
WebSerialPlatform::~WebSerialPlatform() {
    for (auto& [handle, port] : ports_) api_.Close(port->id);
}

// Returns kFalse so that a caller can record the code and return in one statement.
BOOL WebSerialPlatform::Fail(DWORD error) {
    lastError_ = error;
    return kFalse;
}

// Asks for the port's state at each call, so an unplugged port or work ended by the page is
// reported before the arguments are looked at. The pointer belongs to ports_ and is good only
// until CloseHandle erases the entry.
WebSerialPlatform::Port* WebSerialPlatform::Usable(HANDLE handle) {
    const auto found = ports_.find(reinterpret_cast<std::intptr_t>(handle));
    if (found == ports_.end()) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (const DWORD error = api_.PortError(found->second->id); error != 0) {
        Fail(error);
        return nullptr;
    }
    return found->second.get();
}

// The port enters ports_ only once Open has succeeded, so a failed open leaves no handle behind.
HANDLE WebSerialPlatform::CreateFileW(const char16_t* fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                                      void* /*securityAttributes*/, DWORD creationDisposition,
                                      DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::optional<std::string> name = Utf16ToUtf8(fileName);
    if (!name) {
        Fail(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    auto port = std::make_unique<Port>();
    port->dcb = OpeningDcb();
    port->opened = *OptionsOf(port->dcb);
    DWORD error = 0;
    port->id = api_.Open(*name, port->opened, error);
    if (port->id < 0) {
        // Without the fallback, a negative id that came with no code would be reported as error 0,
        // which means success.
        Fail(error != 0 ? error : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    // Numbers are not used again after a close, so a stale handle is not found instead of reaching
    // a newer port.
    const std::intptr_t handle = nextHandle_++;
    ports_.emplace(handle, std::move(port));
    lastError_ = 0;
    return reinterpret_cast<HANDLE>(handle);
}

BOOL WebSerialPlatform::GetCommState(HANDLE file, DCB* dcb) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *dcb = port->dcb;
    return kTrue;
}

BOOL WebSerialPlatform::SetCommState(HANDLE file, DCB* dcb) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::optional<OpenOptions> options = OptionsOf(*dcb);
    if (!options) return Fail(ERROR_INVALID_PARAMETER);
    // Reopening closes the port for a moment, so it is done only when speed or framing differ. It
    // comes before the DCB is stored: if the browser refuses, GetCommState still gives the old
    // settings.
    if (!(*options == port->opened)) {
        if (const DWORD error = api_.Reopen(port->id, *options); error != 0) return Fail(error);
        port->opened = *options;
    }
    port->dcb = *dcb;
    const bool dtr = LineHighFor(dcb->fDtrControl, false);
    const bool rts = LineHighFor(dcb->fRtsControl, true);
    // A reopen puts the lines back as they were, so the remembered levels still hold here. They
    // may differ from the previous DCB: after SETDTR, setting a DCB with DTR_CONTROL_DISABLE
    // lowers DTR again.
    if (dtr != port->dtr || rts != port->rts) {
        if (const DWORD error = api_.SetSignals(port->id, dtr, rts); error != 0) return Fail(error);
        port->dtr = dtr;
        port->rts = rts;
    }
    return kTrue;
}

BOOL WebSerialPlatform::GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *timeouts = port->timeouts;
    return kTrue;
}

// Only stored here; ReadFile turns them into a deadline at the start of each read.
BOOL WebSerialPlatform::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    port->timeouts = *timeouts;
    return kTrue;
}

BOOL WebSerialPlatform::GetCommMask(HANDLE file, DWORD* eventMask) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (eventMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *eventMask = port->eventMask;
    return kTrue;
}

BOOL WebSerialPlatform::SetCommMask(HANDLE file, DWORD eventMask) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    port->eventMask = eventMask;
    return kTrue;
}

BOOL WebSerialPlatform::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    port->inQueue = inQueue;
    port->outQueue = outQueue;
    return kTrue;
}

// SetSignals takes both lines at once, so the line not named is sent with its remembered level.
// The new levels are remembered only after success, and the stored DCB is left alone.
BOOL WebSerialPlatform::EscapeCommFunction(HANDLE file, DWORD function) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    bool dtr = port->dtr;
    bool rts = port->rts;
    switch (function) {
        case SETDTR: dtr = true; break;
        case CLRDTR: dtr = false; break;
        case SETRTS: rts = true; break;
        case CLRRTS: rts = false; break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    if (const DWORD error = api_.SetSignals(port->id, dtr, rts); error != 0) return Fail(error);
    port->dtr = dtr;
    port->rts = rts;
    return kTrue;
}

BOOL WebSerialPlatform::ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    // Taking the errors, even when the caller passes no place for them, is what lets reads and
    // writes go on again under fAbortOnError.
    const DWORD found = api_.TakeLineErrors(port->id);
    if (errors != nullptr) *errors = found;
    if (status != nullptr) {
        *status = COMSTAT{};
        status->cbInQue = api_.Queued(port->id);
        const Micros left = port->txEnd - api_.Now();
        const Micros byte = WireTime(port->dcb, 1);
        if (left > Micros{0} && byte > Micros{0}) {
            // Rounded up, so a byte partly sent still counts: with 2500 microseconds left at 1042
            // a byte, (2500 + 1041) / 1042 gives 3.
            status->cbOutQue = static_cast<DWORD>((left.count() + byte.count() - 1) / byte.count());
        }
    }
    return kTrue;
}

// Looks the handle up itself rather than through Usable, so that a port that has gone away can
// still be closed and forgotten.
BOOL WebSerialPlatform::CloseHandle(HANDLE object) {
    const auto found = ports_.find(reinterpret_cast<std::intptr_t>(object));
    if (found == ports_.end()) return Fail(ERROR_INVALID_HANDLE);
    api_.Close(found->second->id);
    ports_.erase(found);
    return kTrue;
}

BOOL WebSerialPlatform::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                                  void* overlapped) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) return Fail(ERROR_INVALID_PARAMETER);
    if (port->dcb.fAbortOnError != 0 && api_.LineErrorsWaiting(port->id)) return Fail(ERROR_OPERATION_ABORTED);
    if (bytesToWrite == 0) return kTrue;
    if (const DWORD error = api_.Write(port->id, static_cast<const BYTE*>(buffer), bytesToWrite); error != 0) {
        return Fail(error);
    }
    // The bytes start out no later than now, or once those before them are out.
    const Micros settled = api_.Now();
    // Adds to whichever is later. Two bytes of 1042 microseconds written with txEnd at 5000 end at
    // 7084 if the write settled at 3000, but at 11084 if it settled at 9000, when the line was
    // already idle.
    port->txEnd = (settled > port->txEnd ? settled : port->txEnd) + WireTime(port->dcb, bytesToWrite);
    if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
    return kTrue;
}

BOOL WebSerialPlatform::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
    if (bytesRead != nullptr) *bytesRead = 0;
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (overlapped != nullptr || bytesRead == nullptr || (buffer == nullptr && bytesToRead != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const bool abortOnError = port->dcb.fAbortOnError != 0;
    if (abortOnError && api_.LineErrorsWaiting(port->id)) return Fail(ERROR_OPERATION_ABORTED);
    if (bytesToRead == 0) return kTrue;
    const ReadTimeouts rule = ReadTimeoutsFor(port->timeouts, bytesToRead);
    ReadRequest request;
    request.count = bytesToRead;
    // With no total time-out the request carries no deadline, and the read may wait until the full
    // count has come.
    if (rule.total) request.deadline = api_.Now() + std::chrono::duration_cast<Micros>(*rule.total);
    request.firstBytesEnough = rule.returnOnFirstBytes;
    request.endOnLineError = abortOnError;
    DWORD got = 0;
    // Read sets the count even when it fails, and it is passed on before the error is returned, so
    // bytes taken before a line error are not lost to the caller.
    const DWORD error = api_.Read(port->id, static_cast<BYTE*>(buffer), request, got);
    *bytesRead = got;
    return Check(error);
}

// Waits for EV_TXEMPTY alone, which must be in the mask set before. It sleeps until txEnd, or
// returns at once when that has passed or nothing was written.
BOOL WebSerialPlatform::WaitCommEvent(HANDLE file, DWORD* eventMask, void* overlapped) {
    Port* port = Usable(file);
    if (port == nullptr) return kFalse;
    if (overlapped != nullptr || eventMask == nullptr || (port->eventMask & EV_TXEMPTY) == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (api_.Now() < port->txEnd) api_.SleepUntil(port->txEnd);
    // Asked again because the port may have gone away during the sleep.
    if (const DWORD error = api_.PortError(port->id); error != 0) return Fail(error);
    *eventMask = EV_TXEMPTY;
    return kTrue;
}

void WebSerialPlatform::Sleep(DWORD milliseconds) {
    api_.SleepUntil(api_.Now() + std::chrono::milliseconds(milliseconds));
}

void WebSerialPlatform::ConsoleWrite(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void WebSerialPlatform::ConsoleFlush() { std::fflush(stdout); }

void WebSerialPlatform::ErrorLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

// The step affects only the problem; the system text depends on the code alone, as in "The port
// went away, error 31" for ERROR_GEN_FAILURE.
PortErrorReason WebSerialPlatform::ExplainPortError(PortStep step, DWORD code, const char16_t* /*portName*/) {
    PortErrorReason reason;
    reason.problem = ProblemOfWin32Error(step, code);
    reason.system = std::string(WordsFor(code)) + ", error " + std::to_string(code);
    return reason;
}

}  // namespace platform::webserial
