// The exception family that every layer throws. The roots live in w_std and are
// deliberately not derived from the standard library's exceptions: a handler for
// one family never catches the other (std::bad_alloc stays outside ours).
#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace w_std {

class exception {
public:
    explicit exception(const char16_t* message) noexcept : message_(message) {}
    exception(const exception&) noexcept = default;
    exception& operator=(const exception&) noexcept = default;
    virtual ~exception() = default;
    virtual const char16_t* what() const noexcept { return message_; }

protected:
    const char16_t* message_;  // never owned
};

class runtime_error : public exception {
public:
    explicit runtime_error(const char16_t* message) noexcept : exception(message) {}
};

}  // namespace w_std

// Error codes: indices into ErrorMessageTable, and the cancel code outside it.
namespace error_code {
constexpr std::int32_t kNone = 0;
constexpr std::int32_t kUnknownOrSystem = 1;
constexpr std::int32_t kCritical = 2;
constexpr std::int32_t kRuntime = 3;
constexpr std::int32_t kNoMemory = 4;
constexpr std::int32_t kBufferOverrun = 5;
constexpr std::int32_t kBadWriteParameter = 6;
constexpr std::int32_t kBadReadParameter = 7;
constexpr std::int32_t kChecksumError = 8;
constexpr std::int32_t kDataMismatch = 9;
constexpr std::int32_t kCantSetModel = 10;
constexpr std::int32_t kExpectedUnits = 11;
constexpr std::int32_t kCantOpenPort = 12;
constexpr std::int32_t kBadCommandEcho = 13;
constexpr std::int32_t kWriteError = 14;
constexpr std::int32_t kReadError = 15;
constexpr std::int32_t kInvalidSampleRate = 16;
constexpr std::int32_t kInterfaceNotDetected = 17;
constexpr std::int32_t kDeviceTimedOut = 18;
constexpr std::int32_t kStackUnderflow = 19;
constexpr std::int32_t kStackOverflow = 20;
constexpr std::int32_t kPortNotOpen = 21;
constexpr std::int32_t kNoPortSpecified = 22;
constexpr std::int32_t kAddressOutOfRange = 23;
constexpr std::int32_t kCancelled = 9999;
}  // namespace error_code

constexpr int kErrorMessageCount = 24;
extern const char16_t* const ErrorMessageTable[kErrorMessageCount];

class sAPI_BaseError : public w_std::runtime_error {
public:
    // systemError: the last error code of the system call whose failure this
    // is (GetLastError, errno on POSIX), or 0 when no system call failed.
    sAPI_BaseError(const char16_t* message, std::int32_t code, std::uint32_t systemError = 0) noexcept
        : w_std::runtime_error(message), ErrorCode(code), systemError(systemError) {}

    std::int32_t ErrorCode;
    std::uint32_t systemError;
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
    static constexpr int kMessageBufferSize = 100;

    // Reads the last error code from `os` before anything else can change it.
    explicit sAPI_UnknownError(const char16_t* operationName, platform::Platform& os = platform::Native()) noexcept;
    sAPI_UnknownError(const sAPI_UnknownError& other) noexcept;
    sAPI_UnknownError& operator=(const sAPI_UnknownError& other) noexcept;

    char16_t MessageBuffer[kMessageBufferSize];
    std::int32_t PrefixLength;
};
