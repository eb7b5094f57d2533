// Opening, configuring, restoring and closing the port.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "LinkTestSupport.h"
#include "tests/support/LinkSettings.h"

namespace {

using namespace link_test;
using sim::Call;

// Checks the life of a port connection on a simulated system: opening saves the port's settings,
// applies the link's own and raises DTR, and closing puts the saved ones back. Failures are
// injected with FailCall by call and use count, and the resulting exception, call sequence and
// port state are compared with tables. AddDistinctivePort supplies starting values that differ
// from the applied ones, so a setting left alone, changed or restored can be told apart. Since use
// counts run from the start of a world, tests that inject failures depend on how often opening
// makes the call in question.
constexpr const char16_t* kPort = u"COM7";

// ---- failures of opening ------------------------------------------------------

enum class Thrown { Comm, Critical, Unknown };

struct OpeningFailure {
    const char* what;
    // Must hold a value in each row, because the test dereferences it without a check.
    std::optional<Call> failing;  // the call made to fail (its nth use)
    // Counts from the start of the world. Opening calls GetCommState twice, so 1 hits the read
    // that saves the settings and 2 the read before applying the new ones.
    int nth;
    Thrown thrown;
    std::int32_t code;
    std::u16string message;
    std::vector<std::string> calls;  // every call made, in order
    // Also true where the new settings never reached the port, as in the rows that fail up to and
    // including SetCommState.
    bool lineSettingsBack;           // the port's DCB is its initial one afterwards
    // True from the SetCommMask row on, because SetCommTimeouts has succeeded by then and is not
    // undone.
    bool timeoutsApplied;            // the applied time-outs were left on the port
    bool maskApplied;                // EV_TXEMPTY was left on the port
};

// Builds an expected sequence from the first upTo entries of kOpeningCalls, the failing call
// included, followed by the cleanup. Opening(7, {"SetCommState", "CloseHandle"}) therefore runs up
// to SetCommTimeouts, then puts the line settings back and closes the handle. upTo may not exceed
// the 11 entries of kOpeningCalls, and a change to that list shifts the numbers in the table.
std::vector<std::string> Opening(std::size_t upTo, std::vector<std::string> then) {
    std::vector<std::string> calls(kOpeningCalls.begin(), kOpeningCalls.begin() + static_cast<std::ptrdiff_t>(upTo));
    calls.insert(calls.end(), then.begin(), then.end());
    return calls;
}

// The table is a function-local static, built on first use while the tests run, when kOpeningCalls
// has already been constructed. GetCommMask has no row because its failure does not stop the
// opening; CloseTest covers that case.
const std::vector<OpeningFailure>& OpeningFailures() {
    static const std::vector<OpeningFailure> kCases{
        {"CreateFileW", Call::CreateFileW, 1, Thrown::Comm, 12, u"Comm Port Not Found", Opening(1, {}), true, false,
         false},
        {"GetCommState for saving", Call::GetCommState, 1, Thrown::Comm, 12, u"Invalid Port Specified",
         Opening(2, {"CloseHandle"}), true, false, false},
        {"GetCommTimeouts for saving", Call::GetCommTimeouts, 1, Thrown::Comm, 12, u"Invalid Port Specified",
         Opening(3, {"CloseHandle"}), true, false, false},
        {"GetCommState to apply", Call::GetCommState, 2, Thrown::Critical, 2, u"Error Setting Comm Port",
         Opening(4, {"CloseHandle"}), true, false, false},
        {"SetCommState", Call::SetCommState, 1, Thrown::Critical, 2, u"Error Setting Comm Port",
         Opening(5, {"CloseHandle"}), true, false, false},
        // The new line settings stay: only the failures after this read take them back.
        {"GetCommTimeouts to apply", Call::GetCommTimeouts, 2, Thrown::Critical, 2, u"Error Setting Comm Port",
         Opening(6, {"CloseHandle"}), false, false, false},
        {"SetCommTimeouts", Call::SetCommTimeouts, 1, Thrown::Critical, 2, u"Error Setting Comm Port",
         Opening(7, {"SetCommState", "CloseHandle"}), true, false, false},
        {"SetCommMask", Call::SetCommMask, 1, Thrown::Critical, 2, u"Error Setting Comm Port",
         Opening(9, {"SetCommState", "CloseHandle"}), true, true, false},
        {"SetupComm", Call::SetupComm, 1, Thrown::Critical, 2, u"Error Setting Comm Port",
         Opening(10, {"SetCommState", "CloseHandle"}), true, true, true},
        // A failed SetDTR leaves the mask it applied, with the time-outs.
        {"SetDTR", Call::EscapeCommFunction, 1, Thrown::Unknown, 1, u"SetDTR : 5",
         Opening(11, {"SetCommState", "CloseHandle"}), true, true, true},
    };
    return kCases;
}

// The last error of the failed call, which every opening error carries.
std::uint32_t gSystemError = 0;

// Runs f and returns the code and message of the exception if it is an Error or derives from it.
// No exception and one of another type both give nullopt, so callers must test the result before
// dereferencing it. gSystemError is written only when the type matches.
template <class Error>
std::optional<std::pair<std::int32_t, std::u16string>> Catch(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        gSystemError = e.systemError;
        return std::make_pair(e.ErrorCode, Text(e.what()));
    } catch (...) {
        // Swallowing other types lets the caller's assertion report the failure under its own
        // trace, instead of the exception ending the test.
        return std::nullopt;
    }
    return std::nullopt;
}

class OpeningFailureTest : public ::testing::TestWithParam<Kind> {};

TEST_P(OpeningFailureTest, EachFailingStepUndoesWhatItMustAndThrowsItsError) {
    // Each row gets a new world, so use counts, call sequence and port state start afresh.
    for (const OpeningFailure& c : OpeningFailures()) {
        SCOPED_TRACE(c.what);
        sim::VirtualWorld world;
        sim::PortState& port = AddDistinctivePort(world, kPort);
        // The failure hits the nth use alone: later uses must work again, both for the
        // SetCommState that puts the line settings back and for the reopening at the end.
        world.FailCall(*c.failing, c.nth, platform::ERROR_ACCESS_DENIED);

        // The constructor is expected to throw, so the caller gets no link it could close;
        // whatever cleanup is needed must have happened before the exception arrives here.
        const auto open = [&] { MakeLink(GetParam(), kPort, world); };
        std::optional<std::pair<std::int32_t, std::u16string>> got;
        // The expected type is a run-time value while Catch needs it at compile time, hence one
        // instantiation per enumerator.
        switch (c.thrown) {
            case Thrown::Comm: got = Catch<sAPI_CommError>(open); break;
            case Thrown::Critical: got = Catch<sAPI_CriticalError>(open); break;
            case Thrown::Unknown: got = Catch<sAPI_UnknownError>(open); break;
        }
        // ASSERT leaves the test here, which protects the dereferences below but also skips the
        // remaining rows.
        ASSERT_TRUE(got.has_value()) << "wrong or no exception";
        EXPECT_EQ(got->first, c.code);
        EXPECT_EQ(got->second, c.message) << Narrow(got->second);
        EXPECT_EQ(gSystemError, platform::ERROR_ACCESS_DENIED);
        // The sequence is compared from its very start, so a superfluous or repeated cleanup call
        // fails the row as well.
        EXPECT_EQ(world.CallSequence(), c.calls);

        EXPECT_FALSE(port.open);
        if (c.lineSettingsBack) {
            EXPECT_TRUE(DcbDifferences(port.dcb, port.initialDcb).empty());
        } else {
            // The port started with 19200 baud and 7 data bits, so 9600 and 8 show that the
            // applied settings are still in place.
            EXPECT_EQ(port.dcb.BaudRate, 9600u);
            EXPECT_EQ(port.dcb.ByteSize, 8);
        }
        // Time-outs and mask are never taken back on these paths.
        EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, c.timeoutsApplied
                                                              ? (GetParam() == Kind::D ? 1100u : 3400u)
                                                              : kDistinctiveTimeouts.ReadTotalTimeoutConstant);
        // A mask is either the applied EV_TXEMPTY or still the distinctive starting one, depending
        // on whether SetCommMask had succeeded before the failure.
        EXPECT_EQ(port.eventMask, c.maskApplied ? platform::EV_TXEMPTY : kDistinctiveMask);

        // Nothing is left holding the port.
        EXPECT_NO_THROW(MakeLink(GetParam(), kPort, world));
    }
}

TEST_P(OpeningFailureTest, ANullNameThrowsBeforeAnyPortCall) {
    sim::VirtualWorld world;
    const auto got = Catch<sAPI_CriticalError>([&] { MakeLink(GetParam(), nullptr, world); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 2);
    EXPECT_EQ(got->second, u"No Comm Port Specified");
    // Not even CreateFileW may be reached: the null name is refused before the system is asked.
    EXPECT_TRUE(world.CallSequence().empty());
}

TEST_P(OpeningFailureTest, NamesThatAreNoOpenablePortAreNotFound) {
    sim::VirtualWorld world;
    world.AddPort(u"COM7");
    world.AddPort(u"\\\\.\\COM12");
    // COM7 exists without the device prefix and COM12 only with it. The swapped forms must fail
    // like the empty name and the absent COM8, which shows that the link neither adds nor strips
    // the prefix.
    for (const char16_t* name : {u"", u"COM8", u"\\\\.\\COM7", u"COM12"}) {
        SCOPED_TRACE(Narrow(name));
        const auto got = Catch<sAPI_CommError>([&] { MakeLink(GetParam(), name, world); });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, 12);
        EXPECT_EQ(got->second, u"Comm Port Not Found");
    }
    // The name goes to the system exactly as given.
    EXPECT_NO_THROW(MakeLink(GetParam(), u"\\\\.\\COM12", world));
    // The link returned by MakeLink is dropped at once, so this port is closed again when the
    // statement ends.
    EXPECT_NO_THROW(MakeLink(GetParam(), u"COM7", world));
}

TEST_P(OpeningFailureTest, APortHeldOpenIsNotFoundUntilItsHolderIsGone) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    auto holder = MakeLink(GetParam(), kPort, world);
    // Both types are tried against the same holder, since exclusive use must not depend on the
    // type of the second link.
    for (Kind other : {Kind::D, Kind::C2V2}) {
        const auto got = Catch<sAPI_CommError>([&] { MakeLink(other, kPort, world); });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->second, u"Comm Port Not Found");
    }
    // Destroying the holder closes its handle, and nothing else frees the port for the next
    // opening.
    holder.reset();
    EXPECT_NO_THROW(MakeLink(GetParam(), kPort, world));
}

TEST_P(OpeningFailureTest, AnOrdinaryFileIsAnInvalidPortAndIsClosedAgain) {
    sim::VirtualWorld world;
    world.AddFile(u"notes.txt");
    // No failure is injected: CreateFileW succeeds on a file, and GetCommState is the first call
    // to refuse it. Hence the message for an invalid port, not the one for a port not found, and a
    // handle that has to be closed.
    const auto got = Catch<sAPI_CommError>([&] { MakeLink(GetParam(), u"notes.txt", world); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 12);
    EXPECT_EQ(got->second, u"Invalid Port Specified");
    EXPECT_EQ(world.CallSequence(), (std::vector<std::string>{"CreateFileW", "GetCommState", "CloseHandle"}));
}

INSTANTIATE_TEST_SUITE_P(BothTypes, OpeningFailureTest, ::testing::Values(Kind::D, Kind::C2V2),
                         [](const auto& info) { return info.param == Kind::D ? "D" : "C2V2"; });

// ---- what an opened port carries ----------------------------------------------

struct ProfileCase {
    Kind kind;
    platform::DWORD dtrControl;
    platform::DWORD abortOnError;
    platform::DWORD readTimeout;
    // Follows from dtrControl: DTR_CONTROL_DISABLE leaves DTR low and DTR_CONTROL_ENABLE raises it
    // as soon as the settings are applied.
    bool dtrAfterLineSettings;  // DTR as the applied line settings leave it, before SetDTR
};

class AppliedSettingsTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(AppliedSettingsTest, ChangesExactlyTheListedMembersAndKeepsTheRestAsRead) {
    const ProfileCase& c = GetParam();
    sim::VirtualWorld world;
    sim::PortState& port = AddDistinctivePort(world, kPort);
    auto link = MakeLink(c.kind, kPort, world);

    // The expectation starts from the same distinctive values as the port and changes just the
    // members the link sets, so a member altered by mistake is listed by name among the
    // differences.
    platform::DCB expected = DistinctiveDcb();
    test_support::ApplyLinkSettings(expected, c.dtrControl, c.abortOnError);
    // wReserved, wReserved1 and fDummy2 keep 0x1234, 0xBEEF and 0x1ABCD.
    const auto differences = DcbDifferences(port.dcb, expected);
    EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);

    // The values follow the member order of COMMTIMEOUTS: the read total constant is the one that
    // depends on the type, and 1000 is the write total constant.
    EXPECT_TRUE(SameTimeouts(port.timeouts, platform::COMMTIMEOUTS{0, 0, c.readTimeout, 0, 1000}));
    EXPECT_EQ(port.eventMask, platform::EV_TXEMPTY);
    EXPECT_EQ(port.inQueueSize, 32640u);
    EXPECT_EQ(port.outQueueSize, 1280u);
    EXPECT_TRUE(port.open);
    EXPECT_TRUE(link->Opened());
    EXPECT_EQ(world.CallSequence(), kOpeningCalls);
    EXPECT_EQ(world.Now(), sim::Time::zero()) << "opening makes no pause";

    // DTR as the profile sets it once the settings are applied, RTS low; then DTR raised.
    std::optional<sim::LineState> beforeSetDtr;
    sim::LineState lines{};
    // Replays the trace with lines holding the latest recorded levels, and copies them when
    // EscapeCommFunction is called. Opening makes that call once, for SETDTR, so the copy shows
    // the levels just before DTR is raised: low for D, already high for C2V2. A second such call
    // during opening would overwrite the copy.
    for (const sim::TraceEntry& e : world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Lines) lines = e.lines;
        if (e.kind == sim::TraceEntry::Kind::Call && e.call == Call::EscapeCommFunction) beforeSetDtr = lines;
    }
    ASSERT_TRUE(beforeSetDtr.has_value());
    // LineState takes DTR first and RTS second.
    EXPECT_EQ(*beforeSetDtr, (sim::LineState{c.dtrAfterLineSettings, false}));
    EXPECT_EQ(port.lines, (sim::LineState{true, false}));

    // The port is opened exclusively, for reading and writing, under the name as given.
    ASSERT_EQ(world.Opens().size(), 1u);
    const sim::OpenArguments& open = world.Opens()[0];
    EXPECT_EQ(open.name, kPort);
    EXPECT_EQ(open.desiredAccess, platform::GENERIC_READ | platform::GENERIC_WRITE);
    EXPECT_EQ(open.shareMode, 0u);
    EXPECT_FALSE(open.securityAttributes);
    EXPECT_EQ(open.creationDisposition, platform::OPEN_EXISTING);
    EXPECT_EQ(open.flagsAndAttributes, 0u);
    EXPECT_FALSE(open.templateFile);
}

TEST_P(AppliedSettingsTest, CloseAndDestructionPutBackWhatThePortHadAtOpening) {
    const ProfileCase& c = GetParam();
    for (bool explicitClose : {false, true}) {
        SCOPED_TRACE(explicitClose ? "Close" : "destruction");
        sim::VirtualWorld world;
        sim::PortState& port = AddDistinctivePort(world, kPort);
        auto link = MakeLink(c.kind, kPort, world);
        // Changes the line mode before closing. The expected calls below contain no
        // EscapeCommFunction, so closing does not switch RTS back by such a call.
        link->SetLineMode(1);
        const std::size_t mark = world.CallSequence().size();
        if (explicitClose) {
            link->Close();
            EXPECT_FALSE(link->Opened());
        }
        // After an explicit Close the destructor runs as well; as the same four calls are expected
        // in both passes, it must add none.
        link.reset();

        EXPECT_EQ(CallsSince(world, mark),
                  (std::vector<std::string>{"SetCommMask", "SetCommState", "SetCommTimeouts", "CloseHandle"}));
        EXPECT_FALSE(port.open);
        // initialDcb still holds the distinctive values, so this compares against what the port
        // had before the link touched it.
        EXPECT_TRUE(DcbDifferences(port.dcb, port.initialDcb).empty())
            << ::testing::PrintToString(DcbDifferences(port.dcb, port.initialDcb));
        EXPECT_TRUE(SameTimeouts(port.timeouts, port.initialTimeouts));
        EXPECT_EQ(port.eventMask, port.initialEventMask);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, AppliedSettingsTest,
                         ::testing::Values(ProfileCase{Kind::D, platform::DTR_CONTROL_DISABLE, 1, 1100, false},
                                           ProfileCase{Kind::C2V2, platform::DTR_CONTROL_ENABLE, 0, 3400, true}),
                         [](const auto& info) { return info.param.kind == Kind::D ? "D" : "C2V2"; });

// The constexpr copies compile only while both profiles are constant expressions. Comparing them
// as vectors prints all the values when one differs; the read time-outs, 1100 and 3400, are those
// the opened port is expected to carry.
TEST(LinkProfile, HoldsEachInterfaceTypesConstants) {
    constexpr LinkProfile kD = sAPI_CommModel2::kProfile2;
    constexpr LinkProfile kC = sAPI_CommModel3::kProfile3;
    EXPECT_EQ((std::vector<std::uint32_t>{kD.BaudRate, kD.DtrControl, kD.AbortOnError, kD.Parity, kD.ReadTimeout,
                                          kD.SendBufferSize, kD.ReceiveBufferSize}),
              (std::vector<std::uint32_t>{9600, 0, 1, 0, 1100, 256, 256}));
    EXPECT_EQ((std::vector<std::uint32_t>{kC.BaudRate, kC.DtrControl, kC.AbortOnError, kC.Parity, kC.ReadTimeout,
                                          kC.SendBufferSize, kC.ReceiveBufferSize}),
              (std::vector<std::uint32_t>{9600, 1, 0, 0, 3400, 256, 256}));
}

// ---- Close ----------------------------------------------------------------------

class CloseTest : public ::testing::TestWithParam<Kind> {};

TEST_P(CloseTest, RunsAllFourStepsInOrderWhenEachFailsAndASecondCloseDoesNothing) {
    sim::VirtualWorld world;
    sim::PortState& port = AddDistinctivePort(world, kPort);
    auto link = MakeLink(GetParam(), kPort, world);
    // The opening used each of these once; Close's use is the second.
    world.FailCall(Call::SetCommMask, 2, platform::ERROR_GEN_FAILURE);
    // A failure to restore one setting must not keep the following steps from running, above all
    // CloseHandle, without which the port would stay held.
    world.FailCall(Call::SetCommState, 2, platform::ERROR_GEN_FAILURE);
    world.FailCall(Call::SetCommTimeouts, 2, platform::ERROR_GEN_FAILURE);
    const std::size_t mark = world.CallSequence().size();

    // Close must not throw although three of its calls fail; an exception here would fail the
    // test.
    link->Close();
    EXPECT_EQ(CallsSince(world, mark),
              (std::vector<std::string>{"SetCommMask", "SetCommState", "SetCommTimeouts", "CloseHandle"}));
    EXPECT_FALSE(link->Opened());
    EXPECT_FALSE(port.open);

    link->Close();
    link.reset();
    // The mark was set before the first Close, so a total of 4 means that neither the second Close
    // nor the destructor reached the port.
    EXPECT_EQ(CallsSince(world, mark).size(), 4u) << "a closed link makes no port call";
}

TEST_P(CloseTest, DoesNotPutBackAMaskThatWasNeverRead) {
    sim::VirtualWorld world;
    sim::PortState& port = AddDistinctivePort(world, kPort);
    // Without a successful read there is no saved mask. Putting one back anyway would write a
    // value that the port never had.
    world.FailCall(Call::GetCommMask, 1, platform::ERROR_INVALID_FUNCTION);
    auto link = MakeLink(GetParam(), kPort, world);  // a failed mask read does not stop the opening
    EXPECT_TRUE(link->Opened());
    EXPECT_EQ(world.CallSequence(), kOpeningCalls);

    const std::size_t mark = world.CallSequence().size();
    link.reset();
    EXPECT_EQ(CallsSince(world, mark), (std::vector<std::string>{"SetCommState", "SetCommTimeouts", "CloseHandle"}));
    // The applied mask therefore stays on the port, while line settings and time-outs, which were
    // read, are restored as usual.
    EXPECT_EQ(port.eventMask, platform::EV_TXEMPTY);
    EXPECT_TRUE(DcbDifferences(port.dcb, port.initialDcb).empty());
    EXPECT_TRUE(SameTimeouts(port.timeouts, port.initialTimeouts));
}

INSTANTIATE_TEST_SUITE_P(BothTypes, CloseTest, ::testing::Values(Kind::D, Kind::C2V2),
                         [](const auto& info) { return info.param == Kind::D ? "D" : "C2V2"; });

}  // namespace
