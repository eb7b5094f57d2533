#include "driver/Driver.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "errors/Errors.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kBanner = "Vantrel\n\n   Dive computer reset tool, version 1.0";
constexpr std::string_view kUsage = "Usage: Vantrel.exe <port>";
constexpr std::string_view kSearchingD = "Searching for D9/D6 Interface";
constexpr std::string_view kDNotFound = "     D Model Not Found";
constexpr std::string_view kSearchingC2V2 = "Searching for C2/V2 Interface";
constexpr std::string_view kNoDevice = "     No Device Found";
constexpr std::string_view kResetting = "Beginning Reset Proceedure";
constexpr std::string_view kSuccess = "Success";
constexpr std::string_view kError = "An Error has Occurred!";

constexpr std::uint8_t ResetCommand[3] = {0x0B, 0x00, 0x00};
constexpr std::int32_t DetectionAttempts = 4;
constexpr int ResetCommands = 3;

constexpr int PortNameSize = 256;  // 255 characters and the terminating zero

// Console output, flushed at every line break so that each step shows while
// the next one is still waiting on the port.
class Console {
public:
    explicit Console(platform::Platform& os) : os_(os) {}

    void Write(std::string_view text) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) {
                os_.ConsoleWrite(text);
                return;
            }
            os_.ConsoleWrite(text.substr(0, end + 1));
            os_.ConsoleFlush();
            text.remove_prefix(end + 1);
        }
    }

    void LineBreak() { Write("\n"); }

    // A message stands on a line of its own, set apart from the one before.
    void Message(std::string_view text) {
        LineBreak();
        Write(text);
        LineBreak();
    }

private:
    platform::Platform& os_;
};

constexpr const char16_t* kNameTooLong = u"Port Name Longer Than 255 Characters";

// Takes at most 255 characters, unchanged. A longer name is not cut (the
// shorter one may name another port): false, and the name is left empty.
bool CopyPortName(const char16_t* argument, char16_t (&portName)[PortNameSize]) {
    int i = 0;
    if (argument != nullptr) {
        for (; argument[i] != u'\0'; ++i) {
            if (i == PortNameSize - 1) {
                portName[0] = u'\0';
                return false;
            }
            portName[i] = argument[i];
        }
    }
    portName[i] = u'\0';
    return true;
}

std::string Utf8(const char16_t* text) {
    return text == nullptr ? std::string() : platform::Utf16ToUtf8KeepingLoneSurrogates(text);
}

// What an error that ended the run was, kept without allocating: the handler
// may be the one for a lack of memory, and the error object is gone after it.
struct Failure {
    static constexpr int TextSize = sAPI_UnknownError::MessageBufferSize;
    std::int32_t code = error_code::UnknownOrSystem;
    char16_t text[TextSize] = {};  // the error's own message
    platform::DWORD systemError = 0;

    void Take(const sAPI_BaseError& e) {
        code = e.ErrorCode;
        systemError = e.SystemError;
        const char16_t* message = e.what();
        int i = 0;
        for (; message != nullptr && message[i] != u'\0' && i < TextSize - 1; ++i) text[i] = message[i];
        text[i] = u'\0';
    }
};

// What failed: the kind of error its code names, and the error's own text
// where that says more.
std::string WhatFailed(const Failure& failure) {
    std::string own = Utf8(failure.text);  // not const: returned by move
    if (failure.code <= error_code::None || failure.code >= ErrorMessageCount) return own;
    const std::string kind = Utf8(ErrorMessageTable[failure.code]);
    return own.empty() || own == kind ? kind : kind + " (" + own + ")";
}

// The line on the standard error stream that goes with "An Error has
// Occurred!": the port as typed, what failed and, where a system call failed,
// the system's reason. A line that cannot be put together is left out.
void ReportError(platform::Platform& os, const char16_t* typedName, const Failure& failure) noexcept {
    try {
        // The name's own bytes where the command line carried them, so that it
        // reads as the user typed it.
        const auto bytes = typedName != nullptr ? platform::Utf16ToBytes(typedName) : std::nullopt;
        std::string line = "vantrel: " + (bytes ? *bytes : Utf8(typedName)) + ": " + WhatFailed(failure);
        if (failure.systemError != 0) line += ": " + os.DescribeError(failure.systemError, typedName);
        os.ErrorLine(line);
    } catch (...) {
    }
}

// D-type first, then C2/V2-type, then three resets. Only sAPI_Device_Not_Present
// moves the search on; every other failure ends the run as an error.
int ResetSequence(const char16_t* PortName, const char16_t* typedName, bool nameFits, platform::Platform& os,
                  Console& console) {
    // Never changed here, so detection is never cancelled; it outlives every device.
    std::uint8_t CancelFlag = 0;
    std::unique_ptr<sAPI_Device> ActiveDevice;
    Failure failure;
    try {
        console.Message(kSearchingD);
        if (!nameFits) throw sAPI_CommError(kNameTooLong, error_code::CantOpenPort);
        bool found = false;
        try {
            ActiveDevice = std::make_unique<sAPI_Device_TypeD_Control>(PortName, &CancelFlag, os);
            ActiveDevice->Connect(DetectionAttempts);
            found = true;
        } catch (sAPI_Device_Not_Present&) {
            console.Message(kDNotFound);
            ActiveDevice.reset();  // closes the port before the other type opens it
        }

        if (!found) {
            console.Message(kSearchingC2V2);
            try {
                ActiveDevice = std::make_unique<sAPI_Device_TypeC2V2_Control>(PortName, &CancelFlag, os);
                ActiveDevice->Connect(DetectionAttempts);
            } catch (sAPI_Device_Not_Present&) {
                console.Message(kNoDevice);
                console.LineBreak();
                os.Pause();  // the port stays open until a key is pressed
                ActiveDevice.reset();
                return 1;
            }
        }

        console.Message(kResetting);
        {
            // A dive computer never gets one reset of three: an interruption
            // meanwhile takes effect after the last.
            const platform::InterruptionsHeld held(os);
            for (int i = 0; i < ResetCommands; ++i) ActiveDevice->Command(sizeof ResetCommand, ResetCommand, 0, nullptr);
        }
        ActiveDevice.reset();  // the port is put back and closed before the user is told
        console.Write(kSuccess);
        console.LineBreak();
        os.Pause();
        return 0;
    } catch (const sAPI_BaseError& e) {
        failure.Take(e);
    } catch (const std::bad_alloc&) {
        failure.code = error_code::NoMemory;
    } catch (...) {
        failure.code = error_code::UnknownOrSystem;
    }
    // Whatever it was (our errors, memory, anything else), the console shows
    // one text; the reason goes to the standard error stream.
    console.Message(kError);
    ReportError(os, typedName, failure);
    os.Pause();
    ActiveDevice.reset();
    return 1;
}

}  // namespace

int RunVantrel(int argc, const char16_t* const* argv, platform::Platform& os) {
    // Ctrl+C and the like end the run at once, with the port put back as it was found.
    os.HandleInterruptions(platform::Interruption::EndRestoringPorts);
    Console console(os);
    console.Message(kBanner);
    if (argc < 2) {
        console.Message(kUsage);
        console.LineBreak();
        os.Pause();
        return 1;
    }
    char16_t PortName[PortNameSize];
    const bool fits = CopyPortName(argv[1], PortName);
    return ResetSequence(PortName, argv[1], fits, os, console);
}

int RunResetSequence(const char16_t* portName, platform::Platform& os) {
    Console console(os);
    char16_t PortName[PortNameSize];
    const bool fits = CopyPortName(portName, PortName);
    return ResetSequence(PortName, portName, fits, os, console);
}
