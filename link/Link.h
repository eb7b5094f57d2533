// The serial link: one open port of a download interface, its half-duplex line
// steered by RTS, and the exchange of checksummed frames with retries.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/Errors.h"
#include "platform/Platform.h"

// The constant settings from which a link is opened, one per interface type.
struct LinkProfile {
    std::uint32_t BaudRate;
    std::uint32_t DtrControl;
    std::uint32_t AbortOnError;
    std::uint32_t Parity;
    std::uint32_t ReadTimeout;  // total read time-out, ms
    std::uint32_t SendBufferSize;
    std::uint32_t ReceiveBufferSize;
};

// Values the link applies to every port it opens.
namespace link_settings {
constexpr platform::DWORD kWriteTimeout = 1000;  // ms, for a whole write
constexpr platform::DWORD kInputQueueSize = 32640;
constexpr platform::DWORD kOutputQueueSize = 1280;
constexpr std::uint8_t kReceiveMode = 0;
constexpr std::uint8_t kTransmitMode = 1;
// LineMode before the first SetLineMode: neither mode, so that a Listen before
// any Talk still turns the line to receive.
constexpr std::uint8_t kNoMode = 0xFF;
constexpr int kAttempts = 4;                  // the first and 3 retries
constexpr platform::DWORD kRetryPause = 100;  // ms
}  // namespace link_settings

// The XOR of data[0..length-1], starting from 0. Throws sAPI_CriticalError for a
// length below 1.
std::uint8_t Checksum(const std::uint8_t* data, std::int32_t length);

// 0 when data[length] is the Checksum of data[0..length-1], non-zero otherwise
// (also for a length below 1). Never throws.
std::int32_t VerifyChecksum(std::int32_t length, const std::uint8_t* data) noexcept;

class sAPI_Comm {
public:
    sAPI_Comm(const sAPI_Comm&) = delete;
    sAPI_Comm& operator=(const sAPI_Comm&) = delete;

    virtual void SetLineMode(std::uint8_t mode) = 0;
    // Talk's n counts the request without its checksum; Listen's m counts the reply with it.
    virtual void Talk(std::int32_t n) = 0;
    virtual void Listen(std::int32_t m) = 0;
    virtual ~sAPI_Comm();
    virtual void Close() noexcept;
    virtual void Transact(std::int32_t n, std::int32_t m) = 0;

    void SetDTR();
    void SetRTS(bool on);

    // Waits until no byte has arrived for `quietMs` and throws away every byte
    // that arrived meanwhile, so that a late or stray reply cannot be taken for
    // the answer to the next request. Gives up (sAPI_CommError) when the line has
    // not gone quiet after `maxRounds` waits. The reset tool never calls it.
    void DiscardPendingInput(platform::DWORD quietMs, int maxRounds);

protected:
    // Returns with the port open, configured and DTR high, or throws. Whatever
    // fails after the port was opened (SetDTR included) first puts back the line
    // settings once they may have changed, then closes the handle: a throwing
    // constructor leaves no port locked.
    sAPI_Comm(const char16_t* portName, LinkProfile profile, platform::Platform& os);

    // Talk, Listen and Transact refuse what would not fit the buffers, before any port call.
    void CheckRequestLength(std::int32_t n) const;
    void CheckReplyLength(std::int32_t m) const;

    // The start of Talk in both classes, in this order: a request that fits, its
    // checksum (which refuses a length below 1), an open port, latched line
    // errors cleared, the checksum stored behind the request.
    void BeginRequest(std::int32_t n);
    // The start of Listen in both classes: a reply that fits, an open port, the
    // line turned to receive unless it already is.
    void BeginReply(std::int32_t m);

    // Transact of both classes: Talk(n), then Listen(m), retried on sAPI_CommError.
    void TransactWithRetries(std::int32_t n, std::int32_t m);

    platform::Platform& system_;
    const LinkProfile profile_;

    platform::HANDLE portHandle_;
    bool isOpen_;
    bool eventMaskSaved_;  // false when reading the mask at opening failed
    platform::DWORD savedEventMask_;
    platform::DCB appliedLineSettings_;
    platform::DCB savedLineSettings_;
    platform::COMMTIMEOUTS appliedTimeouts_;
    platform::COMMTIMEOUTS savedTimeouts_;
    platform::COMSTAT portStatus_;
    platform::DWORD lineErrors_;
    platform::DWORD eventWord_;

public:
    std::unique_ptr<std::uint8_t[]> SendBuffer;
    std::unique_ptr<std::uint8_t[]> ReceiveBuffer;
    std::uint8_t LineMode;

    std::int32_t SendBufferSize() const { return static_cast<std::int32_t>(profile_.SendBufferSize); }
    std::int32_t ReceiveBufferSize() const { return static_cast<std::int32_t>(profile_.ReceiveBufferSize); }
    bool Opened() const { return isOpen_; }
    // The CE_* bits that ClearCommError reported last (framing, parity...), for
    // a caller that tells why an exchange failed.
    platform::DWORD ReportedLineErrors() const { return lineErrors_; }
    platform::Platform& Os() const { return system_; }
};

// The D-type interface (D9, D6): RTS low transmits, the interface echoes each request.
class sAPI_CommModel2 : public sAPI_Comm {
public:
    static constexpr LinkProfile kProfile2{.BaudRate = 9600,
                                           .DtrControl = platform::DTR_CONTROL_DISABLE,
                                           .AbortOnError = 1,
                                           .Parity = platform::NOPARITY,
                                           .ReadTimeout = 1100,
                                           .SendBufferSize = 256,
                                           .ReceiveBufferSize = 256};
    static constexpr platform::DWORD kTransmitPause = 16;  // ms after RTS goes low

    explicit sAPI_CommModel2(const char16_t* portName, platform::Platform& os = platform::Native());
    ~sAPI_CommModel2() override;

    void SetLineMode(std::uint8_t mode) override;
    void Talk(std::int32_t n) override;
    void Listen(std::int32_t m) override;
    void Transact(std::int32_t n, std::int32_t m) override;
};

// The C2/V2-type interface (Cobra2, Vyper2): RTS high transmits, no echo; the link
// waits for the transmit queue to empty instead.
class sAPI_CommModel3 : public sAPI_Comm {
public:
    static constexpr LinkProfile kProfile3{.BaudRate = 9600,
                                           .DtrControl = platform::DTR_CONTROL_ENABLE,
                                           .AbortOnError = 0,
                                           .Parity = platform::NOPARITY,
                                           .ReadTimeout = 3400,
                                           .SendBufferSize = 256,
                                           .ReceiveBufferSize = 256};
    static constexpr platform::DWORD kTransmitPause = 15;    // ms after RTS goes high
    static constexpr platform::DWORD kAfterWritePause = 10;  // ms at the end of Talk

    explicit sAPI_CommModel3(const char16_t* portName, platform::Platform& os = platform::Native());
    ~sAPI_CommModel3() override;

    void SetLineMode(std::uint8_t mode) override;
    void Talk(std::int32_t n) override;
    void Listen(std::int32_t m) override;
    void Transact(std::int32_t n, std::int32_t m) override;
};
