/*
 * Supplies the texts that error codes index, and the one exception that builds its own text. That
 * exception formats the operation name and the last system error into a buffer inside the object,
 * so message_ points into the object itself and both copy operations must aim it again.
 */
#include "errors/Errors.h"

#include <algorithm>
#include <cstdio>

// The position is the code: kCantOpenPort, 12, picks "Can't Open Comm Port". kCancelled, 9999,
// lies far outside and must not index it.
const char16_t* const ErrorMessageTable[kErrorMessageCount] = {
    u"",
    u"Unknown or System Error",
    u"Critical Error",
    u"Runtime Error",
    u"Can't Get Memory",
    u"Buffer Overrun",
    u"Bad Write Parameter",
    u"Bad Read Parameter",
    u"Checksum Error",
    u"Data did not match expected values",
    u"Can't Set Model",
    u"Expected Metric, Imperial or Scientific",
    u"Can't Open Comm Port",
    u"Bad Command Echo",
    u"Error on Write",
    u"Error on Read",
    u"Invalid Sample Rate",
    u"The Interface Was Not Detected",
    u"Device Timed Out",
    u"Stack Underflow",
    u"Stack Overflow",
    u"Comm Port Not Open",
    u"No Comm Port Specified",
    u"Address Out of Range",
};

sAPI_UnknownError::sAPI_UnknownError(const char16_t* operationName, platform::Platform& os) noexcept
    : sAPI_BaseError(MessageBuffer, error_code::kUnknownOrSystem), MessageBuffer{}, PrefixLength(0) {
    // The name is copied first, then the last error is read: nothing in between
    // makes a system call, so the code is still the failed call's.
    constexpr int kRoomForNumber = 16;  // " : " and a signed 32-bit number, with the zero
    int length = 0;
    if (operationName != nullptr) {
        // Cuts the name at 84 characters, so the longest suffix, " : -2147483648" with 14, still
        // ends at 98 of 100 with its zero.
        while (operationName[length] != u'\0' && length < kMessageBufferSize - kRoomForNumber) {
            MessageBuffer[length] = operationName[length];
            ++length;
        }
    }
    MessageBuffer[length] = u'\0';
    PrefixLength = length;

    systemError = os.GetLastError();
    // Printed as signed: 0x80004005 shows as -2147467259, while systemError keeps the unsigned
    // value.
    const auto code = static_cast<std::int32_t>(systemError);
    char digits[kRoomForNumber];
    const int written = std::snprintf(digits, sizeof digits, " : %d", static_cast<int>(code));
    for (int i = 0; i < written && PrefixLength + i < kMessageBufferSize - 1; ++i) {
        MessageBuffer[PrefixLength + i] = static_cast<char16_t>(digits[i]);
        MessageBuffer[PrefixLength + i + 1] = u'\0';
    }
    message_ = MessageBuffer;
}

sAPI_UnknownError::sAPI_UnknownError(const sAPI_UnknownError& other) noexcept
    : sAPI_BaseError(other), PrefixLength(other.PrefixLength) {
    std::copy(std::begin(other.MessageBuffer), std::end(other.MessageBuffer), MessageBuffer);
    message_ = MessageBuffer;  // the copy speaks from its own buffer
}

sAPI_UnknownError& sAPI_UnknownError::operator=(const sAPI_UnknownError& other) noexcept {
    if (this != &other) {
        // The base assignment also copies other's message_, which would dangle once other is
        // destroyed, so it is replaced below.
        sAPI_BaseError::operator=(other);
        std::copy(std::begin(other.MessageBuffer), std::end(other.MessageBuffer), MessageBuffer);
        PrefixLength = other.PrefixLength;
        message_ = MessageBuffer;
    }
    return *this;
}
