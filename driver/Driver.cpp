#include "driver/Driver.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include "device/Device.h"
#include "driver/Search.h"
#include "errors/Errors.h"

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
constexpr int kResetCommands = 3;

constexpr int kPortNameSize = 256;  // 255 characters and the terminating zero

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
bool CopyPortName(const char16_t* argument, char16_t (&portName)[kPortNameSize]) {
    int i = 0;
    if (argument != nullptr) {
        for (; argument[i] != u'\0'; ++i) {
            if (i == kPortNameSize - 1) {
                portName[0] = u'\0';
                return false;
            }
            portName[i] = argument[i];
        }
    }
    portName[i] = u'\0';
    return true;
}

// The reset tool's part of the search: a line for each step, and the pause of
// a search that found nothing, made while that port is still open.
class ResetSearchSteps final : public search::SearchSteps {
public:
    ResetSearchSteps(Console& console, platform::Platform& os, bool nameFits)
        : console_(console), os_(os), nameFits_(nameFits) {}

    // The type searched last: the one whose dive computer answered, once found.
    search::InterfaceKind Searched() const { return searched_; }

    void Searching(search::InterfaceKind type) override {
        searched_ = type;
        if (type == search::InterfaceKind::C2V2) {
            console_.Message(kSearchingC2V2);
            return;
        }
        console_.Message(kSearchingD);
        if (!nameFits_) throw sAPI_CommError(kNameTooLong, error_code::kCantOpenPort);
    }

    void NoneFound(search::InterfaceKind type) override {
        if (type == search::InterfaceKind::D) {
            console_.Message(kDNotFound);
            return;
        }
        console_.Message(kNoDevice);
        console_.LineBreak();
        os_.Pause();  // the port stays open until a key is pressed
    }

private:
    Console& console_;
    platform::Platform& os_;
    bool nameFits_;
    search::InterfaceKind searched_ = search::InterfaceKind::D;
};

// D-type first, then C2/V2-type, then three resets. Only sAPI_Device_Not_Present
// moves the search on; every other failure ends the run as an error.
ResetOutcome ResetSequence(const char16_t* portName, bool nameFits, platform::Platform& os, Console& console,
                           const ResetCheck& check) {
    // Never changed here, so detection is never cancelled; it outlives every device.
    std::uint8_t CancelFlag = 0;
    std::unique_ptr<sAPI_Device> ActiveDevice;
    try {
        ResetSearchSteps steps(console, os, nameFits);
        if (!search::FindDiveComputer(portName, &CancelFlag, os, search::kBothTypes, ActiveDevice, steps))
            return ResetOutcome::NoDiveComputer;
        if (check && !check(steps.Searched(), *ActiveDevice)) {
            ActiveDevice.reset();
            return ResetOutcome::Refused;
        }

        console.Message(kResetting);
        {
            // A dive computer never gets one reset of three: an interruption
            // meanwhile takes effect after the last.
            const platform::InterruptionsHeld held(os);
            for (int i = 0; i < kResetCommands; ++i)
                ActiveDevice->Command(sizeof ResetCommand, ResetCommand, 0, nullptr);
        }
        ActiveDevice.reset();  // the port is put back and closed before the user is told
        console.Write(kSuccess);
        console.LineBreak();
        os.Pause();
        return ResetOutcome::Reset;
    } catch (...) {
        // Whatever it was (our errors, memory, anything else), the console
        // shows this one text and nothing else: no error text, code or port
        // name, on either stream. vantrel-tool identify PORT tells the reason.
    }
    console.Message(kError);
    os.Pause();
    ActiveDevice.reset();
    return ResetOutcome::Failed;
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
    char16_t PortName[kPortNameSize];
    const bool fits = CopyPortName(argv[1], PortName);
    return ResetSequence(PortName, fits, os, console, nullptr) == ResetOutcome::Reset ? 0 : 1;
}

ResetOutcome RunResetSequence(const char16_t* portName, platform::Platform& os, const ResetCheck& check) {
    Console console(os);
    char16_t PortName[kPortNameSize];
    const bool fits = CopyPortName(portName, PortName);
    return ResetSequence(PortName, fits, os, console, check);
}
