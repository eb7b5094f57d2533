/*
 * Drives a simulated world of serial ports through Win32-style calls and checks results, last
 * errors, line states and times on a virtual clock that these tests advance only through the
 * world. Most tests add a port, attach a peer, open a handle, make calls, and then compare what
 * the world recorded (trace, bytes each way, port state) with what the peer recorded. The fixture
 * holds one world, one scripted peer and one open handle at 9600 baud. Scripted sends, faults and
 * unplugs must be set up before the call that is to meet them, because a blocking read or wait
 * runs the clock forward within that call. Expected times are exact, built from whole byte times,
 * so a change of rounding or event order shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "SimTestSupport.h"
#include "platform/ReadTimeouts.h"
#include "sim/ScriptedPeer.h"
#include "sim/VirtualWorld.h"

namespace {

using namespace std::chrono_literals;
using namespace sim_test;
using platform::BOOL;
using platform::DWORD;
using platform::HANDLE;
using sim::Call;
using sim::LineState;
using sim::Time;

constexpr const char16_t* kPort = u"COM7";

// Opens for reading and writing with share mode 0 and OPEN_EXISTING. A failed open comes back as
// INVALID_HANDLE_VALUE rather than stopping the test, so tests of refusals can use it too.
HANDLE OpenName(sim::VirtualWorld& world, const char16_t* name) {
    return world.CreateFileW(name, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                             platform::OPEN_EXISTING, 0, nullptr);
}

// The counterpart of Values: it keeps the times and drops the values, so that a test can compare
// each against a plain list.
std::vector<Time> Times(const std::vector<sim::TimedByte>& bytes) {
    std::vector<Time> out;
    for (const auto& b : bytes) out.push_back(b.at);
    return out;
}

// Filters the trace down to the states that line changes left behind, oldest first. Changes made
// while opening or applying settings are in it as well, so a test that wants its own changes has
// to look at the end of the list.
std::vector<LineState> LineTrace(const sim::VirtualWorld& world) {
    std::vector<LineState> out;
    for (const auto& e : world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Lines) out.push_back(e.lines);
    }
    return out;
}

// A port at 9600 baud with a scripted peer on its cable, opened once.
class VirtualWorldOpenPort : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use handle_
    // without checking it. The clock still stands at zero afterwards, which is why many tests
    // state absolute times.
    void SetUp() override {
        world_.AddPort(kPort);
        world_.Attach(kPort, peer_);
        handle_ = OpenName(world_, kPort);
        ASSERT_NE(handle_, platform::INVALID_HANDLE_VALUE);
        SetBaud(9600);
        // In field order: no interval, no read time per byte, a read constant of 1100 ms, no write
        // time per byte, a write constant of 1000 ms. A read that is not filled therefore ends
        // 1100 ms after it began, however many bytes it asked for.
        SetTimeouts({0, 0, 1100, 0, 1000});
    }
    // Reads the settings, changes the one field and writes them back, so the port keeps its other
    // initial values, including the DTR and RTS modes that hold both lines high. Starting from a
    // zeroed DCB would change those too.
    void SetBaud(DWORD baud) {
        platform::DCB dcb{};
        ASSERT_TRUE(world_.GetCommState(handle_, &dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(world_.SetCommState(handle_, &dcb));
    }
    // Takes the structure by value so that callers can pass a braced list and the call still gets
    // an address.
    void SetTimeouts(platform::COMMTIMEOUTS t) { ASSERT_TRUE(world_.SetCommTimeouts(handle_, &t)); }
    // Returns the count the world reports, which a short write makes smaller than the size given.
    // The start value 0xDEAD makes a count that was never stored stand out.
    DWORD Write(const Bytes& bytes) {
        DWORD written = 0xDEAD;
        EXPECT_TRUE(world_.WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        return written;
    }
    // Returns just the bytes that were read; a read that times out still counts as a success and
    // may give fewer than n, or none. The buffer has one byte more than the call is told of,
    // holding 0xEE, so that a write beyond n is noticed.
    Bytes Read(DWORD n) {
        Bytes buffer(n + 1, 0xEE);
        DWORD got = 0xDEAD;
        EXPECT_TRUE(world_.ReadFile(handle_, buffer.data(), n, &got, nullptr));
        EXPECT_LE(got, n);
        EXPECT_EQ(buffer[n], 0xEE) << "read past the count";
        // The smaller of the two keeps a wrong count, such as an untouched 0xDEAD, from growing
        // the buffer and passing off filler as data.
        buffer.resize(std::min(got, n));
        return buffer;
    }
    // Asking for the status also clears the pending line errors, so a test that cares about them
    // must take them from its first call after the error.
    platform::COMSTAT Status(DWORD* errors = nullptr) {
        platform::COMSTAT status{};
        DWORD e = 0;
        EXPECT_TRUE(world_.ClearCommError(handle_, &e, &status));
        if (errors != nullptr) *errors = e;
        return status;
    }

    sim::VirtualWorld world_;
    sim::ScriptedPeer peer_;
    HANDLE handle_ = nullptr;
};

// ---- opening -----------------------------------------------------------------

TEST(VirtualWorldOpen, APortOpensOnceAtATimeWithDistinctValidHandles) {
    sim::VirtualWorld world;
    world.AddPort(u"COM7");
    world.AddPort(u"COM8");
    const HANDLE a = OpenName(world, u"COM7");
    const HANDLE b = OpenName(world, u"COM8");
    ASSERT_NE(a, platform::INVALID_HANDLE_VALUE);
    ASSERT_NE(b, platform::INVALID_HANDLE_VALUE);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // The port's state is looked up by name, not by handle, so it can also be examined while the
    // port is closed.
    EXPECT_TRUE(world.Port(u"COM7").open);

    EXPECT_EQ(OpenName(world, u"COM7"), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(world.GetLastError(), platform::ERROR_ACCESS_DENIED);

    ASSERT_TRUE(world.CloseHandle(a));
    EXPECT_FALSE(world.Port(u"COM7").open);
    const HANDLE again = OpenName(world, u"COM7");
    ASSERT_NE(again, platform::INVALID_HANDLE_VALUE);
    // If the value were reused, a stale handle would silently act on the new opening. The check
    // below depends on this: the old handle stays invalid although the same port is open again.
    EXPECT_NE(again, a) << "a closed handle's value is not handed out again";
    DWORD mask = 0;
    EXPECT_FALSE(world.GetCommMask(a, &mask));
    EXPECT_EQ(world.GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST(VirtualWorldOpen, NamesThatAreNoPortFailToOpenWithFileNotFound) {
    // Names must match exactly: a different case, a trailing space or the device prefix is enough
    // to miss COM7. Each name gets a fresh world, so the last error cannot be left over from the
    // name before.
    for (const char16_t* name : {u"COM9", u"", u"com7", u"COM7 ", u"\\\\.\\COM7"}) {
        sim::VirtualWorld world;
        world.AddPort(u"COM7");
        EXPECT_EQ(OpenName(world, name), platform::INVALID_HANDLE_VALUE);
        EXPECT_EQ(world.GetLastError(), platform::ERROR_FILE_NOT_FOUND);
    }
}

TEST(VirtualWorldOpen, RecordsTheArgumentsOfEveryOpen) {
    sim::VirtualWorld world;
    int security = 0;
    // No port COM9 exists, so this open fails; its arguments are recorded all the same. The values
    // are unlike those OpenName passes, so each field can be told apart.
    world.CreateFileW(u"COM9", platform::GENERIC_READ, 3, &security, 1, 0x80, nullptr);
    ASSERT_EQ(world.Opens().size(), 1u);
    const sim::OpenArguments& a = world.Opens()[0];
    EXPECT_EQ(a.name, u"COM9");
    EXPECT_EQ(a.desiredAccess, platform::GENERIC_READ);
    EXPECT_EQ(a.shareMode, 3u);
    // For the two pointer arguments the record only tells whether one was given.
    EXPECT_TRUE(a.securityAttributes);
    EXPECT_EQ(a.creationDisposition, 1u);
    EXPECT_EQ(a.flagsAndAttributes, 0x80u);
    EXPECT_FALSE(a.templateFile);
    EXPECT_EQ(world.Trace().at(0).text, "COM9");
}

// The trace shows any name, also one no file system would take: an unpaired
// surrogate keeps its own three-byte form.
TEST(VirtualWorldOpen, TraceGivesTheNameAsUtf8AndKeepsUnpairedSurrogates) {
    sim::VirtualWorld world;
    // The complete pair comes first, so the low surrogate right after it has no partner left, and
    // the last high surrogate meets the terminator instead of a low one. Both unpaired kinds are
    // thus covered, one in the middle and one at the end.
    const char16_t name[] = {u'p', 0x00E9, 0xD83D, 0xDE00, 0xDC00, u'x', 0xD800, 0};
    OpenName(world, name);
    EXPECT_EQ(world.Trace().at(0).text, "p\xC3\xA9\xF0\x9F\x98\x80\xED\xB0\x80x\xED\xA0\x80");
}

// A name that is an ordinary file opens, but everything that needs a serial
// port fails on it.
TEST(VirtualWorldOpen, AFileOpensButRefusesEveryPortCall) {
    sim::VirtualWorld world;
    world.AddFile(u"notes.txt");
    const HANDLE file = OpenName(world, u"notes.txt");
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    platform::DCB dcb{};
    platform::COMMTIMEOUTS timeouts{};
    DWORD word = 0;
    // Each call is wrapped in a lambda so that one loop can check them all, and the name beside it
    // tells which one failed. The lambdas capture by reference, so the structures above must
    // outlive the list.
    const std::vector<std::pair<const char*, std::function<BOOL()>>> calls{
        {"GetCommState", [&] { return world.GetCommState(file, &dcb); }},
        {"SetCommState", [&] { return world.SetCommState(file, &dcb); }},
        {"GetCommTimeouts", [&] { return world.GetCommTimeouts(file, &timeouts); }},
        {"SetCommTimeouts", [&] { return world.SetCommTimeouts(file, &timeouts); }},
        {"GetCommMask", [&] { return world.GetCommMask(file, &word); }},
        {"SetCommMask", [&] { return world.SetCommMask(file, 4); }},
        {"SetupComm", [&] { return world.SetupComm(file, 100, 100); }},
        {"EscapeCommFunction", [&] { return world.EscapeCommFunction(file, platform::SETDTR); }},
        {"ClearCommError", [&] { return world.ClearCommError(file, &word, nullptr); }},
        {"WaitCommEvent", [&] { return world.WaitCommEvent(file, &word, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(world.GetLastError(), platform::ERROR_INVALID_FUNCTION) << name;
    }
    // A second open of a file reports a sharing violation, whereas a port that is already open
    // reports access denied. Closing the handle frees the name again.
    EXPECT_EQ(OpenName(world, u"notes.txt"), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(world.GetLastError(), platform::ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(world.CloseHandle(file));
    EXPECT_NE(OpenName(world, u"notes.txt"), platform::INVALID_HANDLE_VALUE);
}

TEST(VirtualWorldOpen, EveryCallOnAnUnknownOrClosedHandleFailsWithInvalidHandle) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    const HANDLE closed = OpenName(world, kPort);
    ASSERT_TRUE(world.CloseHandle(closed));
    // Covers a handle that was once valid, the value a failed open returns, and null. The cast is
    // needed because the elements of a braced list in a range-for must all have one type.
    for (const HANDLE h : {closed, platform::INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        platform::DCB dcb{};
        platform::COMMTIMEOUTS timeouts{};
        platform::COMSTAT status{};
        DWORD word = 0;
        std::uint8_t buffer[4] = {};
        const std::vector<std::pair<const char*, std::function<BOOL()>>> calls{
            {"GetCommState", [&] { return world.GetCommState(h, &dcb); }},
            {"SetCommState", [&] { return world.SetCommState(h, &dcb); }},
            {"GetCommTimeouts", [&] { return world.GetCommTimeouts(h, &timeouts); }},
            {"SetCommTimeouts", [&] { return world.SetCommTimeouts(h, &timeouts); }},
            {"GetCommMask", [&] { return world.GetCommMask(h, &word); }},
            {"SetCommMask", [&] { return world.SetCommMask(h, 4); }},
            {"SetupComm", [&] { return world.SetupComm(h, 1, 1); }},
            {"EscapeCommFunction", [&] { return world.EscapeCommFunction(h, platform::SETRTS); }},
            {"ClearCommError", [&] { return world.ClearCommError(h, &word, &status); }},
            {"CloseHandle", [&] { return world.CloseHandle(h); }},
            {"WriteFile", [&] { return world.WriteFile(h, buffer, 4, &word, nullptr); }},
            {"ReadFile", [&] { return world.ReadFile(h, buffer, 4, &word, nullptr); }},
            {"WaitCommEvent", [&] { return world.WaitCommEvent(h, &word, nullptr); }},
        };
        for (const auto& [name, call] : calls) {
            EXPECT_FALSE(call()) << name;
            EXPECT_EQ(world.GetLastError(), platform::ERROR_INVALID_HANDLE) << name;
        }
    }
    // Reads and waits are among these calls and could move the clock; with a bad handle they must
    // fail before any waiting starts.
    EXPECT_EQ(world.Now(), Time::zero());
}

// ---- settings and modem lines ----------------------------------------------

TEST(VirtualWorldPort, StartsWithASettledNonDefaultStateThatGetCallsReport) {
    sim::VirtualWorld world;
    // The reference stays tied to the world's own record, so the later comparisons see the port as
    // it is after opening, not a copy from before.
    const sim::PortState& port = world.AddPort(kPort);
    EXPECT_EQ(port.dcb.BaudRate, 19200u);
    // The reserved fields start out non-zero, so settings built from a zeroed DCB differ visibly
    // from settings that were read, changed and written back.
    EXPECT_NE(port.dcb.fDummy2, 0u);
    EXPECT_NE(port.dcb.wReserved, 0u);
    EXPECT_NE(port.dcb.wReserved1, 0u);
    EXPECT_NE(port.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_NE(port.eventMask, 0u);
    // Comparing the raw bytes covers every field, the bit fields and reserved words included,
    // without naming them one by one.
    EXPECT_EQ(std::memcmp(&port.dcb, &port.initialDcb, sizeof port.dcb), 0);

    const HANDLE h = OpenName(world, kPort);
    platform::DCB dcb{};
    platform::COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    ASSERT_TRUE(world.GetCommState(h, &dcb));
    ASSERT_TRUE(world.GetCommTimeouts(h, &timeouts));
    ASSERT_TRUE(world.GetCommMask(h, &mask));
    EXPECT_EQ(std::memcmp(&dcb, &port.initialDcb, sizeof dcb), 0);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, port.initialTimeouts.ReadTotalTimeoutConstant);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, port.initialTimeouts.WriteTotalTimeoutConstant);
    EXPECT_EQ(mask, port.initialEventMask);
}

// The initial record must survive every Set call, since it is what a test compares with to see
// whether a program put the port's settings back. Here the baud rate is 9600 from SetUp, while the
// initial record still says 19200.
TEST_F(VirtualWorldOpenPort, SetCallsApplyWhatTheyAreGivenAndKeepTheInitialRecord) {
    platform::DCB dcb{};
    ASSERT_TRUE(world_.GetCommState(handle_, &dcb));
    dcb.ByteSize = 8;
    dcb.wReserved1 = 0x4242;
    ASSERT_TRUE(world_.SetCommState(handle_, &dcb));
    ASSERT_TRUE(world_.SetCommMask(handle_, platform::EV_TXEMPTY));
    ASSERT_TRUE(world_.SetupComm(handle_, 32640, 1280));
    const sim::PortState& port = world_.Port(kPort);
    EXPECT_EQ(port.dcb.ByteSize, 8);
    EXPECT_EQ(port.dcb.wReserved1, 0x4242);
    EXPECT_EQ(port.dcb.BaudRate, 9600u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 1100u);
    EXPECT_EQ(port.eventMask, platform::EV_TXEMPTY);
    EXPECT_EQ(port.inQueueSize, 32640u);
    EXPECT_EQ(port.outQueueSize, 1280u);
    EXPECT_EQ(port.initialDcb.BaudRate, 19200u);
    EXPECT_NE(port.initialEventMask, platform::EV_TXEMPTY);
}

TEST_F(VirtualWorldOpenPort, SetCommStateRefusesSettingsNoPortCanHaveAndKeepsTheOld) {
    platform::DCB dcb{};
    ASSERT_TRUE(world_.GetCommState(handle_, &dcb));
    // Each function spoils one field of a fresh copy of valid settings, so the refusal can only
    // come from that field.
    for (const auto& spoil : std::vector<std::function<void(platform::DCB&)>>{
             [](platform::DCB& d) { d.BaudRate = 0; }, [](platform::DCB& d) { d.ByteSize = 9; },
             [](platform::DCB& d) { d.ByteSize = 4; }, [](platform::DCB& d) { d.StopBits = 3; }}) {
        platform::DCB bad = dcb;
        spoil(bad);
        EXPECT_FALSE(world_.SetCommState(handle_, &bad));
        EXPECT_EQ(world_.GetLastError(), platform::ERROR_INVALID_PARAMETER);
        EXPECT_EQ(world_.Port(kPort).dcb.BaudRate, 9600u);
    }
    // A null pointer is refused by a failing return value as well, not by a crash.
    EXPECT_FALSE(world_.SetCommState(handle_, nullptr));
}

// A pair of DTR and RTS modes with the line state they must produce on an open port that is not
// sending.
struct ControlCase {
    DWORD dtrControl;
    DWORD rtsControl;
    LineState lines;
};

// GoogleTest finds this by the parameter's type and prints it in place of a raw byte dump, so it
// must stay in the same namespace as the type. The same goes for the other PrintTo functions
// below.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << "dtr" << c.dtrControl << "_rts" << c.rtsControl; }

class ControlModes : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlModes, DriveTheLinesWhenAppliedAndWhenThePortOpens) {
    const ControlCase& c = GetParam();
    sim::VirtualWorld world;
    sim::PortState& port = world.AddPort(kPort);
    // The modes are written straight into the port's state before it is opened, so the first check
    // sees what opening alone does, with no SetCommState involved.
    port.dcb.fDtrControl = c.dtrControl;
    port.dcb.fRtsControl = c.rtsControl;
    sim::ScriptedPeer peer;
    world.Attach(kPort, peer);
    EXPECT_EQ(port.lines, LineState{}) << "a closed port drives nothing";

    const HANDLE h = OpenName(world, kPort);
    EXPECT_EQ(port.lines, c.lines) << "opening leaves the lines as the port's settings say";

    // From the opposite state, SetCommState puts the lines where its modes say.
    ASSERT_TRUE(world.EscapeCommFunction(h, c.lines.dtr ? platform::CLRDTR : platform::SETDTR));
    ASSERT_TRUE(world.EscapeCommFunction(h, c.lines.rts ? platform::CLRRTS : platform::SETRTS));
    // Copied after the escape calls moved both lines. Applying it can only restore the lines if
    // those calls left the modes in the DCB untouched.
    platform::DCB dcb = port.dcb;
    ASSERT_TRUE(world.SetCommState(h, &dcb));
    EXPECT_EQ(port.lines, c.lines);
    // Stops the test here if the peer heard nothing, because back() on an empty list is undefined.
    ASSERT_FALSE(peer.Lines().empty());
    EXPECT_EQ(peer.Lines().back().lines, c.lines);
}

// Handshake modes raise both lines as soon as the port is open, while RTS toggle keeps its line
// low as long as nothing is being sent.
INSTANTIATE_TEST_SUITE_P(
    VirtualWorld, ControlModes,
    ::testing::Values(ControlCase{platform::DTR_CONTROL_DISABLE, platform::RTS_CONTROL_DISABLE, {false, false}},
                      ControlCase{platform::DTR_CONTROL_ENABLE, platform::RTS_CONTROL_DISABLE, {true, false}},
                      ControlCase{platform::DTR_CONTROL_DISABLE, platform::RTS_CONTROL_ENABLE, {false, true}},
                      ControlCase{platform::DTR_CONTROL_ENABLE, platform::RTS_CONTROL_ENABLE, {true, true}},
                      ControlCase{platform::DTR_CONTROL_HANDSHAKE, platform::RTS_CONTROL_HANDSHAKE, {true, true}},
                      ControlCase{platform::DTR_CONTROL_DISABLE, platform::RTS_CONTROL_TOGGLE, {false, false}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must be unique within the
        // suite; the two mode numbers together give that.
        return "dtr" + std::to_string(info.param.dtrControl) + "_rts" + std::to_string(info.param.rtsControl);
    });

TEST_F(VirtualWorldOpenPort, EscapeCommFunctionMovesOneLineAtOnceAndTheTraceAndPeerSeeEachChange) {
    // The initial settings leave both lines high once open.
    ASSERT_EQ(world_.Port(kPort).lines, (LineState{true, true}));
    // Moves the clock off zero, so that the changes made below carry 5 ms and cannot be confused
    // with those from opening the port.
    world_.Sleep(5);
    // Remembers how many changes the peer saw during SetUp; the comparison below starts after
    // them.
    const std::size_t before = peer_.Lines().size();
    struct Step {
        DWORD code;
        LineState after;
    };
    // Every step names both lines, so a code that moved the wrong line as well would be caught.
    // SETXOFF and SETXON succeed but touch neither line, which is why six steps lead to only four
    // expected changes.
    for (const Step& s : {Step{platform::CLRDTR, {false, true}}, Step{platform::CLRRTS, {false, false}},
                          Step{platform::SETRTS, {false, true}}, Step{platform::SETDTR, {true, true}},
                          Step{platform::SETXOFF, {true, true}}, Step{platform::SETXON, {true, true}}}) {
        ASSERT_TRUE(world_.EscapeCommFunction(handle_, s.code)) << s.code;
        EXPECT_EQ(world_.Port(kPort).lines, s.after) << s.code;
    }
    EXPECT_EQ(world_.Now(), Time{5ms}) << "line changes take no time";
    const std::vector<sim::ScriptedPeer::LineChange> expected{
        {5ms, {false, true}}, {5ms, {false, false}}, {5ms, {false, true}}, {5ms, {true, true}}};
    EXPECT_EQ(std::vector<sim::ScriptedPeer::LineChange>(peer_.Lines().begin() + static_cast<long>(before),
                                                         peer_.Lines().end()),
              expected);
    // The trace also holds the line changes from SetUp, so only its last four are compared.
    const auto lines = LineTrace(world_);
    EXPECT_EQ(std::vector<LineState>(lines.end() - 4, lines.end()),
              (std::vector<LineState>{{false, true}, {false, false}, {false, true}, {true, true}}));

    // A code that stands for no function is refused instead of being ignored.
    EXPECT_FALSE(world_.EscapeCommFunction(handle_, 42));
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(VirtualWorldOpenPort, ClosingDropsBothLines) {
    // Without this pause the drop would carry the same time as the opening, and the check could
    // not tell when the peer was told.
    world_.Sleep(3);
    ASSERT_TRUE(world_.CloseHandle(handle_));
    EXPECT_EQ(world_.Port(kPort).lines, LineState{});
    EXPECT_EQ(peer_.Lines().back(), (sim::ScriptedPeer::LineChange{3ms, {false, false}}));
}

// ---- writing ---------------------------------------------------------------

struct WriteCase {
    DWORD baud;
    Time byteTime;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.baud << "baud"; }

// Adds only the parameter interface to the fixture. TestWithParam would bring in a second
// testing::Test base beside the one the fixture already has.
class WriteTiming : public VirtualWorldOpenPort, public ::testing::WithParamInterface<WriteCase> {};

// At 9600 baud the three bytes written at 10 ms arrive at 11.042, 12.084 and 13.126 ms. The fourth
// is written at 11.042 ms but has to wait for the two still queued, so it arrives at 14.168 ms.
TEST_P(WriteTiming, BytesArriveOneByteTimeApartAndQueueBehindEarlierWrites) {
    const WriteCase& c = GetParam();
    SetBaud(c.baud);
    EXPECT_EQ(sim::ByteTime(c.baud), c.byteTime);
    world_.Sleep(10);
    const Time t0 = 10ms;
    EXPECT_EQ(Write({1, 2, 3}), 3u);
    EXPECT_EQ(world_.Now(), t0) << "a write returns at once";
    world_.AdvanceTo(t0 + c.byteTime);  // one byte on the wire, two to go
    EXPECT_EQ(Write({4}), 1u);
    // Two bytes of the first write and the new one. The first byte no longer counts, because
    // AdvanceTo also carries out what happens exactly at its target time.
    EXPECT_EQ(Status().cbOutQue, 3u);
    // The world lists a byte with its arrival time as soon as it is written, so all four are here
    // although only one has arrived. The peer's own list, checked further down, holds only what
    // was delivered.
    EXPECT_EQ(Values(world_.BytesToPeer()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Times(world_.BytesToPeer()),
              (std::vector<Time>{t0 + c.byteTime, t0 + 2 * c.byteTime, t0 + 3 * c.byteTime, t0 + 4 * c.byteTime}));

    // The transmit-empty wait ends as the last byte arrives.
    ASSERT_TRUE(world_.SetCommMask(handle_, platform::EV_TXEMPTY));
    DWORD events = 0;
    // The wait itself runs the clock on to the last arrival, and delivers the bytes to the peer on
    // the way.
    ASSERT_TRUE(world_.WaitCommEvent(handle_, &events, nullptr));
    EXPECT_EQ(events, platform::EV_TXEMPTY);
    EXPECT_EQ(world_.Now(), t0 + 4 * c.byteTime);
    EXPECT_EQ(Status().cbOutQue, 0u);
    EXPECT_EQ(peer_.ReceivedValues(), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(peer_.Received().back().at, t0 + 4 * c.byteTime);

    // With nothing queued the wait returns at once.
    ASSERT_TRUE(world_.WaitCommEvent(handle_, &events, nullptr));
    EXPECT_EQ(world_.Now(), t0 + 4 * c.byteTime);
}

// The times are ten bits per byte, rounded to a whole microsecond: 10 / 9600 s is 1041.67 us and
// becomes 1042. Later bytes come at multiples of the rounded value, so 2 * 1042 is 2084, not 2083.
INSTANTIATE_TEST_SUITE_P(VirtualWorld, WriteTiming,
                         ::testing::Values(WriteCase{9600, 1042us}, WriteCase{19200, 521us}, WriteCase{2400, 4167us},
                                           WriteCase{115200, 87us}),
                         [](const auto& info) { return std::to_string(info.param.baud) + "baud"; });

// The line has been idle since the first byte arrived, so the second arrives one byte time after
// its own write. Counting on from the first byte would put it at 2 * kBt, long before it was
// written.
TEST_F(VirtualWorldOpenPort, AfterAPauseAWriteStartsFromNowNotFromTheLastByte) {
    Write({1});
    world_.Sleep(100);
    Write({2});
    EXPECT_EQ(Times(world_.BytesToPeer()), (std::vector<Time>{kBt, Time{100ms} + kBt}));
}

TEST_F(VirtualWorldOpenPort, WaitCommEventWithNothingToWaitForFailsInsteadOfHanging) {
    DWORD events = 0;
    // Neither mask holds an event the world can wait for. Bytes are queued each time, so the
    // failure comes from the mask and not from a lack of things to come.
    for (DWORD mask : {0u, 0x0080u}) {
        ASSERT_TRUE(world_.SetCommMask(handle_, mask));
        Write({1, 2});
        EXPECT_FALSE(world_.WaitCommEvent(handle_, &events, nullptr)) << mask;
        EXPECT_EQ(world_.GetLastError(), platform::ERROR_INVALID_PARAMETER);
    }
    // The clock has not moved, although two writes are still on their way: the mask is refused
    // before any waiting.
    EXPECT_EQ(world_.Now(), Time::zero());
}

TEST_F(VirtualWorldOpenPort, WaitCommEventForAReceivedByteEndsWhenOneArrives) {
    // SendAt gives the start of sending, so the byte is complete, and the wait over, one byte time
    // later, at 31.042 ms.
    peer_.SendAt(30ms, {0x55});
    ASSERT_TRUE(world_.SetCommMask(handle_, platform::EV_RXCHAR));
    DWORD events = 0;
    ASSERT_TRUE(world_.WaitCommEvent(handle_, &events, nullptr));
    EXPECT_EQ(events, platform::EV_RXCHAR);
    EXPECT_EQ(world_.Now(), Time{30ms} + kBt);
    // Nothing more will come: waiting again would be forever.
    EXPECT_FALSE(world_.WaitCommEvent(handle_, &events, nullptr));
    // The received byte is still unread, yet it does not end this wait: what counts is an arrival,
    // not a queue that holds something. A usable mask with nothing left to come gives this error,
    // unlike an unusable mask, which is an invalid parameter.
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_OPERATION_ABORTED);
}

// ---- reading ---------------------------------------------------------------

struct ReadCase {
    const char* name;
    Time sendAt;  // the peer starts sending then (first byte one byte time later)
    Bytes sent;
    platform::COMMTIMEOUTS timeouts;
    Time readAt;  // the read starts then
    DWORD n;
    Bytes got;
    Time returnsAt;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTiming : public VirtualWorldOpenPort, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTiming, ReturnsWithNBytesOrAtTheDeadline) {
    const ReadCase& c = GetParam();
    SetTimeouts(c.timeouts);
    peer_.SendAt(c.sendAt, c.sent);
    // Runs the clock up to the start of the read, so whatever arrives by then is already in the
    // queue.
    world_.AdvanceTo(c.readAt);
    EXPECT_EQ(Read(c.n), c.got);
    EXPECT_EQ(world_.Now(), c.returnsAt);
    // Whatever was not read stays for the next read.
    world_.AdvanceTo(Time{1h});
    // An hour is long enough for every sent byte to have arrived, the late ones too, so what
    // remains is exactly what was sent less what was read.
    EXPECT_EQ(Status().cbInQue, c.sent.size() - c.got.size());
    if (!c.got.empty()) {
        // BytesFromPeer holds the bytes that reads handed out, stamped with their arrival and not
        // with the time of the read. With four sent and two read, its last entry is the second
        // byte's. The check for an empty result guards back().
        EXPECT_EQ(Times(world_.BytesFromPeer()).back(), c.sendAt + kBt * static_cast<int>(c.got.size()));
    }
}

const platform::COMMTIMEOUTS kTotal1100{0, 0, 1100, 0, 1000};
// Used as the read interval, this value changes how a read ends. With both read totals zero it
// returns at once with whatever is queued; with the same value as multiplier and a constant of 500
// it waits up to 500 ms for a first byte.
constexpr DWORD kMax = platform::kMaxDword;

// The deadline counts from the start of the read: Nothing starts at 7 ms and ends at 1107 ms.
// Multiplier gives 10 * 5 + 100 = 150 ms. JustInTime shows that a byte arriving exactly at the
// deadline still counts. In IntervalIgnored the bytes are 1.042 ms apart, more than the 1 ms
// interval, and yet the read goes on to its total of 1100 ms. FirstByteWithin takes a single byte,
// since the second has not arrived when the first ends the wait.
INSTANTIATE_TEST_SUITE_P(
    VirtualWorld, ReadTiming,
    ::testing::Values(ReadCase{"Full", 10ms, {1, 2, 3, 4}, kTotal1100, 0ms, 4, {1, 2, 3, 4}, Time{10ms} + 4 * kBt},
                      ReadCase{"FewerThanSent", 10ms, {1, 2, 3, 4}, kTotal1100, 0ms, 2, {1, 2}, Time{10ms} + 2 * kBt},
                      ReadCase{"AlreadyThere", 0ms, {1, 2, 3}, kTotal1100, 50ms, 3, {1, 2, 3}, 50ms},
                      ReadCase{"Partial", 10ms, {1, 2}, kTotal1100, 0ms, 8, {1, 2}, 1100ms},
                      ReadCase{"Nothing", 0ms, {}, kTotal1100, 7ms, 8, {}, 1107ms},
                      ReadCase{"TooLate", 1200ms, {1}, kTotal1100, 0ms, 1, {}, 1100ms},
                      ReadCase{"JustInTime", Time{1100ms} - kBt, {9}, kTotal1100, 0ms, 1, {9}, 1100ms},
                      ReadCase{"Multiplier", 0ms, {}, {0, 10, 100, 0, 0}, 0ms, 5, {}, 150ms},
                      ReadCase{"IntervalIgnored", 0ms, {1, 2}, {1, 0, 1100, 0, 0}, 0ms, 3, {1, 2}, 1100ms},
                      ReadCase{"ImmediateEmpty", 0ms, {}, {kMax, 0, 0, 0, 0}, 20ms, 4, {}, 20ms},
                      ReadCase{"ImmediateTakesWhatIsThere",
                               0ms,
                               {1, 2, 3},
                               {kMax, 0, 0, 0, 0},
                               Time{0ms} + 2 * kBt,
                               4,
                               {1, 2},
                               Time{0ms} + 2 * kBt},
                      ReadCase{
                          "FirstByteWithin", 5ms, {1, 2, 3}, {kMax, kMax, 500, 0, 0}, 0ms, 3, {1}, Time{5ms} + kBt},
                      ReadCase{"FirstByteNever", 0ms, {}, {kMax, kMax, 500, 0, 0}, 0ms, 3, {}, 500ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VirtualWorldOpenPort, ALateAnswerIsLeftForTheNextRead) {
    // The answer is triggered by the second host byte, which arrives at 2 * kBt, and starts 2000
    // ms after that. Its three bytes are then complete at one, two and three byte times later.
    peer_.Answer(2, {7, 8, 9}, 2000ms);
    Write({1, 2});
    EXPECT_EQ(Read(3), Bytes{});
    EXPECT_EQ(world_.Now(), 1100ms);
    // At this moment two of the three answer bytes are in the queue, so the next read takes those
    // and waits one more byte time for the last.
    world_.AdvanceTo(Time{2000ms} + 2 * kBt + 2 * kBt);
    EXPECT_EQ(Status().cbInQue, 2u);
    EXPECT_EQ(Read(3), (Bytes{7, 8, 9}));
    EXPECT_EQ(world_.Now(), Time{2000ms} + 2 * kBt + 3 * kBt);
}

// The queue is empty and the time-out is 1100 ms, but a read that asks for nothing has nothing to
// wait for.
TEST_F(VirtualWorldOpenPort, ZeroBytesReadReturnsAtOnce) {
    EXPECT_EQ(Read(0), Bytes{});
    EXPECT_EQ(world_.Now(), Time::zero());
}

TEST_F(VirtualWorldOpenPort, AReadWithoutTimeOutThatNothingCanEndFailsInsteadOfHanging) {
    // All zeros means no time limit at all, so only the requested number of bytes can end the
    // read.
    SetTimeouts({0, 0, 0, 0, 0});
    peer_.SendAt(5ms, {1});
    std::uint8_t buffer[4];
    DWORD got = 0;
    EXPECT_FALSE(world_.ReadFile(handle_, buffer, 2, &got, nullptr));
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_OPERATION_ABORTED);
    // The clock stops at the last thing that could happen, the arrival of the only byte. One more
    // is needed and nothing is left to come, so the read gives up there.
    EXPECT_EQ(world_.Now(), Time{5ms} + kBt);
}

TEST_F(VirtualWorldOpenPort, BytesThatArriveWhileThePortIsClosedOrAreUnreadAtCloseAreLost) {
    // The 7 arrives at 1.042 ms and is still unread at the close. The 1 and 2 arrive near 11 and
    // 12 ms, while the port is closed. Only the 3, complete at 101.042 ms, meets an open port.
    peer_.SendAt(0ms, {7});
    peer_.SendAt(10ms, {1, 2});
    peer_.SendAt(100ms, {3});
    world_.AdvanceTo(5ms);
    ASSERT_EQ(Status().cbInQue, 1u);
    ASSERT_TRUE(world_.CloseHandle(handle_));
    world_.AdvanceTo(55ms);
    handle_ = OpenName(world_, kPort);
    EXPECT_EQ(Read(3), Bytes{3});
    // Three bytes were asked for and one came, so the read runs to its deadline. That this is
    // still 1100 ms shows that the time-outs outlast closing and reopening the port.
    EXPECT_EQ(world_.Now(), Time{55ms} + Time{1100ms});
}

TEST_F(VirtualWorldOpenPort, ClearCommErrorReportsQueuesAndLineErrorsOnce) {
    peer_.SendAt(0ms, {1, 2, 3});
    // The two errors come at different times but before the first status call, so they are
    // reported together, joined by OR. Reporting clears them, and the next call gives 0.
    world_.LineError(kPort, platform::CE_FRAME, 1ms);
    world_.LineError(kPort, platform::CE_OVERRUN, 2ms);
    world_.AdvanceTo(Time{0ms} + 2 * kBt);
    Write({4, 5});
    DWORD errors = 0;
    const platform::COMSTAT s = Status(&errors);
    EXPECT_EQ(s.cbInQue, 2u);
    EXPECT_EQ(s.cbOutQue, 2u);
    EXPECT_EQ(errors, platform::CE_FRAME | platform::CE_OVERRUN);
    Status(&errors);
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(world_.ClearCommError(handle_, nullptr, nullptr)) << "both outputs may be left out";
}

TEST_F(VirtualWorldOpenPort, WithAbortOnErrorALineErrorStopsReadsAndWritesUntilCleared) {
    platform::DCB dcb{};
    ASSERT_TRUE(world_.GetCommState(handle_, &dcb));
    dcb.fAbortOnError = 1;
    ASSERT_TRUE(world_.SetCommState(handle_, &dcb));
    // The error falls well inside the 1100 ms the read would otherwise wait, so the time at which
    // the read returns tells which of the two ended it.
    world_.LineError(kPort, platform::CE_FRAME, 300ms);
    std::uint8_t buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(world_.ReadFile(handle_, buffer, 4, &count, nullptr));
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(world_.Now(), 300ms) << "the waiting read ends at the error";
    // The error is still pending, so the write is refused as well. Only the ClearCommError call
    // inside Status lets the port work again, as the last write shows.
    EXPECT_FALSE(world_.WriteFile(handle_, buffer, 4, &count, nullptr));
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_OPERATION_ABORTED);
    DWORD errors = 0;
    Status(&errors);
    EXPECT_EQ(errors, platform::CE_FRAME);
    EXPECT_EQ(Write({1}), 1u);
}

// ---- the peer contract -----------------------------------------------------

// Records the order of the world's calls and checks that time never runs back.
class ContractPeer final : public sim::PeerModel {
public:
    void LinesChanged(Time at, LineState) override { Note("lines", at); }
    void ByteFromHost(Time at, std::uint8_t value) override {
        Note("byte" + std::to_string(value), at);
        // Answer each host byte 500 us later, so answers and host bytes interleave.
        pending.push_back({at + 500us, value});
    }
    // The front is the earliest entry: host bytes come in time order and each answer is delayed by
    // the same 500 us, so the list stays sorted without sorting.
    std::optional<Time> NextEvent() const override {
        if (pending.empty()) return std::nullopt;
        return pending.front().at;
    }
    // Hands over every byte due up to and including the given time, each with its own time and not
    // the time of the call. The time may equal the last one seen, but it must not be earlier.
    void AdvanceTo(Time until, std::vector<sim::TimedByte>& toHost) override {
        EXPECT_GE(until, last);
        last = until;
        advancedTo = until;
        while (!pending.empty() && pending.front().at <= until) {
            log.push_back("out" + std::to_string(pending.front().value) + "@" +
                          std::to_string(pending.front().at.count()));
            toHost.push_back(pending.front());
            pending.erase(pending.begin());
        }
    }
    // Called first for every event from the host. The peer must already have been advanced to
    // exactly this time, or its own earlier bytes could reach the world after the event. Events at
    // time zero pass without such a call, because both times start at zero.
    void Note(const std::string& what, Time at) {
        EXPECT_GE(at, last) << what;
        EXPECT_EQ(advancedTo, at) << what << ": AdvanceTo(t) comes before an event at t";
        last = at;
        log.push_back(what + "@" + std::to_string(at.count()));
    }
    std::vector<sim::TimedByte> pending;
    std::vector<std::string> log;
    Time last{0};
    Time advancedTo{0};
};

TEST(VirtualWorldPeer, HostBytesAndPeerEventsReachThePeerInTimeOrder) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    ContractPeer peer;
    world.Attach(kPort, peer);
    const HANDLE h = OpenName(world, kPort);
    platform::DCB dcb{};
    world.GetCommState(h, &dcb);
    dcb.BaudRate = 9600;
    world.SetCommState(h, &dcb);
    // A limit of 100 ms is far beyond the last answer, so the read ends because it is full and not
    // because time ran out.
    platform::COMMTIMEOUTS t{0, 0, 100, 0, 0};
    world.SetCommTimeouts(h, &t);
    const std::uint8_t out[2] = {1, 2};
    DWORD n = 0;
    world.WriteFile(h, out, 2, &n, nullptr);
    std::uint8_t in[2];
    ASSERT_TRUE(world.ReadFile(h, in, 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(world.Now(), 2 * kBt + 500us);
    // Byte 1 arrives at 1042 us and is answered at 1542, before byte 2 arrives at 2084 and is
    // answered at 2584. Delivering all host bytes first and collecting the answers afterwards
    // would give a different order.
    EXPECT_EQ(peer.log,
              (std::vector<std::string>{"lines@0", "lines@0", "byte1@1042", "out1@1542", "byte2@2084", "out2@2584"}));
}

// ---- faults ----------------------------------------------------------------

struct FaultCase {
    const char* name;
    Call call;
    std::function<BOOL(sim::VirtualWorld&, HANDLE)> make;
    std::function<bool(sim::VirtualWorld&)> done;  // whether the call's effect is there
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class InjectedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFaults, TheNthUseFailsWithTheGivenErrorAndHasNoEffect) {
    const FaultCase& c = GetParam();
    sim::VirtualWorld world;
    world.AddPort(kPort);
    const HANDLE h = OpenName(world, kPort);
    // Uses are counted from the start of the world, so the next use is one more than the count so
    // far.
    world.FailCall(c.call, world.Uses(c.call) + 1, platform::ERROR_IO_DEVICE);
    // Makes sure the effect is not there to begin with. Otherwise the checks below would say
    // nothing, for instance if a new port already had the value that the call sets.
    ASSERT_FALSE(c.done(world));
    EXPECT_FALSE(c.make(world, h));
    EXPECT_EQ(world.GetLastError(), platform::ERROR_IO_DEVICE);
    EXPECT_FALSE(c.done(world)) << "a failed call has no effect";
    EXPECT_TRUE(c.make(world, h)) << "only the nth use fails";
    EXPECT_TRUE(c.done(world));
    // The second call succeeded, yet the error of the first is still there. A caller must
    // therefore look at the last error only after a failure.
    EXPECT_EQ(world.GetLastError(), platform::ERROR_IO_DEVICE) << "success leaves the last error alone";
}

// Opening is not in this list, since these cases need a handle that is already open; it has a test
// of its own below.
INSTANTIATE_TEST_SUITE_P(
    VirtualWorld, InjectedFaults,
    ::testing::Values(
        FaultCase{"SetCommState", Call::SetCommState,
                  [](sim::VirtualWorld& w, HANDLE h) {
                      // Starts from the port's current settings, so the baud rate is the only
                      // difference between before and after.
                      platform::DCB d = w.Port(kPort).dcb;
                      d.BaudRate = 2400;
                      return w.SetCommState(h, &d);
                  },
                  [](sim::VirtualWorld& w) { return w.Port(kPort).dcb.BaudRate == 2400; }},
        FaultCase{"SetCommTimeouts", Call::SetCommTimeouts,
                  [](sim::VirtualWorld& w, HANDLE h) {
                      platform::COMMTIMEOUTS t{0, 0, 1100, 0, 1000};
                      return w.SetCommTimeouts(h, &t);
                  },
                  [](sim::VirtualWorld& w) { return w.Port(kPort).timeouts.ReadTotalTimeoutConstant == 1100; }},
        FaultCase{"SetCommMask", Call::SetCommMask, [](sim::VirtualWorld& w, HANDLE h) { return w.SetCommMask(h, 4); },
                  [](sim::VirtualWorld& w) { return w.Port(kPort).eventMask == 4; }},
        FaultCase{"SetupComm", Call::SetupComm,
                  [](sim::VirtualWorld& w, HANDLE h) { return w.SetupComm(h, 32640, 1280); },
                  [](sim::VirtualWorld& w) { return w.Port(kPort).inQueueSize == 32640; }},
        FaultCase{"EscapeCommFunction", Call::EscapeCommFunction,
                  [](sim::VirtualWorld& w, HANDLE h) { return w.EscapeCommFunction(h, platform::CLRRTS); },
                  [](sim::VirtualWorld& w) { return !w.Port(kPort).lines.rts; }},
        FaultCase{"WriteFile", Call::WriteFile,
                  [](sim::VirtualWorld& w, HANDLE h) {
                      // No peer is attached and the clock does not move, but the world lists a
                      // byte when it is written, so the effect can be seen at once.
                      const std::uint8_t b = 7;
                      DWORD n = 0;
                      return w.WriteFile(h, &b, 1, &n, nullptr);
                  },
                  [](sim::VirtualWorld& w) { return w.BytesToPeer().size() == 1; }},
        FaultCase{"ReadFile", Call::ReadFile,
                  [](sim::VirtualWorld& w, HANDLE h) {
                      // Nothing is ever sent here, so a read that works waits out the port's
                      // initial time-out and returns no bytes. Its effect is the time that passed;
                      // a read that fails by order must not wait at all.
                      std::uint8_t b = 0;
                      DWORD n = 0;
                      return w.ReadFile(h, &b, 1, &n, nullptr);
                  },
                  [](sim::VirtualWorld& w) { return w.Now() > Time::zero(); }},
        FaultCase{"CloseHandle", Call::CloseHandle, [](sim::VirtualWorld& w, HANDLE h) { return w.CloseHandle(h); },
                  [](sim::VirtualWorld& w) { return !w.Port(kPort).open; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualWorldFaults, TimesMakesThatManyUsesFailInARow) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    const HANDLE h = OpenName(world, kPort);
    // Fails three uses beginning with the second, that is uses 2, 3 and 4. Uses 1, 5 and 6 go
    // through, and failed uses count like any other, so the total is 6.
    world.FailCall(Call::EscapeCommFunction, 2, platform::ERROR_ACCESS_DENIED, 3);
    std::vector<BOOL> results;
    for (int i = 0; i < 6; ++i) results.push_back(world.EscapeCommFunction(h, platform::SETRTS));
    EXPECT_EQ(results, (std::vector<BOOL>{1, 0, 0, 0, 1, 1}));
    EXPECT_EQ(world.Uses(Call::EscapeCommFunction), 6);
}

TEST(VirtualWorldFaults, AFailedOpenLeavesThePortFree) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    world.FailCall(Call::CreateFileW, 1, platform::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(OpenName(world, kPort), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(world.GetLastError(), platform::ERROR_SHARING_VIOLATION);
    // The failed attempt must not mark the port as open, or the next open would be refused with
    // access denied.
    EXPECT_FALSE(world.Port(kPort).open);
    EXPECT_NE(OpenName(world, kPort), platform::INVALID_HANDLE_VALUE);
}

TEST(VirtualWorldFaults, UsesAreCountedOverTheWholeWorld) {
    sim::VirtualWorld world;
    world.AddPort(u"COM7");
    world.AddPort(u"COM8");
    const HANDLE a = OpenName(world, u"COM7");
    const HANDLE b = OpenName(world, u"COM8");
    // The second use is the one on COM8, although it is the first on that port: neither ports nor
    // handles have counts of their own.
    world.FailCall(Call::SetCommMask, 2, 5);
    EXPECT_TRUE(world.SetCommMask(a, 4));
    EXPECT_FALSE(world.SetCommMask(b, 4));
    EXPECT_TRUE(world.SetCommMask(a, 4));
    EXPECT_EQ(world.Uses(Call::SetCommMask), 3);
    EXPECT_EQ(world.Uses(Call::ReadFile), 0);
}

TEST_F(VirtualWorldOpenPort, AShortWriteReportsAndSendsOnlyWhatItSays) {
    // The second write is to take only two bytes. The call still succeeds and tells so through its
    // count; bytes 6 and 7 are dropped, not kept for later, and the write after it is whole again.
    world_.ShortWrite(2, 2);
    EXPECT_EQ(Write({1, 2, 3}), 3u);
    EXPECT_EQ(Write({4, 5, 6, 7}), 2u);
    EXPECT_EQ(Write({8}), 1u);
    EXPECT_EQ(Values(world_.BytesToPeer()), (Bytes{1, 2, 3, 4, 5, 8}));
    world_.AdvanceTo(1s);
    EXPECT_EQ(peer_.ReceivedValues(), (Bytes{1, 2, 3, 4, 5, 8}));
}

// ---- unplugging ------------------------------------------------------------

TEST_F(VirtualWorldOpenPort, UnplugEndsAWaitingReadAndEveryLaterCall) {
    // Set for 400 ms, in the middle of the 1100 ms the read would wait, so the read has to be
    // ended by the unplug.
    world_.Unplug(kPort, 400ms);
    std::uint8_t buffer[4];
    DWORD count = 0;
    EXPECT_FALSE(world_.ReadFile(handle_, buffer, 4, &count, nullptr));
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_GEN_FAILURE);
    EXPECT_EQ(world_.Now(), 400ms);
    // To the peer, an unplug looks like a close: both lines fall, at the time of the unplug.
    EXPECT_EQ(peer_.Lines().back(), (sim::ScriptedPeer::LineChange{400ms, {false, false}}));
    EXPECT_EQ(world_.Port(kPort).lines, LineState{});

    platform::DCB dcb{};
    platform::COMMTIMEOUTS timeouts{};
    DWORD word = 0;
    // Even CloseHandle fails once the device is gone. The handle is still known, so the error is a
    // general failure and not an invalid handle.
    const std::vector<std::pair<const char*, std::function<BOOL()>>> calls{
        {"GetCommState", [&] { return world_.GetCommState(handle_, &dcb); }},
        {"SetCommTimeouts", [&] { return world_.SetCommTimeouts(handle_, &timeouts); }},
        {"EscapeCommFunction", [&] { return world_.EscapeCommFunction(handle_, platform::SETDTR); }},
        {"ClearCommError", [&] { return world_.ClearCommError(handle_, &word, nullptr); }},
        {"WriteFile", [&] { return world_.WriteFile(handle_, buffer, 4, &word, nullptr); }},
        {"ReadFile", [&] { return world_.ReadFile(handle_, buffer, 4, &word, nullptr); }},
        {"WaitCommEvent", [&] { return world_.WaitCommEvent(handle_, &word, nullptr); }},
        {"CloseHandle", [&] { return world_.CloseHandle(handle_); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(world_.GetLastError(), platform::ERROR_GEN_FAILURE) << name;
    }
    EXPECT_EQ(world_.Now(), 400ms) << "no failing call waits";
    // A port that was unplugged can no longer be found by name, just like one that was never
    // added.
    EXPECT_EQ(OpenName(world_, kPort), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(VirtualWorldOpenPort, BytesInFlightAtTheUnplugNeverArrive) {
    Write({4, 5, 6});
    // The bytes arrive at 1042, 2084 and 3126 us. The unplug at 2085 us comes just after the
    // second, so the third is lost.
    world_.Unplug(kPort, 2 * kBt + 1us);
    world_.AdvanceTo(1s);
    EXPECT_EQ(peer_.ReceivedValues(), (Bytes{4, 5}));
    EXPECT_EQ(world_.Port(kPort).lines, LineState{});
}

TEST_F(VirtualWorldOpenPort, AnUnplugInThePastTakesEffectNow) {
    world_.Sleep(20);
    // With no time given, the unplug is carried out within this call: the peer hears of it at the
    // clock's 20 ms without any further advance.
    world_.Unplug(kPort);
    EXPECT_EQ(peer_.Lines().back(), (sim::ScriptedPeer::LineChange{20ms, {false, false}}));
    DWORD mask = 0;
    EXPECT_FALSE(world_.GetCommMask(handle_, &mask));
    EXPECT_EQ(world_.GetLastError(), platform::ERROR_GEN_FAILURE);
}

// ---- the trace -------------------------------------------------------------

TEST(VirtualWorldTrace, RecordsEveryCallWithTimeArgumentResultAndError) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    sim::ScriptedPeer peer;
    // Sends every host byte back. The time-outs are left as the port came, since this test never
    // sets them, and the length of the read below depends on that.
    peer.Echo();
    world.Attach(kPort, peer);
    const HANDLE h = OpenName(world, kPort);
    platform::DCB dcb{};
    world.GetCommState(h, &dcb);
    dcb.BaudRate = 9600;
    world.SetCommState(h, &dcb);
    world.EscapeCommFunction(h, platform::CLRRTS);
    world.Sleep(16);
    const std::uint8_t out[3] = {0x0B, 0x00, 0x0B};
    DWORD n = 0;
    world.WriteFile(h, out, 3, &n, nullptr);
    std::uint8_t in[8];
    world.ReadFile(h, in, 8, &n, nullptr);
    // The CLRRTS call above was the first use, so the second is the SETDTR that follows, and
    // CLRDTR works again.
    world.FailCall(Call::EscapeCommFunction, 2, 5);
    world.EscapeCommFunction(h, platform::SETDTR);
    world.EscapeCommFunction(h, platform::CLRDTR);
    world.CloseHandle(h);

    // Only calls on the port's interface are listed here. The sleep has its own kind of trace
    // entry and does not appear; escape calls carry the name of their code.
    EXPECT_EQ(world.CallSequence(),
              (std::vector<std::string>{"CreateFileW", "GetCommState", "SetCommState", "EscapeCommFunction(CLRRTS)",
                                        "WriteFile", "ReadFile", "EscapeCommFunction(SETDTR)",
                                        "EscapeCommFunction(CLRDTR)", "CloseHandle"}));
    // These point into the world's own trace, so nothing that could add an entry may be called
    // while they are in use.
    std::vector<const sim::TraceEntry*> calls;
    std::vector<const sim::TraceEntry*> sleeps;
    for (const auto& e : world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Call) calls.push_back(&e);
        if (e.kind == sim::TraceEntry::Kind::Sleep) sleeps.push_back(&e);
    }
    ASSERT_EQ(calls.size(), 9u);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0]->at, Time::zero());
    EXPECT_EQ(sleeps[0]->argument, 16);

    // The indexes here follow the call sequence checked above: 4 is the write, 5 the read, 6 and 7
    // the last two escape calls.
    const sim::TraceEntry& write = *calls[4];
    EXPECT_EQ(write.at, 16ms);
    EXPECT_EQ(write.argument, 3);
    EXPECT_EQ(write.outcome, 3);
    EXPECT_EQ(write.returned, 16ms);
    const sim::TraceEntry& read = *calls[5];
    EXPECT_EQ(read.at, 16ms);
    EXPECT_EQ(read.argument, 8);
    EXPECT_EQ(read.outcome, 3) << "the echo only";
    // Eight bytes were asked for and three came, so the read runs to its deadline: 500 + 8 * 10 =
    // 580 ms after its start at 16 ms.
    EXPECT_EQ(read.returned, 596ms) << "the port's own time-outs: 500 ms + 10 ms per byte";
    EXPECT_EQ(read.result, platform::kTrue);
    EXPECT_EQ(read.port, kPort);
    const sim::TraceEntry& failed = *calls[6];
    EXPECT_EQ(failed.argument, platform::SETDTR);
    EXPECT_EQ(failed.result, platform::kFalse);
    EXPECT_EQ(failed.error, 5u);
    EXPECT_EQ(calls[7]->result, platform::kTrue);
    // The error belongs to the entry's own call, so a success shows 0 even though the call just
    // before it failed with 5.
    EXPECT_EQ(calls[7]->error, 0u);

    // The same list serves for both directions: an echoed byte is not charged a second byte time
    // for its way back.
    const std::vector<Time> wire{Time{16ms} + kBt, Time{16ms} + 2 * kBt, Time{16ms} + 3 * kBt};
    EXPECT_EQ(Values(world.BytesToPeer()), (Bytes{0x0B, 0x00, 0x0B}));
    EXPECT_EQ(Times(world.BytesToPeer()), wire);
    EXPECT_EQ(Values(world.BytesFromPeer()), (Bytes{0x0B, 0x00, 0x0B}));
    EXPECT_EQ(Times(world.BytesFromPeer()), wire) << "an echo arrives as its byte reaches the peer";
}

// ---- console and pause -----------------------------------------------------

TEST(VirtualWorldConsole, WritesFlushesAndPausesAreKeptInOrder) {
    sim::VirtualWorld world;
    std::string seenAtKeyPress;
    // The callback reads the console at the moment of the key press. The prompt is already there
    // but the line break is not, so that break is written after the callback returns.
    world.OnPause([&] { seenAtKeyPress = world.Console(); });
    world.ConsoleWrite("Success\n");
    world.ConsoleFlush();
    world.Pause();
    EXPECT_EQ(world.Pauses(), 1);
    EXPECT_EQ(world.Console(), "Success\nPress any key to continue . . . \n");
    EXPECT_EQ(seenAtKeyPress, "Success\nPress any key to continue . . . ");
    std::vector<sim::TraceEntry::Kind> kinds;
    for (const auto& e : world.Trace()) kinds.push_back(e.kind);
    // The prompt is part of the pause entry and does not show up as a console write of its own.
    EXPECT_EQ(kinds, (std::vector<sim::TraceEntry::Kind>{sim::TraceEntry::Kind::Console, sim::TraceEntry::Kind::Flush,
                                                         sim::TraceEntry::Kind::Pause}));
    EXPECT_EQ(world.Trace()[0].text, "Success\n");
    // Neither console output nor the pause takes any time on the virtual clock.
    EXPECT_EQ(world.Now(), Time::zero());
}

TEST(VirtualWorldClock, SleepMovesTheClockByExactlyItsMilliseconds) {
    sim::VirtualWorld world;
    // The expected time is the plain sum 16 + 0 + 99000. A sleep of 0 is allowed and leaves the
    // clock where it is.
    world.Sleep(16);
    world.Sleep(0);
    world.Sleep(99000);
    EXPECT_EQ(world.Now(), Time{99016ms});
    world.AdvanceTo(1s);  // never backwards
    EXPECT_EQ(world.Now(), Time{99016ms});
}

}  // namespace
