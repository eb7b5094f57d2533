#include "link/Link.h"

#include "platform/Memory.h"

using platform::DWORD;

namespace {

// The link's own texts; the others come from ErrorMessageTable.
constexpr const char16_t* kPortNotFound = u"Comm Port Not Found";
constexpr const char16_t* kInvalidPort = u"Invalid Port Specified";
constexpr const char16_t* kErrorSettingPort = u"Error Setting Comm Port";
constexpr const char16_t* kNullChecksum = u"Attempt to checksum Null buffer";
constexpr const char16_t* kPartialRead = u"Listen: Partial Data Read";
constexpr const char16_t* kDataSend = u"Talk: Data Send";  // a write that took only part of the frame

constexpr DWORD kTxEmpty = platform::EV_TXEMPTY;

[[noreturn]] void ThrowSettingError(platform::Platform& os) {
    throw sAPI_CriticalError(kErrorSettingPort, error_code::kCritical, os.GetLastError());
}

[[noreturn]] void ThrowBufferOverrun() {
    throw sAPI_CriticalError(ErrorMessageTable[error_code::kBufferOverrun], error_code::kCritical);
}

// systemError: the failed call's last error, read before anything else ran.
[[noreturn]] void ThrowCommTable(std::int32_t code, DWORD systemError = 0) {
    throw sAPI_CommError(ErrorMessageTable[code], code, systemError);
}

}  // namespace

// ---- checksum -------------------------------------------------------------

std::uint8_t Checksum(const std::uint8_t* data, std::int32_t length) {
    if (length < 1) throw sAPI_CriticalError(kNullChecksum, error_code::kCritical);
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < length; ++i) sum ^= data[i];
    return sum;
}

std::int32_t VerifyChecksum(std::int32_t length, const std::uint8_t* data) noexcept {
    try {
        const std::uint8_t computed = Checksum(data, length);
        return static_cast<std::int32_t>(computed) - static_cast<std::int32_t>(data[length]);
    } catch (...) {
        return -1;  // no body, no checksum: the frame counts as bad
    }
}

// ---- opening and closing --------------------------------------------------

namespace {

// Undoes a half-done opening when the constructor leaves by an exception: the
// saved line settings go back once they may have been changed, and the handle
// is closed. The error is built before unwinding starts, so a last error code
// it carries is still the failed call's.
class OpeningUndo {
public:
    OpeningUndo(platform::Platform& os, platform::HANDLE& handle, bool& isOpen, platform::DCB& saved)
        : os_(os), handle_(handle), isOpen_(isOpen), saved_(saved) {}
    OpeningUndo(const OpeningUndo&) = delete;
    OpeningUndo& operator=(const OpeningUndo&) = delete;
    ~OpeningUndo() {
        if (done_ || handle_ == platform::INVALID_HANDLE_VALUE) return;
        if (restoreLineSettings_) os_.SetCommState(handle_, &saved_);  // result not examined
        os_.CloseHandle(handle_);
        handle_ = platform::INVALID_HANDLE_VALUE;
        isOpen_ = false;
    }
    void RestoreLineSettingsToo() { restoreLineSettings_ = true; }
    void Done() { done_ = true; }

private:
    platform::Platform& os_;
    platform::HANDLE& handle_;
    bool& isOpen_;
    platform::DCB& saved_;
    bool restoreLineSettings_ = false;
    bool done_ = false;
};

}  // namespace

sAPI_Comm::sAPI_Comm(const char16_t* portName, LinkProfile profile, platform::Platform& os)
    : system_(os),
      profile_(profile),
      portHandle_(platform::INVALID_HANDLE_VALUE),
      isOpen_(false),
      eventMaskSaved_(false),
      savedEventMask_(0),
      appliedLineSettings_{},
      savedLineSettings_{},
      appliedTimeouts_{},
      savedTimeouts_{},
      portStatus_{},
      lineErrors_(0),
      eventWord_(kTxEmpty),
      LineMode(link_settings::kNoMode) {
    // The buffers are not cleared: every byte is written before it is read.
    SendBuffer = platform::MakeUniqueForOverwrite<std::uint8_t[]>(profile_.SendBufferSize);
    ReceiveBuffer = platform::MakeUniqueForOverwrite<std::uint8_t[]>(profile_.ReceiveBufferSize);

    if (portName == nullptr) {
        throw sAPI_CriticalError(ErrorMessageTable[error_code::kNoPortSpecified], error_code::kCritical);
    }

    // Exclusive: while we hold the port, nobody else can open it.
    portHandle_ = system_.CreateFileW(portName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                      platform::OPEN_EXISTING, 0, nullptr);
    if (portHandle_ == platform::INVALID_HANDLE_VALUE) {
        throw sAPI_CommError(kPortNotFound, error_code::kCantOpenPort, system_.GetLastError());
    }

    OpeningUndo undo(system_, portHandle_, isOpen_, savedLineSettings_);

    savedLineSettings_.DCBlength = sizeof(platform::DCB);
    if (!system_.GetCommState(portHandle_, &savedLineSettings_)) {
        throw sAPI_CommError(kInvalidPort, error_code::kCantOpenPort, system_.GetLastError());
    }
    if (!system_.GetCommTimeouts(portHandle_, &savedTimeouts_)) {
        throw sAPI_CommError(kInvalidPort, error_code::kCantOpenPort, system_.GetLastError());
    }

    appliedLineSettings_.DCBlength = sizeof(platform::DCB);
    if (!system_.GetCommState(portHandle_, &appliedLineSettings_)) ThrowSettingError(system_);
    appliedLineSettings_.BaudRate = profile_.BaudRate;
    appliedLineSettings_.fBinary = 1;
    appliedLineSettings_.fDtrControl = profile_.DtrControl & 0x3u;
    appliedLineSettings_.fAbortOnError = profile_.AbortOnError & 0x1u;
    appliedLineSettings_.fParity = 0;
    appliedLineSettings_.fOutxCtsFlow = 0;
    appliedLineSettings_.fOutxDsrFlow = 0;
    appliedLineSettings_.fDsrSensitivity = 0;
    appliedLineSettings_.fTXContinueOnXoff = 0;
    appliedLineSettings_.fOutX = 0;
    appliedLineSettings_.fInX = 0;
    appliedLineSettings_.fErrorChar = 0;
    appliedLineSettings_.fNull = 0;
    appliedLineSettings_.fRtsControl = platform::RTS_CONTROL_DISABLE;
    appliedLineSettings_.XonLim = 2048;
    appliedLineSettings_.XoffLim = 512;
    appliedLineSettings_.ByteSize = 8;
    appliedLineSettings_.Parity = static_cast<platform::BYTE>(profile_.Parity & 0xFFu);
    appliedLineSettings_.StopBits = platform::ONESTOPBIT;
    appliedLineSettings_.XonChar = 0x11;
    appliedLineSettings_.XoffChar = 0x13;
    appliedLineSettings_.ErrorChar = 0;
    appliedLineSettings_.EofChar = 0;
    appliedLineSettings_.EvtChar = 0;
    if (!system_.SetCommState(portHandle_, &appliedLineSettings_)) ThrowSettingError(system_);

    // A failed read of the time-outs leaves the new line settings on the port;
    // only the failures after it take them back.
    if (!system_.GetCommTimeouts(portHandle_, &appliedTimeouts_)) ThrowSettingError(system_);
    undo.RestoreLineSettingsToo();
    appliedTimeouts_.ReadIntervalTimeout = 0;
    appliedTimeouts_.ReadTotalTimeoutMultiplier = 0;
    appliedTimeouts_.ReadTotalTimeoutConstant = profile_.ReadTimeout;
    appliedTimeouts_.WriteTotalTimeoutMultiplier = 0;
    appliedTimeouts_.WriteTotalTimeoutConstant = link_settings::kWriteTimeout;
    if (!system_.SetCommTimeouts(portHandle_, &appliedTimeouts_)) ThrowSettingError(system_);

    // Not examined; Close puts the mask back only if it was actually read.
    eventMaskSaved_ = system_.GetCommMask(portHandle_, &savedEventMask_) != platform::kFalse;

    eventWord_ = kTxEmpty;
    if (!system_.SetCommMask(portHandle_, kTxEmpty)) ThrowSettingError(system_);
    if (!system_.SetupComm(portHandle_, link_settings::kInputQueueSize, link_settings::kOutputQueueSize)) {
        ThrowSettingError(system_);
    }

    isOpen_ = true;
    SetDTR();  // a failure here is undone like the others: no port stays locked behind a throw
    undo.Done();
}

sAPI_Comm::~sAPI_Comm() {
    SendBuffer.reset();
    ReceiveBuffer.reset();
    Close();
}

void sAPI_Comm::Close() noexcept {
    if (!isOpen_ || portHandle_ == platform::INVALID_HANDLE_VALUE) return;
    // Each step runs whatever the one before it reported.
    if (eventMaskSaved_) system_.SetCommMask(portHandle_, savedEventMask_);
    system_.SetCommState(portHandle_, &savedLineSettings_);
    system_.SetCommTimeouts(portHandle_, &savedTimeouts_);
    system_.CloseHandle(portHandle_);
    portHandle_ = platform::INVALID_HANDLE_VALUE;
    isOpen_ = false;
}

// ---- modem lines ----------------------------------------------------------

void sAPI_Comm::SetDTR() {
    if (!system_.EscapeCommFunction(portHandle_, platform::SETDTR)) throw sAPI_UnknownError(u"SetDTR", system_);
}

void sAPI_Comm::SetRTS(bool on) {
    if (!system_.EscapeCommFunction(portHandle_, on ? platform::SETRTS : platform::CLRRTS)) {
        throw sAPI_UnknownError(u"SetRTS", system_);
    }
}

// ---- shared pieces of the exchange ------------------------------------------

void sAPI_Comm::CheckRequestLength(std::int32_t n) const {
    // The frame is n + 1 bytes from SendBuffer; the D-type echo of the same
    // length lands in ReceiveBuffer.
    const std::int64_t frame = static_cast<std::int64_t>(n) + 1;
    if (frame > SendBufferSize() || frame > ReceiveBufferSize()) ThrowBufferOverrun();
}

void sAPI_Comm::CheckReplyLength(std::int32_t m) const {
    if (m < 0 || m > ReceiveBufferSize()) ThrowBufferOverrun();
}

void sAPI_Comm::BeginRequest(std::int32_t n) {
    CheckRequestLength(n);
    const std::uint8_t sum = Checksum(SendBuffer.get(), n);
    if (!isOpen_) ThrowCommTable(error_code::kPortNotOpen);

    system_.ClearCommError(portHandle_, &lineErrors_, &portStatus_);  // abort-on-error may have latched
    SendBuffer[n] = sum;
}

void sAPI_Comm::BeginReply(std::int32_t m) {
    CheckReplyLength(m);
    if (!isOpen_) ThrowCommTable(error_code::kPortNotOpen);
    if (LineMode != link_settings::kReceiveMode) SetLineMode(link_settings::kReceiveMode);
}

void sAPI_Comm::TransactWithRetries(std::int32_t n, std::int32_t m) {
    // A request whose reply could not be taken in is not sent at all.
    if (n != 0) CheckRequestLength(n);
    if (m != 0) CheckReplyLength(m);
    int retriesLeft = link_settings::kAttempts - 1;
    for (;;) {
        try {
            if (n != 0) Talk(n);
            if (m != 0) Listen(m);
            return;
        } catch (sAPI_CommError&) {
            if (retriesLeft == 0) throw;
            --retriesLeft;
        }
        system_.Sleep(link_settings::kRetryPause);
    }
}

// ---- D-type ---------------------------------------------------------------

sAPI_CommModel2::sAPI_CommModel2(const char16_t* portName, platform::Platform& os)
    : sAPI_Comm(portName, kProfile2, os) {}

sAPI_CommModel2::~sAPI_CommModel2() = default;

void sAPI_CommModel2::SetLineMode(std::uint8_t mode) {
    system_.ClearCommError(portHandle_, &lineErrors_, &portStatus_);
    if (mode == link_settings::kReceiveMode) {
        SetRTS(true);
    } else if (mode == link_settings::kTransmitMode) {
        SetRTS(false);
        system_.Sleep(kTransmitPause);  // let the interface turn its driver around
    }
    LineMode = mode;
}

void sAPI_CommModel2::Talk(std::int32_t n) {
    if (n == 0) return;
    BeginRequest(n);
    SetLineMode(link_settings::kTransmitMode);

    const DWORD frame = static_cast<DWORD>(n) + 1;
    DWORD written = 0;
    if (!system_.WriteFile(portHandle_, SendBuffer.get(), frame, &written, nullptr)) {
        const DWORD error = system_.GetLastError();
        SetLineMode(link_settings::kReceiveMode);
        ThrowCommTable(error_code::kWriteError, error);
    }
    // The interface hands back what went out; it is read off the line, not
    // judged. After a short write only that part comes back, and the send has
    // failed: the attempt ends once the echo is off the line, so that a retry
    // does not read it as its own.
    const DWORD sent = written < frame ? written : frame;
    DWORD echoed = 0;
    if (sent != 0 && !system_.ReadFile(portHandle_, ReceiveBuffer.get(), sent, &echoed, nullptr)) {
        const DWORD error = system_.GetLastError();
        SetLineMode(link_settings::kReceiveMode);
        ThrowCommTable(error_code::kInterfaceNotDetected, error);
    }
    if (written != frame) {
        SetLineMode(link_settings::kReceiveMode);
        throw sAPI_CommError(kDataSend, error_code::kWriteError);
    }
}

void sAPI_CommModel2::Listen(std::int32_t m) {
    if (m == 0) return;
    BeginReply(m);

    DWORD received = 0;
    if (!system_.ReadFile(portHandle_, ReceiveBuffer.get(), static_cast<DWORD>(m), &received, nullptr)) {
        const DWORD error = system_.GetLastError();
        SetLineMode(link_settings::kReceiveMode);  // clears the aborted state again
        ThrowCommTable(error_code::kDeviceTimedOut, error);
    }
    if (received < static_cast<DWORD>(m)) throw sAPI_CommError(kPartialRead, error_code::kReadError);
    if (VerifyChecksum(m - 1, ReceiveBuffer.get()) != 0) ThrowCommTable(error_code::kChecksumError);
}

void sAPI_CommModel2::Transact(std::int32_t n, std::int32_t m) { TransactWithRetries(n, m); }

// ---- C2/V2-type -------------------------------------------------------------

sAPI_CommModel3::sAPI_CommModel3(const char16_t* portName, platform::Platform& os)
    : sAPI_Comm(portName, kProfile3, os) {}

sAPI_CommModel3::~sAPI_CommModel3() = default;

void sAPI_CommModel3::SetLineMode(std::uint8_t mode) {
    system_.ClearCommError(portHandle_, &lineErrors_, &portStatus_);
    if (mode == link_settings::kReceiveMode) {
        SetRTS(false);
    } else if (mode == link_settings::kTransmitMode) {
        SetRTS(true);
        system_.Sleep(kTransmitPause);
    }
    LineMode = mode;
}

void sAPI_CommModel3::Talk(std::int32_t n) {
    if (n == 0) return;
    BeginRequest(n);
    eventWord_ = kTxEmpty;
    SetLineMode(link_settings::kTransmitMode);

    const DWORD frame = static_cast<DWORD>(n) + 1;
    DWORD written = 0;
    if (!system_.WriteFile(portHandle_, SendBuffer.get(), frame, &written, nullptr)) {
        const DWORD error = system_.GetLastError();
        SetLineMode(link_settings::kReceiveMode);
        throw sAPI_CommError(u"Talk: Write Serial Port", error_code::kWriteError, error);
    }
    // No echo on this interface: the line may turn only once the last stop bit is out.
    if (!system_.WaitCommEvent(portHandle_, &eventWord_, nullptr)) {
        const DWORD error = system_.GetLastError();
        SetLineMode(link_settings::kReceiveMode);
        throw sAPI_CommError(u"Talk: Write Serial Timed Out", error_code::kDeviceTimedOut, error);
    }
    if (written != frame) {
        SetLineMode(link_settings::kReceiveMode);
        throw sAPI_CommError(kDataSend, error_code::kWriteError);
    }
    system_.Sleep(kAfterWritePause);
}

void sAPI_CommModel3::Listen(std::int32_t m) {
    if (m == 0) return;
    BeginReply(m);

    DWORD received = 0;
    if (!system_.ReadFile(portHandle_, ReceiveBuffer.get(), static_cast<DWORD>(m), &received, nullptr)) {
        throw sAPI_CommError(u"Listen: Serial Port Read", error_code::kReadError, system_.GetLastError());
    }
    if (received == 0) throw sAPI_CommError(u"Listen: Serial Port Timed Out", error_code::kDeviceTimedOut);
    if (received < static_cast<DWORD>(m)) throw sAPI_CommError(kPartialRead, error_code::kReadError);
    if (VerifyChecksum(m - 1, ReceiveBuffer.get()) != 0) {
        throw sAPI_CommError(u"Listen: Bad Checksum ", error_code::kChecksumError);
    }
}

void sAPI_CommModel3::Transact(std::int32_t n, std::int32_t m) { TransactWithRetries(n, m); }

// ---- discarding input ---------------------------------------------------------

void sAPI_Comm::DiscardPendingInput(DWORD quietMs, int maxRounds) {
    if (!isOpen_) ThrowCommTable(error_code::kPortNotOpen);
    std::uint8_t scratch[256];
    for (int round = 0; round < maxRounds; ++round) {
        system_.Sleep(quietMs);
        DWORD errors = 0;
        platform::COMSTAT status{};
        if (!system_.ClearCommError(portHandle_, &errors, &status)) throw sAPI_UnknownError(u"ClearCommError", system_);
        if (status.cbInQue == 0) return;
        for (DWORD left = status.cbInQue; left > 0;) {
            const DWORD chunk = left < sizeof scratch ? left : static_cast<DWORD>(sizeof scratch);
            DWORD received = 0;
            if (!system_.ReadFile(portHandle_, scratch, chunk, &received, nullptr)) {
                throw sAPI_CommError(u"Discard: Serial Port Read", error_code::kReadError);
            }
            if (received == 0) break;
            left -= received;
        }
    }
    throw sAPI_CommError(u"Discard: Line Does Not Go Quiet", error_code::kReadError);
}
