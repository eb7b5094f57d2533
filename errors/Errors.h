// The exception family that every layer throws. The roots live in w_std and are
// deliberately not derived from the standard library's exceptions: a handler for
// one family never catches the other (std::bad_alloc stays outside ours).
#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace w_std {

class exception {
public:
    explicit exception(const char16_t* message) noexcept : Message(message) {}
    exception(const exception&) noexcept = default;
    exception& operator=(const exception&) noexcept = default;
    virtual ~exception() = default;
    virtual const char16_t* what() const noexcept { return Message; }

protected:
    const char16_t* Message;  // never owned
};

class runtime_error : public exception {
public:
    explicit runtime_error(const char16_t* message) noexcept : exception(message) {}
};

}  // namespace w_std

// Error codes: indices into ErrorMessageTable, and the cancel code outside it.
namespace error_code {
constexpr std::int32_t None = 0;
constexpr std::int32_t UnknownOrSystem = 1;
constexpr std::int32_t Critical = 2;
constexpr std::int32_t Runtime = 3;
constexpr std::int32_t NoMemory = 4;
constexpr std::int32_t BufferOverrun = 5;
constexpr std::int32_t BadWriteParameter = 6;
constexpr std::int32_t BadReadParameter = 7;
constexpr std::int32_t ChecksumError = 8;
constexpr std::int32_t DataMismatch = 9;
constexpr std::int32_t CantSetModel = 10;
constexpr std::int32_t ExpectedUnits = 11;
constexpr std::int32_t CantOpenPort = 12;
constexpr std::int32_t BadCommandEcho = 13;
constexpr std::int32_t WriteError = 14;
constexpr std::int32_t ReadError = 15;
constexpr std::int32_t InvalidSampleRate = 16;
constexpr std::int32_t InterfaceNotDetected = 17;
constexpr std::int32_t DeviceTimedOut = 18;
constexpr std::int32_t StackUnderflow = 19;
constexpr std::int32_t StackOverflow = 20;
constexpr std::int32_t PortNotOpen = 21;
constexpr std::int32_t NoPortSpecified = 22;
constexpr std::int32_t AddressOutOfRange = 23;
constexpr std::int32_t Cancelled = 9999;
}  // namespace error_code

constexpr int ErrorMessageCount = 24;
extern const char16_t* const ErrorMessageTable[ErrorMessageCount];

class sAPI_BaseError : public w_std::runtime_error {
public:
    // systemError: the last error code of the system call whose failure this
    // is (GetLastError, errno on POSIX), or 0 when no system call failed.
    sAPI_BaseError(const char16_t* message, std::int32_t code, std::uint32_t systemError = 0) noexcept
        : w_std::runtime_error(message), ErrorCode(code), SystemError(systemError) {}

    std::int32_t ErrorCode;
    std::uint32_t SystemError;
};

class sAPI_CommError : public sAPI_BaseError {
public:
    using sAPI_BaseError::sAPI_BaseError;
};

class sAPI_CriticalError : public sAPI_BaseError {
public:
    using sAPI_BaseError::sAPI_BaseError;
};

class sAPI_User_Cancel : public sAPI_BaseError {
public:
    using sAPI_BaseError::sAPI_BaseError;
};

class sAPI_Device_Not_Present : public sAPI_BaseError {
public:
    using sAPI_BaseError::sAPI_BaseError;
};

// A system call failed: the message is the operation's name followed by
// " : <last error code>", held in the object itself.
class sAPI_UnknownError : public sAPI_BaseError {
public:
    static constexpr int MessageBufferSize = 100;

    // Reads the last error code from `os` before anything else can change it.
    explicit sAPI_UnknownError(const char16_t* operationName,
                               platform::Platform& os = platform::Native()) noexcept;
    sAPI_UnknownError(const sAPI_UnknownError& other) noexcept;
    sAPI_UnknownError& operator=(const sAPI_UnknownError& other) noexcept;

    char16_t MessageBuffer[MessageBufferSize];
    std::int32_t PrefixLength;
};
