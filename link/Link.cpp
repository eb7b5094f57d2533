#include "link/Link.h"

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
    throw sAPI_CriticalError(kErrorSettingPort, error_code::Critical, os.GetLastError());
}

[[noreturn]] void ThrowBufferOverrun() {
    throw sAPI_CriticalError(ErrorMessageTable[error_code::BufferOverrun], error_code::Critical);
}

// systemError: the failed call's last error, read before anything else ran.
[[noreturn]] void ThrowCommTable(std::int32_t code, DWORD systemError = 0) {
    throw sAPI_CommError(ErrorMessageTable[code], code, systemError);
}

}  // namespace

// ---- checksum -------------------------------------------------------------

std::uint8_t Checksum(const std::uint8_t* data, std::int32_t length) {
    if (length < 1) throw sAPI_CriticalError(kNullChecksum, error_code::Critical);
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
    : System(os),
      Profile(profile),
      PortHandle(platform::INVALID_HANDLE_VALUE),
      IsOpen(false),
      EventMaskSaved(false),
      SavedEventMask(0),
      AppliedLineSettings{},
      SavedLineSettings{},
      AppliedTimeouts{},
      SavedTimeouts{},
      PortStatus{},
      LineErrors(0),
      EventWord(kTxEmpty),
      LineMode(link_settings::NoMode) {
    // The buffers are not cleared: every byte is written before it is read.
    SendBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(Profile.SendBufferSize);
    ReceiveBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(Profile.ReceiveBufferSize);

    if (portName == nullptr) {
        throw sAPI_CriticalError(ErrorMessageTable[error_code::NoPortSpecified], error_code::Critical);
    }

    // Exclusive: while we hold the port, nobody else can open it.
    PortHandle = System.CreateFileW(portName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                    platform::OPEN_EXISTING, 0, nullptr);
    if (PortHandle == platform::INVALID_HANDLE_VALUE) {
        throw sAPI_CommError(kPortNotFound, error_code::CantOpenPort, System.GetLastError());
    }

    OpeningUndo undo(System, PortHandle, IsOpen, SavedLineSettings);

    SavedLineSettings.DCBlength = sizeof(platform::DCB);
    if (!System.GetCommState(PortHandle, &SavedLineSettings)) {
        throw sAPI_CommError(kInvalidPort, error_code::CantOpenPort, System.GetLastError());
    }
    if (!System.GetCommTimeouts(PortHandle, &SavedTimeouts)) {
        throw sAPI_CommError(kInvalidPort, error_code::CantOpenPort, System.GetLastError());
    }

    AppliedLineSettings.DCBlength = sizeof(platform::DCB);
    if (!System.GetCommState(PortHandle, &AppliedLineSettings)) ThrowSettingError(System);
    AppliedLineSettings.BaudRate = Profile.BaudRate;
    AppliedLineSettings.fBinary = 1;
    AppliedLineSettings.fDtrControl = Profile.DtrControl & 0x3u;
    AppliedLineSettings.fAbortOnError = Profile.AbortOnError & 0x1u;
    AppliedLineSettings.fParity = 0;
    AppliedLineSettings.fOutxCtsFlow = 0;
    AppliedLineSettings.fOutxDsrFlow = 0;
    AppliedLineSettings.fDsrSensitivity = 0;
    AppliedLineSettings.fTXContinueOnXoff = 0;
    AppliedLineSettings.fOutX = 0;
    AppliedLineSettings.fInX = 0;
    AppliedLineSettings.fErrorChar = 0;
    AppliedLineSettings.fNull = 0;
    AppliedLineSettings.fRtsControl = platform::RTS_CONTROL_DISABLE;
    AppliedLineSettings.XonLim = 2048;
    AppliedLineSettings.XoffLim = 512;
    AppliedLineSettings.ByteSize = 8;
    AppliedLineSettings.Parity = static_cast<platform::BYTE>(Profile.Parity & 0xFFu);
    AppliedLineSettings.StopBits = platform::ONESTOPBIT;
    AppliedLineSettings.XonChar = 0x11;
    AppliedLineSettings.XoffChar = 0x13;
    AppliedLineSettings.ErrorChar = 0;
    AppliedLineSettings.EofChar = 0;
    AppliedLineSettings.EvtChar = 0;
    if (!System.SetCommState(PortHandle, &AppliedLineSettings)) ThrowSettingError(System);

    // A failed read of the time-outs leaves the new line settings on the port;
    // only the failures after it take them back.
    if (!System.GetCommTimeouts(PortHandle, &AppliedTimeouts)) ThrowSettingError(System);
    undo.RestoreLineSettingsToo();
    AppliedTimeouts.ReadIntervalTimeout = 0;
    AppliedTimeouts.ReadTotalTimeoutMultiplier = 0;
    AppliedTimeouts.ReadTotalTimeoutConstant = Profile.ReadTimeout;
    AppliedTimeouts.WriteTotalTimeoutMultiplier = 0;
    AppliedTimeouts.WriteTotalTimeoutConstant = link_settings::WriteTimeout;
    if (!System.SetCommTimeouts(PortHandle, &AppliedTimeouts)) ThrowSettingError(System);

    // Not examined; Close puts the mask back only if it was actually read.
    EventMaskSaved = System.GetCommMask(PortHandle, &SavedEventMask) != platform::kFalse;

    EventWord = kTxEmpty;
    if (!System.SetCommMask(PortHandle, kTxEmpty)) ThrowSettingError(System);
    if (!System.SetupComm(PortHandle, link_settings::InputQueueSize, link_settings::OutputQueueSize)) {
        ThrowSettingError(System);
    }

    IsOpen = true;
    SetDTR();  // a failure here is undone like the others: no port stays locked behind a throw
    undo.Done();
}

sAPI_Comm::~sAPI_Comm() {
    SendBuffer.reset();
    ReceiveBuffer.reset();
    Close();
}

void sAPI_Comm::Close() noexcept {
    if (!IsOpen || PortHandle == platform::INVALID_HANDLE_VALUE) return;
    // Each step runs whatever the one before it reported.
    if (EventMaskSaved) System.SetCommMask(PortHandle, SavedEventMask);
    System.SetCommState(PortHandle, &SavedLineSettings);
    System.SetCommTimeouts(PortHandle, &SavedTimeouts);
    System.CloseHandle(PortHandle);
    PortHandle = platform::INVALID_HANDLE_VALUE;
    IsOpen = false;
}

// ---- modem lines ----------------------------------------------------------

void sAPI_Comm::SetDTR() {
    if (!System.EscapeCommFunction(PortHandle, platform::SETDTR)) throw sAPI_UnknownError(u"SetDTR", System);
}

void sAPI_Comm::SetRTS(bool on) {
    if (!System.EscapeCommFunction(PortHandle, on ? platform::SETRTS : platform::CLRRTS)) {
        throw sAPI_UnknownError(u"SetRTS", System);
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
    if (!IsOpen) ThrowCommTable(error_code::PortNotOpen);

    System.ClearCommError(PortHandle, &LineErrors, &PortStatus);  // abort-on-error may have latched
    SendBuffer[n] = sum;
}

void sAPI_Comm::BeginReply(std::int32_t m) {
    CheckReplyLength(m);
    if (!IsOpen) ThrowCommTable(error_code::PortNotOpen);
    if (LineMode != link_settings::ReceiveMode) SetLineMode(link_settings::ReceiveMode);
}

void sAPI_Comm::TransactWithRetries(std::int32_t n, std::int32_t m) {
    // A request whose reply could not be taken in is not sent at all.
    if (n != 0) CheckRequestLength(n);
    if (m != 0) CheckReplyLength(m);
    int retriesLeft = link_settings::Attempts - 1;
    for (;;) {
        try {
            if (n != 0) Talk(n);
            if (m != 0) Listen(m);
            return;
        } catch (sAPI_CommError&) {
            if (retriesLeft == 0) throw;
            --retriesLeft;
        }
        System.Sleep(link_settings::RetryPause);
    }
}

// ---- D-type ---------------------------------------------------------------

sAPI_CommModel2::sAPI_CommModel2(const char16_t* portName, platform::Platform& os)
    : sAPI_Comm(portName, Profile2, os) {}

sAPI_CommModel2::~sAPI_CommModel2() = default;

void sAPI_CommModel2::SetLineMode(std::uint8_t mode) {
    System.ClearCommError(PortHandle, &LineErrors, &PortStatus);
    if (mode == link_settings::ReceiveMode) {
        SetRTS(true);
    } else if (mode == link_settings::TransmitMode) {
        SetRTS(false);
        System.Sleep(TransmitPause);  // let the interface turn its driver around
    }
    LineMode = mode;
}

void sAPI_CommModel2::Talk(std::int32_t n) {
    if (n == 0) return;
    BeginRequest(n);
    SetLineMode(link_settings::TransmitMode);

    const DWORD frame = static_cast<DWORD>(n) + 1;
    DWORD written = 0;
    if (!System.WriteFile(PortHandle, SendBuffer.get(), frame, &written, nullptr)) {
        const DWORD error = System.GetLastError();
        SetLineMode(link_settings::ReceiveMode);
        ThrowCommTable(error_code::WriteError, error);
    }
    // The interface hands back what went out; it is read off the line, not
    // judged. After a short write only that part comes back, and the send has
    // failed: the attempt ends once the echo is off the line, so that a retry
    // does not read it as its own.
    const DWORD sent = written < frame ? written : frame;
    DWORD echoed = 0;
    if (sent != 0 && !System.ReadFile(PortHandle, ReceiveBuffer.get(), sent, &echoed, nullptr)) {
        const DWORD error = System.GetLastError();
        SetLineMode(link_settings::ReceiveMode);
        ThrowCommTable(error_code::InterfaceNotDetected, error);
    }
    if (written != frame) {
        SetLineMode(link_settings::ReceiveMode);
        throw sAPI_CommError(kDataSend, error_code::WriteError);
    }
}

void sAPI_CommModel2::Listen(std::int32_t m) {
    if (m == 0) return;
    BeginReply(m);

    DWORD received = 0;
    if (!System.ReadFile(PortHandle, ReceiveBuffer.get(), static_cast<DWORD>(m), &received, nullptr)) {
        const DWORD error = System.GetLastError();
        SetLineMode(link_settings::ReceiveMode);  // clears the aborted state again
        ThrowCommTable(error_code::DeviceTimedOut, error);
    }
    if (received < static_cast<DWORD>(m)) throw sAPI_CommError(kPartialRead, error_code::ReadError);
    if (VerifyChecksum(m - 1, ReceiveBuffer.get()) != 0) ThrowCommTable(error_code::ChecksumError);
}

void sAPI_CommModel2::Transact(std::int32_t n, std::int32_t m) { TransactWithRetries(n, m); }

// ---- C2/V2-type -------------------------------------------------------------

sAPI_CommModel3::sAPI_CommModel3(const char16_t* portName, platform::Platform& os)
    : sAPI_Comm(portName, Profile3, os) {}

sAPI_CommModel3::~sAPI_CommModel3() = default;

void sAPI_CommModel3::SetLineMode(std::uint8_t mode) {
    System.ClearCommError(PortHandle, &LineErrors, &PortStatus);
    if (mode == link_settings::ReceiveMode) {
        SetRTS(false);
    } else if (mode == link_settings::TransmitMode) {
        SetRTS(true);
        System.Sleep(TransmitPause);
    }
    LineMode = mode;
}

void sAPI_CommModel3::Talk(std::int32_t n) {
    if (n == 0) return;
    BeginRequest(n);
    EventWord = kTxEmpty;
    SetLineMode(link_settings::TransmitMode);

    const DWORD frame = static_cast<DWORD>(n) + 1;
    DWORD written = 0;
    if (!System.WriteFile(PortHandle, SendBuffer.get(), frame, &written, nullptr)) {
        const DWORD error = System.GetLastError();
        SetLineMode(link_settings::ReceiveMode);
        throw sAPI_CommError(u"Talk: Write Serial Port", error_code::WriteError, error);
    }
    // No echo on this interface: the line may turn only once the last stop bit is out.
    if (!System.WaitCommEvent(PortHandle, &EventWord, nullptr)) {
        const DWORD error = System.GetLastError();
        SetLineMode(link_settings::ReceiveMode);
        throw sAPI_CommError(u"Talk: Write Serial Timed Out", error_code::DeviceTimedOut, error);
    }
    if (written != frame) {
        SetLineMode(link_settings::ReceiveMode);
        throw sAPI_CommError(kDataSend, error_code::WriteError);
    }
    System.Sleep(AfterWritePause);
}

void sAPI_CommModel3::Listen(std::int32_t m) {
    if (m == 0) return;
    BeginReply(m);

    DWORD received = 0;
    if (!System.ReadFile(PortHandle, ReceiveBuffer.get(), static_cast<DWORD>(m), &received, nullptr)) {
        throw sAPI_CommError(u"Listen: Serial Port Read", error_code::ReadError, System.GetLastError());
    }
    if (received == 0) throw sAPI_CommError(u"Listen: Serial Port Timed Out", error_code::DeviceTimedOut);
    if (received < static_cast<DWORD>(m)) throw sAPI_CommError(kPartialRead, error_code::ReadError);
    if (VerifyChecksum(m - 1, ReceiveBuffer.get()) != 0) {
        throw sAPI_CommError(u"Listen: Bad Checksum ", error_code::ChecksumError);
    }
}

void sAPI_CommModel3::Transact(std::int32_t n, std::int32_t m) { TransactWithRetries(n, m); }

// ---- discarding input ---------------------------------------------------------

void sAPI_Comm::DiscardPendingInput(DWORD quietMs, int maxRounds) {
    if (!IsOpen) ThrowCommTable(error_code::PortNotOpen);
    std::uint8_t scratch[256];
    for (int round = 0; round < maxRounds; ++round) {
        System.Sleep(quietMs);
        DWORD errors = 0;
        platform::COMSTAT status{};
        if (!System.ClearCommError(PortHandle, &errors, &status)) throw sAPI_UnknownError(u"ClearCommError", System);
        if (status.cbInQue == 0) return;
        for (DWORD left = status.cbInQue; left > 0;) {
            const DWORD chunk = left < sizeof scratch ? left : static_cast<DWORD>(sizeof scratch);
            DWORD received = 0;
            if (!System.ReadFile(PortHandle, scratch, chunk, &received, nullptr)) {
                throw sAPI_CommError(u"Discard: Serial Port Read", error_code::ReadError);
            }
            if (received == 0) break;
            left -= received;
        }
    }
    throw sAPI_CommError(u"Discard: Line Does Not Go Quiet", error_code::ReadError);
}
