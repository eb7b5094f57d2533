/*
 * Carries out memory reads, memory writes, raw commands, identification and connection for two
 * device classes through one shared set of function templates. Each class's methods pass the
 * object itself and its DeviceTexts entry to a template, which fills SendBuffer, calls Transact
 * and takes the reply from ReceiveBuffer. Connecting repeats Identify until it succeeds, and
 * Identify in turn goes through the class's own Command and Read. The two buffers are shared by
 * these operations, so a reply has to be used or copied before the next exchange.
 */
#include "device/Device.h"

#include <cstring>

namespace dp = device_protocol;

namespace {

// What sets the two device classes apart besides their link.
struct DeviceTexts {
    // The count and range texts of one operation are thrown with the same error code, so only the
    // text tells the two refusals apart.
    const char16_t* readCount;
    const char16_t* readRange;
    const char16_t* writeCount;
    const char16_t* writeRange;
    // Thrown by ConnectDevice once the attempts have run out.
    const char16_t* notFound;
    // Adds a wait inside IdentifyDevice when its command fails. Under ConnectDevice this comes on
    // top of the pause that follows each failed attempt.
    bool pauseAfterFailedIdentify;
};

constexpr DeviceTexts kTypeD{
    u"Read: Bytes to Read 0x28<>0x78", u"Read: Address out of bounds", u"Write: Bytes to Write 0x28<>0x78",
    u"Write: Address out of bounds",   u"Device Type2 Not Found",      true,
};

constexpr DeviceTexts kTypeC2V2{
    u"Device::Read() Bytes to Read 0x28<>0x78",
    u"Device::Read() Address out of bounds",
    u"Device::Write() Bytes to Write 0x28<>0x78",
    u"Device::Write() Address out of bounds",
    u"Device Type3 Not Found",
    false,
};

// 40..120 bytes; a count below 40 wraps around and is refused as well.
bool BadBlockLength(std::uint32_t count) { return count - dp::kMinBlock > dp::kMaxBlock - dp::kMinBlock; }

// The block may end exactly at MaxAddress. Summed in 64 bits, so an address
// near the top of the 32-bit range cannot wrap around into the accepted range.
bool OutOfBounds(std::uint32_t address, std::uint32_t count, std::uint32_t maxAddress) {
    // With maxAddress 0x7FFE, 40 bytes at 0x7FD7 sum to 0x7FFF and pass; the same count at 0x7FD8
    // gives 0x8000 and is refused.
    return static_cast<std::uint64_t>(address) + count > static_cast<std::uint64_t>(maxAddress) + 1;
}

// Position is the owner's to write, so the sum wraps instead of overflowing.
void Advance(TSmartProgress& progress, std::int64_t by) {
    // A step of -1 becomes 0xFFFFFFFF, and adding that modulo 2^32 takes one off: 3 becomes 2.
    progress.Position =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(progress.Position) + static_cast<std::uint32_t>(by));
}

// The address goes out high byte first, so 0x190 is sent as 0x01, 0x90. Only its low 16 bits and
// the low 8 bits of count are kept, so both callers check the range and the length first.
void PutAddressAndCount(std::uint8_t* body, std::uint32_t address, std::uint32_t count) {
    body[3] = static_cast<std::uint8_t>(address >> 8);
    body[4] = static_cast<std::uint8_t>(address);
    body[5] = static_cast<std::uint8_t>(count);
}

// The operations below are the same on both classes apart from DeviceTexts;
// Device is the concrete class, which is both the sAPI_Device and the link.

template <class Device>
std::uint32_t ReadMemory(Device& device, const DeviceTexts& texts, std::uint32_t address, std::uint32_t count,
                         std::uint8_t* buffer, bool report) {
    // Before any check: the interface needs the pause even for a read it refuses.
    device.Os().Sleep(dp::kReadPause);
    // The count is checked before the address, so a call wrong in both is reported as a bad count.
    if (BadBlockLength(count)) throw sAPI_BaseError(texts.readCount, error_code::kBadReadParameter);
    if (OutOfBounds(address, count, device.MaxAddress)) {
        throw sAPI_BaseError(texts.readRange, error_code::kBadReadParameter);
    }

    std::uint8_t* body = device.SendBuffer.get();
    body[0] = dp::kReadCode;
    body[1] = 0x00;
    body[2] = 0x03;
    PutAddressAndCount(body, address, count);
    device.Transact(dp::kReadRequestLength, static_cast<std::int32_t>(count) + dp::kReadReplyOverhead);

    // Reached only when Transact returns: if it throws, the caller's buffer and the progress stay
    // as they were. The buffer must have room for count bytes.
    std::memcpy(buffer, device.ReceiveBuffer.get() + dp::kReadReplyDataOffset, count);
    if (report) {
        Advance(device.progress, count);
        device.progress.Update();
    }
    return count;
}

template <class Device>
std::uint32_t WriteMemory(Device& device, const DeviceTexts& texts, std::uint32_t address, std::uint32_t count,
                          const std::uint8_t* data, bool report) {
    // Both checks come before SendBuffer is touched; the limit of 120 also keeps the length byte
    // below from wrapping.
    if (BadBlockLength(count)) throw sAPI_BaseError(texts.writeCount, error_code::kBadWriteParameter);
    if (OutOfBounds(address, count, device.MaxAddress)) {
        throw sAPI_BaseError(texts.writeRange, error_code::kBadWriteParameter);
    }

    std::uint8_t* body = device.SendBuffer.get();
    body[0] = dp::kWriteCode;
    body[1] = 0x00;
    // Counts the two address bytes and the count byte along with the data: 40 bytes give 43, 120
    // give 123. A read carries no data, hence its fixed 0x03.
    body[2] = static_cast<std::uint8_t>(count + 3);
    PutAddressAndCount(body, address, count);
    std::memcpy(body + dp::kWriteRequestOverhead, data, count);
    device.Transact(static_cast<std::int32_t>(count) + dp::kWriteRequestOverhead, dp::kWriteReplyLength);

    if (report) {
        Advance(device.progress, count);
        device.progress.Update();
    }
    return count;
}

template <class Device>
std::int32_t SendCommand(Device& device, std::int32_t sendLength, const std::uint8_t* sendData,
                         std::int32_t replyLength, std::uint8_t* replyData) {
    // Only what fits is copied; Transact refuses a frame beyond the buffers
    // before any port call.
    if (sendLength > 0 && sendLength <= device.SendBufferSize()) {
        std::memcpy(device.SendBuffer.get(), sendData, static_cast<std::size_t>(sendLength));
    }
    // The reply stays in ReceiveBuffer afterwards, so a caller may pass a null replyData and look
    // there, as IdentifyDevice does.
    device.Transact(sendLength, replyLength);
    // Transact has checked replyLength against the buffer and received it whole.
    if (replyLength > 0 && replyData != nullptr) {
        std::memcpy(replyData, device.ReceiveBuffer.get(), static_cast<std::size_t>(replyLength));
    }
    return replyLength;
}

template <class Device>
void IdentifyDevice(Device& device, const DeviceTexts& texts) {
    sAPI_IdentityRecord& id = device.IdentityRecord;
    try {
        device.Command(sizeof dp::IdentifyCommand, dp::IdentifyCommand, dp::kIdentifyReplyLength, nullptr);
    } catch (...) {
        // Cleared so that a failed command does not leave the bytes of an earlier identification
        // in the record.
        id.IdentityByte1 = id.IdentityByte2 = id.IdentityByte3 = id.IdentityByte4 = 0;
        if (texts.pauseAfterFailedIdentify) device.Os().Sleep(dp::kFailedIdentifyPause);
        // Rethrows the same exception with its type intact, which ConnectDevice needs to decide
        // whether to try again.
        throw;
    }
    // These four bytes must be taken before the Read below, whose exchange reuses ReceiveBuffer.
    const std::uint8_t* reply = device.ReceiveBuffer.get();
    id.IdentityByte1 = reply[3];
    id.IdentityByte2 = reply[4];
    id.IdentityByte3 = reply[5];
    id.IdentityByte4 = reply[6];

    device.Os().Sleep(dp::kIdentifyToReadPause);
    std::uint8_t block[dp::kIdentityBlockLength];
    // Reported, so it moves Position on by the block's length; ConnectDevice sets Position back to
    // 0 after a success. Read's own pause is added to the one above.
    device.Read(dp::kIdentityBlockAddress, dp::kIdentityBlockLength, block, true);

    // Low byte first, the reverse of the address in a request: 0x34, 0x12 gives 0x1234.
    auto word = [&block](int low) { return static_cast<std::uint16_t>(block[low] | (block[low + 1] << 8)); };
    id.IdentityWord1 = word(6);
    id.IdentityWord2 = word(0);
    id.IdentityWord3 = word(4);
    id.IdentityWord4 = word(6);
    id.IdentityWord5 = word(2);
}

// With attempts at 3, Position starts at 3 and drops by one per failure. Zero or fewer attempts
// skip the loop and end in the not-found error without any exchange.
template <class Device>
void ConnectDevice(Device& device, const DeviceTexts& texts, std::int32_t attempts) {
    TSmartProgress& progress = device.progress;
    progress.Maximum = attempts;
    progress.Position = 0;
    progress.Percent = 0;
    if (progress.OnProgress != nullptr) progress.OnProgress(0);
    // Counts down the attempts that are left.
    Advance(progress, attempts);
    progress.Update();

    for (std::int32_t i = 0; i < attempts;) {
        try {
            // Only a w_std::runtime_error counts as a failed attempt; any other exception leaves
            // ConnectDevice at once.
            device.Identify();
        } catch (w_std::runtime_error&) {
            Advance(progress, -1);
            progress.Update();
            // The flag is looked at only after a failed attempt, so a success is reported even if
            // cancelling was asked for meanwhile.
            if (device.CancelFlag != nullptr && *device.CancelFlag == 1) {
                throw sAPI_User_Cancel(u"Canceled", error_code::kCancelled);
            }
            // Runs after the last failure too, before the not-found error.
            device.Os().Sleep(dp::kFailedAttemptPause);
            ++i;
            continue;
        }
        if (device.OnMessage != nullptr) device.OnMessage(dp::kConnectedMessage);
        progress.Position = 0;
        progress.Update();
        // Called last, when the identity record is filled and the progress is back at 0.
        if (device.OnConnect != nullptr) device.OnConnect(1);
        return;
    }
    throw sAPI_Device_Not_Present(texts.notFound, error_code::kInterfaceNotDetected);
}

}  // namespace

// ---- sAPI_Device ------------------------------------------------------------

sAPI_Device::sAPI_Device(std::int32_t modelCode, std::uint32_t maxAddress, std::uint8_t* cancelFlag)
    : ModelCode(modelCode), MaxAddress(maxAddress), CancelFlag(cancelFlag), IdentityRecord{} {}

sAPI_Device::~sAPI_Device() = default;

// ---- D-type -----------------------------------------------------------------

sAPI_Device_TypeD_Control::sAPI_Device_TypeD_Control(const char16_t* portName, std::uint8_t* cancelFlag,
                                                     platform::Platform& os)
    : sAPI_Device(kModel, kHighestAddress, cancelFlag), sAPI_CommModel2(portName, os) {}

sAPI_Device_TypeD_Control::~sAPI_Device_TypeD_Control() = default;

std::uint32_t sAPI_Device_TypeD_Control::Read(std::uint32_t address, std::uint32_t count, std::uint8_t* buffer,
                                              bool report) {
    return ReadMemory(*this, kTypeD, address, count, buffer, report);
}

std::uint32_t sAPI_Device_TypeD_Control::Write(std::uint32_t address, std::uint32_t count, const std::uint8_t* data,
                                               bool report) {
    return WriteMemory(*this, kTypeD, address, count, data, report);
}

std::int32_t sAPI_Device_TypeD_Control::Command(std::int32_t sendLength, const std::uint8_t* sendData,
                                                std::int32_t replyLength, std::uint8_t* replyData) {
    return SendCommand(*this, sendLength, sendData, replyLength, replyData);
}

void sAPI_Device_TypeD_Control::Connect(std::int32_t attempts) { ConnectDevice(*this, kTypeD, attempts); }
void sAPI_Device_TypeD_Control::Identify() { IdentifyDevice(*this, kTypeD); }
// Sends nothing and leaves IdentityRecord as the last Identify set it.
void sAPI_Device_TypeD_Control::Disconnect() {}
bool sAPI_Device_TypeD_Control::SupportsFeature(std::int32_t) { return false; }
bool sAPI_Device_TypeD_Control::IsBusy() { return false; }
void sAPI_Device_TypeD_Control::Flush() {}
void sAPI_Device_TypeD_Control::SetOption(std::int32_t, std::int32_t) {}

// ---- C2/V2-type ---------------------------------------------------------------

sAPI_Device_TypeC2V2_Control::sAPI_Device_TypeC2V2_Control(const char16_t* portName, std::uint8_t* cancelFlag,
                                                           platform::Platform& os)
    : sAPI_Device(kModel, kHighestAddress, cancelFlag), sAPI_CommModel3(portName, os) {}

sAPI_Device_TypeC2V2_Control::~sAPI_Device_TypeC2V2_Control() = default;

std::uint32_t sAPI_Device_TypeC2V2_Control::Read(std::uint32_t address, std::uint32_t count, std::uint8_t* buffer,
                                                 bool report) {
    return ReadMemory(*this, kTypeC2V2, address, count, buffer, report);
}

std::uint32_t sAPI_Device_TypeC2V2_Control::Write(std::uint32_t address, std::uint32_t count, const std::uint8_t* data,
                                                  bool report) {
    return WriteMemory(*this, kTypeC2V2, address, count, data, report);
}

// replyData, when not null, must have room for replyLength bytes; a replyLength of 0 copies
// nothing.
std::int32_t sAPI_Device_TypeC2V2_Control::Command(std::int32_t sendLength, const std::uint8_t* sendData,
                                                   std::int32_t replyLength, std::uint8_t* replyData) {
    return SendCommand(*this, sendLength, sendData, replyLength, replyData);
}

void sAPI_Device_TypeC2V2_Control::Connect(std::int32_t attempts) { ConnectDevice(*this, kTypeC2V2, attempts); }
// Unlike the D-type, a failed command here is rethrown without a wait of its own.
void sAPI_Device_TypeC2V2_Control::Identify() { IdentifyDevice(*this, kTypeC2V2); }
void sAPI_Device_TypeC2V2_Control::Disconnect() {}
bool sAPI_Device_TypeC2V2_Control::SupportsFeature(std::int32_t) { return false; }
bool sAPI_Device_TypeC2V2_Control::IsBusy() { return false; }
void sAPI_Device_TypeC2V2_Control::Flush() {}
void sAPI_Device_TypeC2V2_Control::SetOption(std::int32_t, std::int32_t) {}
