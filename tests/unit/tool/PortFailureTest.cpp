// A reason for every failure: each way a port can fail to open or fail during a
// run, with the kind programs see and the words the user reads, the system's
// own reason after them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ToolTestSupport.h"
#include "tool/PortFailure.h"
#include "tool/Session.h"

namespace {

using namespace tool_test;
using platform::PortProblem;
using platform::PortStep;
using sim::Call;
using tool::ErrorKind;

// ---- opening, on the virtual world ------------------------------------------------

struct OpenCase {
    // Ends up as the last part of the test's name through the lambda that closes the suite below,
    // so it has to be unique there and made of letters, digits and underscores, as GoogleTest
    // demands.
    const char* name;
    // Runs once, after COM7 is in the world and before anything opens it. What it sets up has to
    // last for two runs, the session's and then the command's.
    std::function<void(sim::VirtualWorld&)> arrange;
    std::string port;
    ErrorKind kind;
    // The whole of what(), with the port's name in front. The command's line is this text between
    // "vantrel-tool: " and a line break.
    std::string message;
    // The count takes in calls that arrange makes itself, which is why HeldByAnotherProgram
    // expects 2: one by HoldCom7 and one by the session that is turned away.
    int opens;  // CreateFileW calls in all: explaining a failure opens nothing
};

class OpenFailure : public ::testing::TestWithParam<OpenCase> {};

// Meets the same failure twice in one world: first as the exception a program catches from
// Session, then as the line a user reads from the identify command. One message in the table
// serves both, so the two cannot drift apart.
TEST_P(OpenFailure, HasItsKindAndItsWords) {
    const OpenCase& c = GetParam();
    sim::VirtualWorld world;
    world.AddPort(kPort16);  // nothing on the cable
    c.arrange(world);
    FakeEnvironment env(world);
    try {
        tool::Session session(c.port, env);
        // ADD_FAILURE records the failure and goes on, so the checks on the count and on the
        // command still run. An exception of another type is not caught here and fails the test
        // through GoogleTest.
        ADD_FAILURE() << "the session opened";
    } catch (const tool::Failure& failure) {
        EXPECT_EQ(failure.Kind(), c.kind) << tool::ErrorKindName(failure.Kind());
        EXPECT_EQ(failure.Subject(), c.port);
        EXPECT_EQ(failure.what(), c.message);
    }
    // Has to stand before the command's run: that run uses the same world, and its own opens would
    // add to the count.
    EXPECT_EQ(world.Uses(Call::CreateFileW), c.opens);
    // The same line from the command (first of its lines: nothing answering has
    // a line on what to check after it).
    FakeEnvironment command(world);
    // Exit status 1 is a failure at work, as opposed to 2 for wrong usage. With --quiet no
    // progress lines reach stderr, so the first line there is the error and the lines can be
    // counted.
    EXPECT_EQ(command.Run({"identify", c.port, "--quiet"}), 1);
    // The + 1 keeps the line break in the comparison. If there were none, npos + 1 wraps to 0, the
    // left side is empty and the check fails as it should.
    EXPECT_EQ(command.err.substr(0, command.err.find('\n') + 1), "vantrel-tool: " + c.message + "\n");
    EXPECT_EQ(std::count(command.err.begin(), command.err.end(), '\n'), c.kind == ErrorKind::NoDiveComputer ? 2 : 1);
}

// Plays the other program: it opens COM7 with share mode 0 and drops the handle without closing
// it, so the port stays held for the session and for the command after it. ASSERT_NE leaves only
// this function; the test that called it would go on, with the failure recorded.
void HoldCom7(sim::VirtualWorld& world) {
    const std::u16string name = kPort16;
    ASSERT_NE(world.CreateFileW(name.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                platform::OPEN_EXISTING, 0, nullptr),
              platform::INVALID_HANDLE_VALUE);
}

// Makes an arrange step that fails the given call from its first use on, each time. A fault that
// struck just once would be used up by the session, and the command that follows in the same world
// would not meet it.
std::function<void(sim::VirtualWorld&)> Fails(Call call, platform::DWORD error) {
    // Captures by value, because the lambda is kept in the table long after this function has
    // returned.
    return [call, error](sim::VirtualWorld& world) { world.FailCall(call, 1, error, sim::Faults::kEvery); };
}

// The number alone does not settle the kind; the step counts too. System error 1 means no modem
// lines when EscapeCommFunction gives it, but not a serial port when COM8 is a file. In turn,
// EscapeCommFunction failing with 1617 means the port is gone. Errors 2, 3 and 123 from
// CreateFileW all become NoSuchPort, 5 and 32 become PortBusy, and one with no words of its own,
// such as 31, falls back to CannotOpen.
INSTANTIATE_TEST_SUITE_P(
    Windows, OpenFailure,
    ::testing::Values(
        OpenCase{"NoSuchName", [](sim::VirtualWorld&) {}, "COM9", ErrorKind::NoSuchPort,
                 "COM9: no such port (system error 2); vantrel-tool ports lists the serial ports of this computer", 1},
        OpenCase{"NoSuchPath", Fails(Call::CreateFileW, platform::ERROR_PATH_NOT_FOUND), kPort, ErrorKind::NoSuchPort,
                 "COM7: no such port (system error 3); vantrel-tool ports lists the serial ports of this computer", 1},
        OpenCase{"InvalidName", Fails(Call::CreateFileW, platform::ERROR_INVALID_NAME), kPort, ErrorKind::NoSuchPort,
                 "COM7: no such port (system error 123); vantrel-tool ports lists the serial ports of this computer",
                 1},
        // Windows says "access denied" for a port that another program has open.
        OpenCase{"HeldByAnotherProgram", HoldCom7, kPort, ErrorKind::PortBusy,
                 "COM7: the port is busy (system error 5); another program holds it", 2},
        OpenCase{"SharingViolation", Fails(Call::CreateFileW, platform::ERROR_SHARING_VIOLATION), kPort,
                 ErrorKind::PortBusy, "COM7: the port is busy (system error 32); another program holds it", 1},
        OpenCase{"AFile", [](sim::VirtualWorld& w) { w.AddFile(u"COM8"); }, "COM8", ErrorKind::NotASerialPort,
                 "COM8: not a serial port (system error 1); it is a file", 1},
        OpenCase{"SettingsRefused", Fails(Call::SetCommState, platform::ERROR_INVALID_PARAMETER), kPort,
                 ErrorKind::CannotOpen, "COM7: cannot set the port up (system error 87)", 1},
        OpenCase{"NoModemLines", Fails(Call::EscapeCommFunction, platform::ERROR_INVALID_FUNCTION), kPort,
                 ErrorKind::NoModemLines, "COM7: the port has no modem lines (system error 1)", 1},
        OpenCase{"GoneWhileOpening", Fails(Call::EscapeCommFunction, platform::ERROR_DEVICE_REMOVED), kPort,
                 ErrorKind::PortGone, "COM7: the port went away (system error 1617); was it unplugged?", 1},
        OpenCase{"AnyOtherError", Fails(Call::CreateFileW, platform::ERROR_GEN_FAILURE), kPort, ErrorKind::CannotOpen,
                 "COM7: cannot open the port (system error 31)", 1},
        OpenCase{"NothingAnswers", [](sim::VirtualWorld&) {}, kPort, ErrorKind::NoDiveComputer,
                 "COM7: no dive computer answered (D-type and C2/V2-type interfaces tried)", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- during a run, on the virtual world -------------------------------------------

struct RunCase {
    const char* name;
    // Given to the bench when it is built; {} leaves the simulated interface without faults, for
    // cases where arrange brings the trouble.
    sim::Faults faults;
    // Runs before the session exists, so whatever it wants to happen in mid-read has to be
    // scheduled ahead, at a time on the world's clock.
    std::function<void(ToolBench&)> arrange;
    ErrorKind kind;
    // Holds the address the read had reached. The addresses are multiples of the 120-byte block:
    // 0x0438 is 9 × 120, 0x29B8 is 89 × 120 and 0x3F48 is 135 × 120. A change in the block size or
    // in the pace of the link moves them.
    std::string message;
};

class RunFailure : public ::testing::TestWithParam<RunCase> {};

// Opens a session on a simulated D9 and reads its whole memory while the trouble strikes. A
// failure to open would land in the same catch, but its message names no address, so the
// comparison tells the two apart.
TEST_P(RunFailure, NamesTheAddressAndWhatWentWrong) {
    const RunCase& c = GetParam();
    ToolBench bench(sim::Computer::D9, c.faults);
    c.arrange(bench);
    try {
        tool::Session session(kPort, bench.env);
        session.ReadMemory();
        ADD_FAILURE() << "the read succeeded";
    } catch (const tool::Failure& failure) {
        EXPECT_EQ(failure.Kind(), c.kind) << tool::ErrorKindName(failure.Kind());
        EXPECT_EQ(failure.what(), c.message);
    }
}

// Counts requests instead of time, so the address in the message does not depend on how fast the
// link runs. It does depend on how many requests come before the memory read.
sim::Faults UnplugAfter(int requests) {
    sim::Faults faults;
    faults.unplugAfterRequests = requests;
    return faults;
}

// Framing errors and breaks every 5 ms for 20 s, from 60 s on: every attempt
// at the read under way then meets some.
void NoisyLine(ToolBench& bench) {
    // Makes 4000 entries, from 60,000 ms to 79,995 ms, all laid down before the session starts.
    // The stretch has to outlast all four attempts at one block, or a retry would succeed and
    // nothing would be thrown.
    for (int ms = 60'000; ms < 80'000; ms += 5) {
        bench.world.LineError(kPort16, platform::CE_FRAME | platform::CE_BREAK, std::chrono::milliseconds(ms));
    }
}

// The message shows which failures are tried again: no answer and line errors say "failed 4
// times", while a port that went away is reported without a count. Unplugged and LineErrors are
// set by the clock, at 90 s and from 60 s on, so their addresses follow from the link's timing.
INSTANTIATE_TEST_SUITE_P(
    Windows, RunFailure,
    ::testing::Values(
        RunCase{"Unplugged",
                {},
                [](ToolBench& b) { b.world.Unplug(kPort16, 90s); },
                ErrorKind::PortGone,
                "COM7: reading 120 bytes at 0x3F48 failed: the port went away (system error 31); was it unplugged?"},
        // The interface pulled out: the port stays, nothing answers.
        RunCase{"NoAnswer", UnplugAfter(12), [](ToolBench&) {}, ErrorKind::NoAnswer,
                "COM7: reading 120 bytes at 0x0438 failed 4 times: the dive computer did not answer in time "
                "(Listen: Partial Data Read)"},
        RunCase{"LineErrors",
                {},
                NoisyLine,
                ErrorKind::LineErrors,
                "COM7: reading 120 bytes at 0x29B8 failed 4 times: the line reported framing and break errors "
                "(system error 995)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the words for each error the link throws ------------------------------------------

struct LinkCase {
    const char* name;
    // Throws the error instead of holding it, since the cases use several exception types and a
    // copy kept as the base type would lose which one it was.
    std::function<void()> thrower;
    // The CE_ bits handed to PortFailure as what the port counted; 0 means the line itself had
    // nothing to report.
    platform::DWORD lineErrors;
    ErrorKind kind;
    // Compared with Message(), which leaves out the port's name, unlike the what() of the suites
    // above.
    std::string message;
};

class LinkFailure : public ::testing::TestWithParam<LinkCase> {};

// Calls PortFailure directly with an error as the link would throw it, so no port, timing or retry
// is involved. The catch is by reference, which keeps the derived type for PortFailure to look at.
TEST_P(LinkFailure, IsToldInWordsWithTheLinksTextAfterThem) {
    const LinkCase& c = GetParam();
    sim::VirtualWorld world;
    try {
        c.thrower();
        FAIL() << "nothing thrown";
    } catch (const w_std::exception& e) {
        const tool::Failure failure = tool::PortFailure(world, kPort, "reading 120 bytes at 0x0438", e, c.lineErrors);
        EXPECT_EQ(failure.Kind(), c.kind) << tool::ErrorKindName(failure.Kind());
        EXPECT_EQ(failure.Message(), c.message);
    }
}

// Builds a thrower for one error type. With system left at 0 the words in brackets are the link's
// own text; with a number, as in WriteFailed, they are "system error 87" and the text is left out.
template <class Error>
std::function<void()> Throws(const char16_t* text, std::int32_t code, platform::DWORD system = 0) {
    // The copy capture copies the pointer, not the characters, so text has to outlive the table.
    // String literals do.
    return [=] { throw Error(text, code, system); };
}

// Several facts can apply at once, and the cases fix which one wins. A checksum error alone is
// DamagedReply, but with CE_RXPARITY counted it is LineErrors. A time-out code alone is NoAnswer,
// but with system error 995 and CE_OVERRUN it is LineErrors too. The blank at the end of "Listen:
// Bad Checksum " is gone from the message.
INSTANTIATE_TEST_SUITE_P(
    Link, LinkFailure,
    ::testing::Values(
        LinkCase{"TimedOut", Throws<sAPI_CommError>(u"Listen: Serial Port Timed Out", error_code::kDeviceTimedOut), 0,
                 ErrorKind::NoAnswer,
                 "reading 120 bytes at 0x0438 failed: the dive computer did not answer in time "
                 "(Listen: Serial Port Timed Out)"},
        LinkCase{"BadChecksum", Throws<sAPI_CommError>(u"Listen: Bad Checksum ", error_code::kChecksumError), 0,
                 ErrorKind::DamagedReply,
                 "reading 120 bytes at 0x0438 failed: the replies were damaged (Listen: Bad Checksum)"},
        // Errors the port counted explain a damaged reply.
        LinkCase{"BadChecksumOnANoisyLine", Throws<sAPI_CommError>(u"Checksum Error", error_code::kChecksumError),
                 platform::CE_RXPARITY, ErrorKind::LineErrors,
                 "reading 120 bytes at 0x0438 failed: the line reported parity errors (Checksum Error)"},
        LinkCase{"LineDoesNotGoQuiet",
                 Throws<sAPI_CommError>(u"Discard: Line Does Not Go Quiet", error_code::kReadError), 0,
                 ErrorKind::DamagedReply,
                 "reading 120 bytes at 0x0438 failed: the line does not go quiet (Discard: Line Does Not Go Quiet)"},
        LinkCase{"ShortSend", Throws<sAPI_CommError>(u"Talk: Data Send", error_code::kWriteError), 0, ErrorKind::Failed,
                 "reading 120 bytes at 0x0438 failed: the port took only part of a request (Talk: Data Send)"},
        LinkCase{"WriteFailed", Throws<sAPI_CommError>(u"Error on Write", error_code::kWriteError, 87), 0,
                 ErrorKind::Failed, "reading 120 bytes at 0x0438 failed: the port failed (system error 87)"},
        LinkCase{"Aborted", Throws<sAPI_CommError>(u"Device Timed Out", error_code::kDeviceTimedOut, 995),
                 platform::CE_OVERRUN, ErrorKind::LineErrors,
                 "reading 120 bytes at 0x0438 failed: the line reported overrun errors (system error 995)"},
        LinkCase{"GoneAtClearCommError",
                 [] {
                     sim::VirtualWorld w;
                     // This world lives only inside the lambda, and the test's own world never
                     // fails a call. The 22 in the message can therefore come only from the
                     // exception, which has to carry it out.
                     w.FailCall(Call::ClearCommError, 1, platform::ERROR_BAD_COMMAND);
                     // Has to come before the throw: this failing call leaves the error that the
                     // exception picks up from w.
                     w.ClearCommError(nullptr, nullptr, nullptr);
                     throw sAPI_UnknownError(u"ClearCommError", w);
                 },
                 0, ErrorKind::PortGone,
                 "reading 120 bytes at 0x0438 failed: the port went away (system error 22); was it unplugged?"},
        LinkCase{"NoRoom", Throws<sAPI_BaseError>(u"Can't Get Memory", error_code::kNoMemory), 0,
                 ErrorKind::OutOfMemory, "reading 120 bytes at 0x0438 failed: Can't Get Memory"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the platform found, in words ---------------------------------------------------

struct ReasonCase {
    const char* name;
    // Where the failure came up: while opening, at the modem lines or during a transfer.
    PortStep step;
    platform::PortErrorReason reason;
    platform::DWORD lineErrors;
    ErrorKind kind;
    // The words without the port's name, which the test puts in front.
    std::string message;
};

class ExplainedFailure : public ::testing::TestWithParam<ReasonCase> {};

// Starts from a reason already found, so POSIX wording can be checked on any system. The empty
// second argument stands where a phrase such as "reading 120 bytes at 0x0438" could go; without it
// the message starts with the words for the problem.
TEST_P(ExplainedFailure, PutsTheSystemsReasonAfterTheWordsAndTheHelpLast) {
    const ReasonCase& c = GetParam();
    const tool::Failure failure = tool::ExplainedPortFailure("/dev/ttyVTEST0", "", c.step, c.reason, c.lineErrors);
    EXPECT_EQ(failure.Kind(), c.kind) << tool::ErrorKindName(failure.Kind());
    EXPECT_EQ(failure.what(), "/dev/ttyVTEST0: " + c.message);
}

// Fills the members in the order they are declared. The system's text and the detail are both
// strings, so swapping them would still compile and would only show as words in the wrong place.
platform::PortErrorReason Reason(PortProblem problem, std::string system, std::string detail = "",
                                 bool pseudoTerminal = false) {
    return {problem, std::move(system), std::move(detail), pseudoTerminal};
}

// The pattern is words, system text in brackets, then the detail after a semicolon, and an empty
// part takes its punctuation with it: OwnTerminal has no brackets, PermissionAlone no semicolon.
// Line errors are listed as framing, parity, break whatever bits are set, and with no bits the
// message says just "errors".
INSTANTIATE_TEST_SUITE_P(
    Posix, ExplainedFailure,
    ::testing::Values(
        ReasonCase{"PermissionWithTheGroup", PortStep::Open,
                   Reason(PortProblem::PermissionDenied, "Permission denied, errno 13",
                          "the port belongs to group 'dialout': sudo usermod -aG dialout $USER, then log in again"),
                   0, ErrorKind::PermissionDenied,
                   "permission denied (Permission denied, errno 13); the port belongs to group 'dialout': sudo "
                   "usermod -aG dialout $USER, then log in again"},
        ReasonCase{"PermissionAlone", PortStep::Open,
                   Reason(PortProblem::PermissionDenied, "Permission denied, errno 13"), 0, ErrorKind::PermissionDenied,
                   "permission denied (Permission denied, errno 13)"},
        ReasonCase{"BusyWithTheHolder", PortStep::Open,
                   Reason(PortProblem::Busy, "Device or resource busy, errno 16", "it is held by screen (pid 4242)"), 0,
                   ErrorKind::PortBusy,
                   "the port is busy (Device or resource busy, errno 16); it is held by screen (pid 4242)"},
        ReasonCase{"OwnTerminal", PortStep::Open,
                   Reason(PortProblem::Busy, "", "it is the terminal this program runs in"), 0, ErrorKind::PortBusy,
                   "the port is busy; it is the terminal this program runs in"},
        ReasonCase{"AFolder", PortStep::Open,
                   Reason(PortProblem::NotASerialPort, "Is a directory, errno 21", "it is a folder"), 0,
                   ErrorKind::NotASerialPort, "not a serial port (Is a directory, errno 21); it is a folder"},
        ReasonCase{"APseudoTerminal", PortStep::ModemLines,
                   Reason(PortProblem::NoModemLines, "Inappropriate ioctl for device, errno 25",
                          "it is a pseudo-terminal", true),
                   0, ErrorKind::NoModemLines,
                   "the port has no modem lines (Inappropriate ioctl for device, errno 25); it is a pseudo-terminal: "
                   "its modem lines come from the simulator's library, which vantrel-sim preloads into the program "
                   "it runs (vantrel-sim -- vantrel-tool identify {port})"},
        ReasonCase{"NoSuchPortWithAHint", PortStep::Open,
                   Reason(PortProblem::NoSuchPort, "No such file or directory, errno 2",
                          "there is /dev/ttyVTEST0: give the whole path"),
                   0, ErrorKind::NoSuchPort,
                   "no such port (No such file or directory, errno 2); there is /dev/ttyVTEST0: give the whole path"},
        ReasonCase{"AbortedByLineErrors", PortStep::Transfer,
                   Reason(PortProblem::Aborted, "Operation canceled, errno 125"),
                   platform::CE_FRAME | platform::CE_RXPARITY | platform::CE_BREAK, ErrorKind::LineErrors,
                   "the line reported framing, parity and break errors (Operation canceled, errno 125)"},
        ReasonCase{"AbortedWithoutTheBits", PortStep::Transfer,
                   Reason(PortProblem::Aborted, "Operation canceled, errno 125"), 0, ErrorKind::LineErrors,
                   "the line reported errors (Operation canceled, errno 125)"},
        // Gone is gone, whatever the line counted before.
        ReasonCase{"GoneOnANoisyLine", PortStep::Transfer, Reason(PortProblem::Gone, "Input/output error, errno 5"),
                   platform::CE_FRAME, ErrorKind::PortGone,
                   "the port went away (Input/output error, errno 5); was it unplugged?"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
