#include "platform/Win32PortErrors.h"

#include "platform/Text.h"

namespace platform {

namespace {

// Codes that a USB adapter's driver gives once the adapter is pulled out
// (which one depends on the driver).
bool DeviceWentAway(DWORD code) noexcept {
    switch (code) {
        case ERROR_GEN_FAILURE:
        case ERROR_BAD_COMMAND:
        case ERROR_IO_DEVICE:
        case ERROR_NOT_READY:
        case ERROR_NO_SUCH_DEVICE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_FILE_NOT_FOUND: return true;
        default: return false;
    }
}

}  // namespace

PortProblem ProblemOfWin32Error(PortStep step, DWORD code) noexcept {
    if (step == PortStep::Open) {
        switch (code) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_BAD_NETPATH:
            case ERROR_INVALID_NAME:
            case ERROR_BAD_PATHNAME:
            case ERROR_NO_SUCH_DEVICE:
            case ERROR_DEVICE_NOT_CONNECTED:
            case ERROR_DEVICE_REMOVED: return PortProblem::NoSuchPort;
            case ERROR_ACCESS_DENIED:  // what another program's hold on a port looks like
            case ERROR_SHARING_VIOLATION: return PortProblem::Busy;
            default: return PortProblem::Other;
        }
    }
    if (DeviceWentAway(code)) return PortProblem::Gone;
    switch (step) {
        case PortStep::Settings:
            // What the serial calls give on a handle that is no serial port.
            if (code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_HANDLE || code == ERROR_NOT_SUPPORTED) {
                return PortProblem::NotASerialPort;
            }
            return PortProblem::Other;
        case PortStep::ModemLines:
            if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) return PortProblem::NoModemLines;
            return PortProblem::Other;
        case PortStep::Transfer:
            // A read or write that a line error ended, on a port that aborts on errors.
            if (code == ERROR_OPERATION_ABORTED) return PortProblem::Aborted;
            return PortProblem::Other;
        case PortStep::Open: break;
    }
    return PortProblem::Other;
}

std::string SystemMessageText(std::u16string_view message) {
    std::u16string text;
    bool space = false;
    for (const char16_t c : message) {
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            space = !text.empty();
            continue;
        }
        if (space) text.push_back(u' ');
        space = false;
        text.push_back(c);
    }
    if (!text.empty() && text.back() == u'.') text.pop_back();
    // A lone surrogate becomes U+FFFD, so that the text stays UTF-8; pairs stay.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            text[i] = 0xFFFD;
        }
    }
    return Utf16ToUtf8(text).value_or(std::string());
}

}  // namespace platform
