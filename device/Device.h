// The device objects: one dive computer behind one download interface on one
// port. Each concrete class is also its own link, so creating a device opens
// the port and destroying it restores and closes the port.
#pragma once

#include <cstdint>

#include "device/SmartProgress.h"
#include "errors/Errors.h"
#include "link/Link.h"
#include "platform/Platform.h"

// What the identification exchange and the identity block tell about the
// dive computer. Nothing in the tool interprets the values.
struct sAPI_IdentityRecord {
    std::uint8_t IdentityByte1 = 0;  // identify reply bytes 3..6
    std::uint8_t IdentityByte2 = 0;
    std::uint8_t IdentityByte3 = 0;
    std::uint8_t IdentityByte4 = 0;
    std::uint16_t IdentityWord1 = 0;  // identity block bytes 6, 7 (low, high)
    std::uint16_t IdentityWord2 = 0;  // bytes 0, 1
    std::uint16_t IdentityWord3 = 0;  // bytes 4, 5
    std::uint16_t IdentityWord4 = 0;  // bytes 6, 7 again
    std::uint16_t IdentityWord5 = 0;  // bytes 2, 3
};

// Request layout and the limits of memory access, the same on both interfaces.
namespace device_protocol {
constexpr std::uint8_t kReadCode = 0x05;
constexpr std::uint8_t kWriteCode = 0x06;
constexpr std::uint8_t kIdentifyCode = 0x0F;
constexpr std::uint32_t kMinBlock = 40;   // 0x28
constexpr std::uint32_t kMaxBlock = 120;  // 0x78
constexpr std::int32_t kReadRequestLength = 6;
constexpr std::int32_t kReadReplyOverhead = 7;  // 6 header bytes and the checksum
constexpr std::int32_t kReadReplyDataOffset = 6;
constexpr std::int32_t kWriteRequestOverhead = 6;
constexpr std::int32_t kWriteReplyLength = 7;
constexpr platform::DWORD kReadPause = 500;  // ms before every memory read

constexpr std::uint8_t IdentifyCommand[3] = {kIdentifyCode, 0x00, 0x00};
constexpr std::int32_t kIdentifyReplyLength = 8;
constexpr std::uint32_t kIdentityBlockAddress = 0x190;
constexpr std::uint32_t kIdentityBlockLength = 40;
constexpr platform::DWORD kIdentifyToReadPause = 100;  // ms
constexpr platform::DWORD kFailedAttemptPause = 500;   // ms, in Connect
constexpr platform::DWORD kFailedIdentifyPause = 500;  // ms, D-type only, in Identify
constexpr const char16_t* kConnectedMessage = u"Comm Opened Successfully!";
}  // namespace device_protocol

class sAPI_Device {
public:
    using ConnectCallback = void (*)(std::int32_t connected);
    using MessageCallback = void (*)(const char16_t* text);

    sAPI_Device(const sAPI_Device&) = delete;
    sAPI_Device& operator=(const sAPI_Device&) = delete;

    virtual ~sAPI_Device();

    // Reads count (40..120) bytes of dive-computer memory from address into
    // buffer; with report, advances the tracker by count. Returns count.
    virtual std::uint32_t Read(std::uint32_t address, std::uint32_t count, std::uint8_t* buffer, bool report) = 0;
    // Writes count (40..120) bytes of data into dive-computer memory at address.
    virtual std::uint32_t Write(std::uint32_t address, std::uint32_t count, const std::uint8_t* data, bool report) = 0;
    // Sends a raw request body and receives a reply of replyLength bytes, its
    // checksum included; copies the whole reply into replyData when one is given.
    virtual std::int32_t Command(std::int32_t sendLength, const std::uint8_t* sendData, std::int32_t replyLength,
                                 std::uint8_t* replyData) = 0;
    // Detection: up to `attempts` identifications; throws sAPI_Device_Not_Present
    // when none completes, sAPI_User_Cancel when *CancelFlag is 1 after a failure.
    virtual void Connect(std::int32_t attempts) = 0;

    // Connect keeps no session, so there is nothing to end: the port closes
    // with the object.
    virtual void Disconnect() = 0;
    // Neither interface type has optional features: always false.
    virtual bool SupportsFeature(std::int32_t feature) = 0;
    // Every operation runs to its end before it returns: never busy between calls.
    virtual bool IsBusy() = 0;
    // Nothing is buffered between operations, so there is nothing to flush.
    virtual void Flush() = 0;
    // Every setting of these devices is a constant: options are ignored.
    virtual void SetOption(std::int32_t option, std::int32_t value) = 0;

    std::int32_t ModelCode;
    std::uint32_t MaxAddress;  // highest address Read and Write may touch
    std::uint8_t* CancelFlag;  // owned by the creator; read after each failed attempt
    sAPI_IdentityRecord IdentityRecord;
    ConnectCallback OnConnect = nullptr;
    MessageCallback OnMessage = nullptr;
    TSmartProgress progress;

protected:
    sAPI_Device(std::int32_t modelCode, std::uint32_t maxAddress, std::uint8_t* cancelFlag);
};

// A D9 or D6 behind the D-type interface.
class sAPI_Device_TypeD_Control : public sAPI_Device, public sAPI_CommModel2 {
public:
    static constexpr std::int32_t kModel = 2;
    static constexpr std::uint32_t kHighestAddress = 0x7FFE;

    sAPI_Device_TypeD_Control(const char16_t* portName, std::uint8_t* cancelFlag,
                              platform::Platform& os = platform::Native());
    ~sAPI_Device_TypeD_Control() override;

    std::uint32_t Read(std::uint32_t address, std::uint32_t count, std::uint8_t* buffer, bool report) override;
    std::uint32_t Write(std::uint32_t address, std::uint32_t count, const std::uint8_t* data, bool report) override;
    std::int32_t Command(std::int32_t sendLength, const std::uint8_t* sendData, std::int32_t replyLength,
                         std::uint8_t* replyData) override;
    void Connect(std::int32_t attempts) override;
    void Disconnect() override;
    bool SupportsFeature(std::int32_t feature) override;
    bool IsBusy() override;
    void Flush() override;
    void SetOption(std::int32_t option, std::int32_t value) override;

    // One identification: the identify exchange, then the identity block.
    void Identify();
};

// A Cobra2 or Vyper2 behind the C2/V2-type interface.
class sAPI_Device_TypeC2V2_Control : public sAPI_Device, public sAPI_CommModel3 {
public:
    static constexpr std::int32_t kModel = 4;
    static constexpr std::uint32_t kHighestAddress = 0x7FF7;

    sAPI_Device_TypeC2V2_Control(const char16_t* portName, std::uint8_t* cancelFlag,
                                 platform::Platform& os = platform::Native());
    ~sAPI_Device_TypeC2V2_Control() override;

    std::uint32_t Read(std::uint32_t address, std::uint32_t count, std::uint8_t* buffer, bool report) override;
    std::uint32_t Write(std::uint32_t address, std::uint32_t count, const std::uint8_t* data, bool report) override;
    std::int32_t Command(std::int32_t sendLength, const std::uint8_t* sendData, std::int32_t replyLength,
                         std::uint8_t* replyData) override;
    void Connect(std::int32_t attempts) override;
    void Disconnect() override;
    bool SupportsFeature(std::int32_t feature) override;
    bool IsBusy() override;
    void Flush() override;
    void SetOption(std::int32_t option, std::int32_t value) override;

    void Identify();
};
