/*
 * Turns an exception from the link or device into a Failure with a kind for programs and a
 * sentence for people. PortFailure first asks whether a system call failed: StepOf finds the step
 * from the error code and text, the platform explains the system's code, and ExplainedPortFailure
 * words the answer. Without a system error, the link's own code and text choose the words. On both
 * paths, line errors counted by the port can replace a vaguer reason.
 */
#include "tool/PortFailure.h"

#include <optional>
#include <string_view>

#include "platform/SerialPorts.h"
#include "platform/Text.h"

namespace tool {

namespace {

using platform::PortProblem;
using platform::PortStep;

// The link's own texts for the steps of opening, which tell the steps apart
// where the error codes do not.
constexpr std::u16string_view kPortNotFound = u"Comm Port Not Found";
// This text and the next two tell apart failures that share kReadError or kWriteError. They are
// compared whole, so they must stay equal to what the link throws; otherwise the message falls
// back to "the port failed".
constexpr std::u16string_view kPartialRead = u"Listen: Partial Data Read";
constexpr std::u16string_view kLineNotQuiet = u"Discard: Line Does Not Go Quiet";
constexpr std::u16string_view kShortSend = u"Talk: Data Send";

// The view points into the exception's own text, so it must not outlive `error`. A null text
// becomes an empty view.
std::u16string_view TextOf(const w_std::exception& error) {
    const char16_t* what = error.what();
    return what != nullptr ? std::u16string_view(what) : std::u16string_view();
}

// substr stops at the end of the text, so a text shorter than the prefix is simply unequal.
bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The step of the port's use whose system call failed, when one did.
std::optional<PortStep> StepOf(const sAPI_BaseError& error) {
    // The code alone does not settle the step for kCantOpenPort and kUnknownOrSystem, so the text
    // is consulted there. Under kCantOpenPort every text but kPortNotFound counts as Settings.
    const std::u16string_view text = TextOf(error);
    switch (error.ErrorCode) {
        case error_code::kCantOpenPort: return text == kPortNotFound ? PortStep::Open : PortStep::Settings;
        case error_code::kCritical: return PortStep::Settings;  // "Error Setting Comm Port"
        case error_code::kUnknownOrSystem:
            if (StartsWith(text, u"SetDTR") || StartsWith(text, u"SetRTS")) return PortStep::ModemLines;
            return PortStep::Transfer;  // ClearCommError
        case error_code::kWriteError:
        case error_code::kReadError:
        case error_code::kDeviceTimedOut:
        case error_code::kInterfaceNotDetected:  // the D-type echo could not be read
            return PortStep::Transfer;
        // With no step, PortFailure words the error from its code, even if it carries a system
        // error.
        default: return std::nullopt;
    }
}

// "reading 120 bytes at 0x0438" becomes "reading 120 bytes at 0x0438 failed: "; an empty `doing`
// adds nothing.
std::string Doing(const std::string& doing) { return doing.empty() ? std::string() : doing + " failed: "; }

// The kind and the words of a problem the platform found.
struct Told {
    ErrorKind kind;
    std::string words;
};

// A problem the platform recognised wins over the step. Only Other goes on to the second switch,
// where the step gives the words, and Other during a transfer ends as "the port failed".
Told TellProblem(PortProblem problem, PortStep step) {
    switch (problem) {
        case PortProblem::NoSuchPort: return {ErrorKind::NoSuchPort, "no such port"};
        case PortProblem::PermissionDenied: return {ErrorKind::PermissionDenied, "permission denied"};
        case PortProblem::Busy: return {ErrorKind::PortBusy, "the port is busy"};
        case PortProblem::NotASerialPort: return {ErrorKind::NotASerialPort, "not a serial port"};
        case PortProblem::NoModemLines: return {ErrorKind::NoModemLines, "the port has no modem lines"};
        case PortProblem::Gone: return {ErrorKind::PortGone, "the port went away"};
        case PortProblem::Aborted: return {ErrorKind::LineErrors, "the line reported errors"};
        case PortProblem::Other: break;
    }
    switch (step) {
        case PortStep::Open: return {ErrorKind::CannotOpen, "cannot open the port"};
        case PortStep::Settings: return {ErrorKind::CannotOpen, "cannot set the port up"};
        case PortStep::ModemLines: return {ErrorKind::CannotOpen, "cannot set the modem lines"};
        case PortStep::Transfer: break;
    }
    return {ErrorKind::Failed, "the port failed"};
}

// What would help, where the platform found nothing to say.
std::string AdviceFor(PortProblem problem) {
    switch (problem) {
        case PortProblem::NoSuchPort: return "vantrel-tool ports lists the serial ports of this computer";
        case PortProblem::Busy: return "another program holds it";
        case PortProblem::Gone: return "was it unplugged?";
        default: return "";
    }
}

// A pseudo-terminal has modem lines only where the simulator lends them.
constexpr const char* kSimulatorAdvice =
    "its modem lines come from the simulator's library, which vantrel-sim preloads into the program it runs "
    "(vantrel-sim -- vantrel-tool identify {port})";

}  // namespace

// Names the known bits in the order of kBits, not by their value. Frame, overrun and break
// together give "framing, overrun and break errors"; unknown bits are passed over.
std::string LineErrorsText(platform::DWORD errors) {
    struct Bit {
        platform::DWORD bit;
        const char* name;
    };
    constexpr Bit kBits[] = {{platform::CE_FRAME, "framing"},
                             {platform::CE_RXPARITY, "parity"},
                             {platform::CE_OVERRUN, "overrun"},
                             {platform::CE_RXOVER, "input overflow"},
                             {platform::CE_BREAK, "break"}};
    std::string names;
    int count = 0;
    int total = 0;
    // Counted beforehand, so that the second loop knows which name is the last and takes " and "
    // instead of a comma.
    for (const Bit& b : kBits) total += (errors & b.bit) != 0 ? 1 : 0;
    for (const Bit& b : kBits) {
        if ((errors & b.bit) == 0) continue;
        ++count;
        if (count > 1) names += count == total ? " and " : ", ";
        names += b.name;
    }
    return names.empty() ? "errors" : names + " errors";
}

// Joins the parts in a fixed order: what was being done, what went wrong, the system's reason in
// brackets, then the advice after a semicolon. Parts with nothing to say leave no punctuation
// behind. Reading that ends with Gone and no further detail gives "... failed: the port went away;
// was it unplugged?".
Failure ExplainedPortFailure(const std::string& port, const std::string& doing, PortStep step,
                             const platform::PortErrorReason& reason, platform::DWORD lineErrors) {
    Told told = TellProblem(reason.problem, step);
    // Errors the port counted say more than a call that failed after them.
    const bool lineTrouble = reason.problem == PortProblem::Aborted ||
                             (lineErrors != 0 && step == PortStep::Transfer && reason.problem == PortProblem::Other);
    // A known problem such as Gone keeps its own words even when bits are set. Aborted with no
    // bits still reads "the line reported errors".
    if (lineTrouble) told = {ErrorKind::LineErrors, "the line reported " + LineErrorsText(lineErrors)};
    std::string message = Doing(doing) + told.words;
    if (!reason.system.empty()) message += " (" + reason.system + ")";
    // The platform's own detail takes the place of the general advice; the two are never joined.
    std::string detail = reason.detail.empty() ? AdviceFor(reason.problem) : reason.detail;
    if (reason.problem == PortProblem::NoModemLines && reason.pseudoTerminal) {
        detail += detail.empty() ? kSimulatorAdvice : std::string(": ") + kSimulatorAdvice;
    }
    if (!detail.empty()) message += "; " + detail;
    return Failure(told.kind, port, message);
}

// Checks run from the general to the particular: a foreign exception, then lack of memory, then a
// failed system call, then the link's own verdict. The order matters, since kDeviceTimedOut with a
// system error is a failed transfer, but without one it is a computer that did not answer.
Failure PortFailure(platform::Platform& os, const std::string& port, const std::string& doing,
                    const w_std::exception& error, platform::DWORD lineErrors) {
    // The comparisons below use this untrimmed text; trailing blanks are removed only from the
    // UTF-8 copy shown to the user.
    const std::u16string_view text16 = TextOf(error);
    std::string text = platform::Utf16ToUtf8KeepingLoneSurrogates(text16);
    while (!text.empty() && text.back() == ' ') text.pop_back();  // "Listen: Bad Checksum "
    // Only sAPI_BaseError carries an error code and a system error; any other exception is told by
    // its text alone.
    const auto* base = dynamic_cast<const sAPI_BaseError*>(&error);
    if (base == nullptr) return Failure(ErrorKind::Failed, port, Doing(doing) + text);
    if (base->ErrorCode == error_code::kNoMemory) return Failure(ErrorKind::OutOfMemory, port, Doing(doing) + text);

    if (const std::optional<PortStep> step = StepOf(*base); step && base->systemError != 0) {
        // The name as the session opened it.
        const std::u16string name = platform::PortNameToOpen(platform::PortNameFromUtf8(port));
        return ExplainedPortFailure(port, doing, *step, os.ExplainPortError(*step, base->systemError, name.c_str()),
                                    lineErrors);
    }

    // No system call failed: the link judged the exchange itself.
    Told told{ErrorKind::Failed, "the port failed"};
    switch (base->ErrorCode) {
        case error_code::kDeviceTimedOut:
            told = {ErrorKind::NoAnswer, "the dive computer did not answer in time"};
            break;
        case error_code::kChecksumError: told = {ErrorKind::DamagedReply, "the replies were damaged"}; break;
        case error_code::kInterfaceNotDetected: told = {ErrorKind::NoDiveComputer, "no dive computer answered"}; break;
        case error_code::kCantOpenPort: told = {ErrorKind::CannotOpen, "cannot open the port"}; break;
        // A read error with neither text keeps the "the port failed" set above.
        case error_code::kReadError:
            if (text16 == kPartialRead) told = {ErrorKind::NoAnswer, "the dive computer did not answer in time"};
            if (text16 == kLineNotQuiet) told = {ErrorKind::DamagedReply, "the line does not go quiet"};
            break;
        case error_code::kWriteError:
            if (text16 == kShortSend) told = {ErrorKind::Failed, "the port took only part of a request"};
            break;
        default: break;
    }
    // Framing or parity errors explain a missing or damaged reply better than the reply itself
    // does. Other kinds, NoDiveComputer among them, keep their words whatever bits are set.
    if (lineErrors != 0 && (told.kind == ErrorKind::NoAnswer || told.kind == ErrorKind::DamagedReply)) {
        told = {ErrorKind::LineErrors, "the line reported " + LineErrorsText(lineErrors)};
    }
    // The link's text follows in brackets, and the brackets go too when it is empty.
    return Failure(told.kind, port, Doing(doing) + told.words + (text.empty() ? "" : " (" + text + ")"));
}

}  // namespace tool
