// The frame exchange: Talk, Listen and Transact on both interface types.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "LinkTestSupport.h"
#include "sim/ScriptedPeer.h"
#include "tests/support/Wire.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;
using sim::Call;
using sim::ScriptedPeer;
using sim::Time;
using Bytes = std::vector<std::uint8_t>;

constexpr const char16_t* kPort = u"COM7";
using test_support::kBt;

// A link on a port with a scripted far end.
class Exchange {
public:
    // The world has the port and its far end before MakeLink, which hands back an open link. The
    // opening already uses up port calls, among them one EscapeCommFunction.
    explicit Exchange(Kind kind) : port(world.AddPort(kPort)), kind_(kind) {
        world.Attach(kPort, peer);
        link = MakeLink(kind, kPort, world);
    }

    // Fills in the body alone. Talk computes the checksum and stores it behind the body in the
    // same buffer, so a body of n bytes takes n + 1 places.
    void Body(const Bytes& body) {
        for (std::size_t i = 0; i < body.size(); ++i) link->SendBuffer[i] = body[i];
    }
    // Copies the raw buffer without asking how much arrived, so count should not exceed what the
    // last Listen read.
    Bytes Received(std::size_t count) const {
        return Bytes(link->ReceiveBuffer.get(), link->ReceiveBuffer.get() + count);
    }

    // Takes the starting points that Calls, Sleeps, Elapsed, Writes and Reads count from. It
    // belongs after the setup, or the calls made while opening the link show up in the expected
    // sequences.
    void Mark() {
        callMark_ = world.CallSequence().size();
        traceMark_ = world.Trace().size();
        timeMark_ = world.Now();
        writesMark_ = world.Uses(Call::WriteFile);
        readsMark_ = world.Uses(Call::ReadFile);
    }
    std::vector<std::string> Calls() const { return CallsSince(world, callMark_); }
    std::vector<std::int64_t> Sleeps() const { return SleepsSince(world, traceMark_); }
    Time Elapsed() const { return world.Now() - timeMark_; }
    int Writes() const { return world.Uses(Call::WriteFile) - writesMark_; }
    int Reads() const { return world.Uses(Call::ReadFile) - readsMark_; }
    // Not relative to Mark: these are the bytes sent since the world began.
    Bytes Sent() const {
        Bytes out;
        for (const sim::TimedByte& b : world.BytesToPeer()) out.push_back(b.value);
        return out;
    }

    // RTS as it stands for receive on this interface type.
    bool ReceiveRts() const { return kind_ == Kind::D; }

    // The order of these members matters. port is bound by calling world.AddPort, so world must be
    // built before it; and as members end in reverse order, link goes before the peer and the
    // world it uses.
    sim::VirtualWorld world;
    ScriptedPeer peer;
    sim::PortState& port;
    std::unique_ptr<sAPI_Comm> link;

private:
    Kind kind_;
    std::size_t callMark_ = 0;
    std::size_t traceMark_ = 0;
    Time timeMark_{0};
    int writesMark_ = 0;
    int readsMark_ = 0;
};

// What an operation ended with, as a value to compare field by field. None means that it returned
// normally.
struct Caught {
    enum class Class { None, Comm, Critical, Unknown, Other } cls = Class::None;
    std::int32_t code = 0;
    std::u16string message;
    std::uint32_t system = 0;  // the system error the error carries
};

// Runs f and turns its exception into a value, so that a test can go on to check calls and times.
// The system error is filled in for comm errors alone; for the other classes it stays 0, whatever
// the exception carried.
Caught Outcome(const std::function<void()>& f) {
    Caught c;
    try {
        f();
    } catch (const sAPI_CommError& e) {
        c = {Caught::Class::Comm, e.ErrorCode, Text(e.what()), e.systemError};
    } catch (const sAPI_CriticalError& e) {
        c = {Caught::Class::Critical, e.ErrorCode, Text(e.what())};
    } catch (const sAPI_UnknownError& e) {
        c = {Caught::Class::Unknown, e.ErrorCode, Text(e.what())};
    } catch (...) {
        c.cls = Caught::Class::Other;
    }
    return c;
}

// Spelled as CallsSince reports the calls, with the argument included for EscapeCommFunction. A D
// link receives with RTS set and transmits with it cleared; C2V2 does the reverse.
const std::string kClear = "ClearCommError";
const std::string kSetRts = "EscapeCommFunction(SETRTS)";
const std::string kClrRts = "EscapeCommFunction(CLRRTS)";

// ---- failure rows of Talk and Listen -----------------------------------------------

enum class Op { Talk, Listen };

// One way for a single Talk or Listen to fail, and the trace it must leave. calls, sleeps and
// elapsed count from Mark on and include any switch back to receive after the failure.
struct FailureRow {
    const char* what;
    Kind kind;
    Op op;
    std::function<void(Exchange&)> setup;
    std::int32_t code;
    std::u16string message;
    std::uint8_t modeAfter;  // 2: left as it was
    std::vector<std::string> calls;
    std::vector<std::int64_t> sleeps;  // ms
    Time elapsed;
};

// Eight bytes: seven of body and their checksum, which is 0x00 because 1 ^ 2 ^ 3 and 4 ^ 5 ^ 6 ^ 7
// are both 0.
const Bytes kReply = ScriptedPeer::WithChecksum({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});

std::vector<FailureRow> FailureRows() {
    // The setups run on a link that is already open. Failing call 1 still hits the operation's own
    // WriteFile or ReadFile, since opening the link makes neither.
    const auto closed = [](Exchange& x) { x.link->Close(); };
    const auto failWrite = [](Exchange& x) { x.world.FailCall(Call::WriteFile, 1, platform::ERROR_GEN_FAILURE); };
    const auto failRead = [](Exchange& x) { x.world.FailCall(Call::ReadFile, 1, platform::ERROR_GEN_FAILURE); };
    const auto nothing = [](Exchange&) {};
    // m - 1 bytes, a whole frame's worth but its last byte.
    const auto partial = [](Exchange& x) { x.peer.SendAt(x.world.Now(), {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}); };
    const auto badSum = [](Exchange& x) {
        x.peer.SendAt(x.world.Now(), ScriptedPeer::WithBadChecksum({1, 2, 3, 4, 5, 6, 7}));
    };

    // The port calls of a Talk up to its write. A line switch is a ClearCommError followed by the
    // RTS change, as the Listen rows show, so the clear in front of that pair is Talk's own.
    const std::vector<std::string> dTalk{kClear, kClear, kClrRts, "WriteFile"};
    const std::vector<std::string> cTalk{kClear, kClear, kSetRts, "WriteFile"};
    // Takes a by value, so dTalk and cTalk stay unchanged for the next row.
    const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The times come from three sources. The turnaround pause before a write is 16 ms on D and 15
    // ms on C2V2; a read that runs out costs 1100 ms on D and 3400 ms on C2V2; and bytes on the
    // line cost kBt apiece. So a short D write costs 16 ms plus the 1100 ms of the echo read,
    // while the C2V2 one waits for its 3 bytes to leave. In the Listen rows a failed read call
    // turns the line to receive once more; a short or corrupted reply does not.
    return {
        {"D Talk, closed", Kind::D, Op::Talk, closed, 21, u"Comm Port Not Open", 2, {}, {}, 0ms},
        {"D Talk, write fails",
         Kind::D,
         Op::Talk,
         failWrite,
         14,
         u"Error on Write",
         0,
         plus(dTalk, {kClear, kSetRts}),
         {16},
         16ms},
        // Three of the four bytes go out; their echo is read off the line (none
        // comes here, so the read runs out) before the send counts as failed.
        {"D Talk, short write",
         Kind::D,
         Op::Talk,
         [](Exchange& x) { x.world.ShortWrite(1, 3); },
         14,
         u"Talk: Data Send",
         0,
         plus(dTalk, {"ReadFile", kClear, kSetRts}),
         {16},
         16ms + 1100ms},
        {"D Talk, echo read fails",
         Kind::D,
         Op::Talk,
         failRead,
         17,
         u"The Interface Was Not Detected",
         0,
         plus(dTalk, {"ReadFile", kClear, kSetRts}),
         {16},
         16ms},
        {"C2V2 Talk, closed", Kind::C2V2, Op::Talk, closed, 21, u"Comm Port Not Open", 2, {}, {}, 0ms},
        {"C2V2 Talk, write fails",
         Kind::C2V2,
         Op::Talk,
         failWrite,
         14,
         u"Talk: Write Serial Port",
         0,
         plus(cTalk, {kClear, kClrRts}),
         {15},
         15ms},
        {"C2V2 Talk, wait fails",
         Kind::C2V2,
         Op::Talk,
         [](Exchange& x) { x.world.FailCall(Call::WaitCommEvent, 1, platform::ERROR_GEN_FAILURE); },
         18,
         u"Talk: Write Serial Timed Out",
         0,
         plus(cTalk, {"WaitCommEvent", kClear, kClrRts}),
         {15},
         15ms},
        {"C2V2 Talk, short write",
         Kind::C2V2,
         Op::Talk,
         [](Exchange& x) { x.world.ShortWrite(1, 3); },
         14,
         u"Talk: Data Send",
         0,
         plus(cTalk, {"WaitCommEvent", kClear, kClrRts}),
         {15},
         15ms + 3 * kBt},

        {"D Listen, closed", Kind::D, Op::Listen, closed, 21, u"Comm Port Not Open", 2, {}, {}, 0ms},
        {"D Listen, read fails",
         Kind::D,
         Op::Listen,
         failRead,
         18,
         u"Device Timed Out",
         0,
         {kClear, kSetRts, "ReadFile", kClear, kSetRts},
         {},
         0ms},
        {"D Listen, nothing arrives",
         Kind::D,
         Op::Listen,
         nothing,
         15,
         u"Listen: Partial Data Read",
         0,
         {kClear, kSetRts, "ReadFile"},
         {},
         1100ms},
        {"D Listen, part arrives",
         Kind::D,
         Op::Listen,
         partial,
         15,
         u"Listen: Partial Data Read",
         0,
         {kClear, kSetRts, "ReadFile"},
         {},
         1100ms},
        {"D Listen, wrong checksum",
         Kind::D,
         Op::Listen,
         badSum,
         8,
         u"Checksum Error",
         0,
         {kClear, kSetRts, "ReadFile"},
         {},
         8 * kBt},
        {"C2V2 Listen, closed", Kind::C2V2, Op::Listen, closed, 21, u"Comm Port Not Open", 2, {}, {}, 0ms},
        {"C2V2 Listen, read fails",
         Kind::C2V2,
         Op::Listen,
         failRead,
         15,
         u"Listen: Serial Port Read",
         0,
         {kClear, kClrRts, "ReadFile"},
         {},
         0ms},
        {"C2V2 Listen, nothing arrives",
         Kind::C2V2,
         Op::Listen,
         nothing,
         18,
         u"Listen: Serial Port Timed Out",
         0,
         {kClear, kClrRts, "ReadFile"},
         {},
         3400ms},
        {"C2V2 Listen, part arrives",
         Kind::C2V2,
         Op::Listen,
         partial,
         15,
         u"Listen: Partial Data Read",
         0,
         {kClear, kClrRts, "ReadFile"},
         {},
         3400ms},
        {"C2V2 Listen, wrong checksum",
         Kind::C2V2,
         Op::Listen,
         badSum,
         8,
         u"Listen: Bad Checksum ",
         0,
         {kClear, kClrRts, "ReadFile"},
         {},
         8 * kBt},
    };
}

TEST(TalkListenFailures, EachRowThrowsItsCodeAndTextAndLeavesItsLineMode) {
    for (const FailureRow& row : FailureRows()) {
        SCOPED_TRACE(row.what);
        // Each row gets its own world, so no queued bytes, faults or call counts pass from one row
        // to the next.
        Exchange x(row.kind);
        x.link->SetLineMode(2);  // neither mode: shows whether the operation switched
        x.Body({0x0F, 0x00, 0x00});
        // Comes after the body and the line mode, because the closed rows shut the link here, and
        // before Mark, so that the setup itself is not counted.
        row.setup(x);
        x.Mark();

        // Talk's length leaves the checksum out and Listen's includes it: 3 stands for four bytes
        // on the wire, 8 for seven and their checksum.
        const Caught got = Outcome([&] { row.op == Op::Talk ? x.link->Talk(3) : x.link->Listen(8); });
        EXPECT_EQ(got.cls, Caught::Class::Comm);
        EXPECT_EQ(got.code, row.code);
        EXPECT_EQ(got.message, row.message) << Narrow(got.message);
        // A failed call's own error, not that of the line switch after it.
        const bool callFailed = std::string(row.what).find(" fails") != std::string::npos;
        // callFailed is taken from the row's name, so the wording counts: a row that injects a
        // failing call needs " fails" in its name, space included, and the other rows must do
        // without it.
        EXPECT_EQ(got.system, callFailed ? platform::ERROR_GEN_FAILURE : 0u);
        EXPECT_EQ(x.link->LineMode, row.modeAfter);
        // A closed link is refused before the line is touched, so mode 2 survives and there is no
        // RTS state to expect.
        if (row.modeAfter == 0) {
            EXPECT_EQ(x.port.lines.rts, x.ReceiveRts());
        }
        EXPECT_EQ(x.Calls(), row.calls);
        EXPECT_EQ(x.Sleeps(), row.sleeps);
        EXPECT_EQ(x.Elapsed(), row.elapsed);
    }
}

// ---- frames on the wire ----------------------------------------------------------

class WireTest : public ::testing::TestWithParam<Kind> {};

TEST_P(WireTest, TheBodyGoesOutWithItsChecksumOneByteTimeApartAfterTheTurnaround) {
    Exchange x(GetParam());
    x.Body({0x05, 0x00, 0x03, 0x01, 0x90, 0x28});
    x.Mark();
    // No echo is scripted, yet Talk returns normally on D too, once its echo read has run out.
    x.link->Talk(6);

    EXPECT_EQ(x.Sent(), (Bytes{0x05, 0x00, 0x03, 0x01, 0x90, 0x28, 0xBF}));
    EXPECT_EQ(x.link->SendBuffer[6], 0xBF);
    const Time pause = GetParam() == Kind::D ? 16ms : 15ms;
    const auto wire = x.world.BytesToPeer();
    // A byte is stamped when it has fully arrived: the first comes one kBt after the pause, the
    // last of the seven 7 * kBt after it.
    for (std::size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(wire[i].at, pause + kBt * static_cast<int>(i + 1)) << i;
    // The peer saw the line turned to transmit before the first byte.
    ASSERT_FALSE(x.peer.Lines().empty());
    EXPECT_EQ(x.peer.Lines().back().lines.rts, GetParam() == Kind::C2V2);
    // The switch is made at time 0, so the whole turnaround pause lies between it and the first
    // byte.
    EXPECT_EQ(x.peer.Lines().back().at, Time::zero());
    EXPECT_EQ(x.link->LineMode, 1);
}

TEST_P(WireTest, TheResetCommandGoesOutAndTheLineStaysInTransmit) {
    Exchange x(GetParam());
    x.peer.Echo();
    x.Body({0x0B, 0x00, 0x00});
    x.Mark();
    // With a reply length of 0 the Listen does nothing, and it is Listen that would turn the line
    // back to receive.
    x.link->Transact(3, 0);

    EXPECT_EQ(x.Sent(), (Bytes{0x0B, 0x00, 0x00, 0x0B}));
    EXPECT_EQ(x.link->LineMode, 1);
    EXPECT_EQ(x.port.lines.rts, GetParam() == Kind::C2V2);
    if (GetParam() == Kind::D) {
        // Only the echo is read.
        EXPECT_EQ(x.Calls(), (std::vector<std::string>{kClear, kClear, kClrRts, "WriteFile", "ReadFile"}));
        EXPECT_EQ(x.Received(4), (Bytes{0x0B, 0x00, 0x00, 0x0B}));
        // The echo comes in while the frame goes out, so reading it adds nothing to the four byte
        // times.
        EXPECT_EQ(x.Elapsed(), 16ms + 4 * kBt);
    } else {
        EXPECT_EQ(x.Calls(), (std::vector<std::string>{kClear, kClear, kSetRts, "WriteFile", "WaitCommEvent"}));
        EXPECT_EQ(x.Sleeps(), (std::vector<std::int64_t>{15, 10}));
        // The 4 * kBt pass in WaitCommEvent, which lasts until the bytes have left; the 10 ms
        // pause comes on top.
        EXPECT_EQ(x.Elapsed(), 15ms + 4 * kBt + 10ms);
    }
}

TEST_P(WireTest, ARoundTripLeavesTheReplyInTheReceiveBufferAndTheLineInReceive) {
    Exchange x(GetParam());
    // A D link reads back what it sent before it looks for the reply. A C2V2 link reads nothing
    // but the reply and would take an echo for it.
    if (GetParam() == Kind::D) x.peer.Echo();
    x.peer.Answer(4, kReply);
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    x.link->Transact(3, 8);

    EXPECT_EQ(x.Received(8), kReply);
    EXPECT_EQ(x.link->LineMode, 0);
    EXPECT_EQ(x.port.lines.rts, x.ReceiveRts());
    EXPECT_EQ(x.peer.ReceivedValues(), (Bytes{0x0F, 0x00, 0x00, 0x0F}));
    if (GetParam() == Kind::D) {
        EXPECT_EQ(x.Calls(), (std::vector<std::string>{kClear, kClear, kClrRts, "WriteFile", "ReadFile", kClear,
                                                       kSetRts, "ReadFile"}));
        // The peer answers once it has the fourth byte, so the eight reply bytes follow the
        // request and are waited for in full.
        EXPECT_EQ(x.Elapsed(), 16ms + 4 * kBt + 8 * kBt);
    } else {
        EXPECT_EQ(x.Calls(), (std::vector<std::string>{kClear, kClear, kSetRts, "WriteFile", "WaitCommEvent", kClear,
                                                       kClrRts, "ReadFile"}));
        // The reply started when the request had arrived; by the end of the 10 ms
        // pause it is all in the input queue.
        EXPECT_EQ(x.Elapsed(), 15ms + 4 * kBt + 10ms);
    }
}

TEST_P(WireTest, TheLargestFramesFitAndOneByteMoreIsRefusedBeforeAnyPortCall) {
    Exchange x(GetParam());
    x.Body(Bytes(255, 0x11));
    x.Mark();
    x.link->Talk(255);
    EXPECT_EQ(x.Sent().size(), 256u);
    // An odd number of equal bytes XORs to that byte, and the checksum lands at index 255, the
    // last place the length limit allows.
    EXPECT_EQ(x.link->SendBuffer[255], 0x11);

    // The limit is 256 bytes on the wire. Send lengths leave out the checksum and so stop at 255,
    // while reply lengths include it. Adding the checksum byte to INT32_MAX would overflow, so
    // that length needs refusing without the sum. Transact(3, 257) has to be refused before the
    // request goes out, not when the reply is due.
    for (const auto& [what, op] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"Talk(256)", [&] { x.link->Talk(256); }},
             {"Talk(max)", [&] { x.link->Talk(INT32_MAX); }},
             {"Listen(257)", [&] { x.link->Listen(257); }},
             {"Listen(-1)", [&] { x.link->Listen(-1); }},
             {"Transact(256, 8)", [&] { x.link->Transact(256, 8); }},
             {"Transact(3, 257)", [&] { x.link->Transact(3, 257); }},
             {"Transact(3, -1)", [&] { x.link->Transact(3, -1); }},
         }) {
        SCOPED_TRACE(what);
        x.Mark();
        const Caught got = Outcome(op);
        EXPECT_EQ(got.cls, Caught::Class::Critical);
        EXPECT_EQ(got.code, 2);
        EXPECT_EQ(got.message, u"Buffer Overrun");
        EXPECT_TRUE(x.Calls().empty());
        // This also rules out a retry, whose 100 ms pause would show here.
        EXPECT_EQ(x.Elapsed(), Time::zero());
    }

    // The line is still in transmit from Talk(255), so this Listen turns it before it reads.
    x.peer.SendAt(x.world.Now(), ScriptedPeer::WithChecksum(Bytes(255, 0x22)));
    x.link->Listen(256);
    EXPECT_EQ(x.link->ReceiveBuffer[255], 0x22);  // 255 equal bytes XOR to one of them
}

TEST_P(WireTest, ANegativeBodyIsRefusedByTheChecksumBeforeAnyPortCall) {
    Exchange x(GetParam());
    // A negative send length fails in the checksum step, so the text differs from the Buffer
    // Overrun that a negative reply length gives. Neither is a comm error, so Transact does not
    // retry.
    for (const auto& op :
         std::vector<std::function<void()>>{[&] { x.link->Talk(-1); }, [&] { x.link->Transact(-1, 8); }}) {
        x.Mark();
        const Caught got = Outcome(op);
        EXPECT_EQ(got.cls, Caught::Class::Critical);
        EXPECT_EQ(got.code, 2);
        EXPECT_EQ(got.message, u"Attempt to checksum Null buffer");
        EXPECT_TRUE(x.Calls().empty());
        EXPECT_TRUE(x.Sleeps().empty());
    }
}

TEST_P(WireTest, NothingAtAllHappensForEmptyLengthsEvenOnAClosedLink) {
    Exchange x(GetParam());
    // With a length of 3 or 8 a closed link throws code 21, so a length of 0 has to be recognised
    // before that check.
    x.link->Close();
    x.Mark();
    EXPECT_NO_THROW(x.link->Transact(0, 0));
    EXPECT_NO_THROW(x.link->Talk(0));
    EXPECT_NO_THROW(x.link->Listen(0));
    EXPECT_TRUE(x.Calls().empty());
    EXPECT_TRUE(x.Sleeps().empty());
    EXPECT_EQ(x.Elapsed(), Time::zero());
}

TEST_P(WireTest, AListenBeforeAnyTalkTurnsTheLineAndASecondOneLeavesItAlone) {
    Exchange x(GetParam());
    const Time deadline = GetParam() == Kind::D ? 1100ms : 3400ms;
    // Two bytes come in time for the first read; the rest arrive after it gave up.
    Bytes wire{0xA1, 0xA2};
    // Six bytes with the checksum: 0x10 ^ 0x20 ^ 0x30 ^ 0x40 ^ 0x50 = 0x10.
    const Bytes frame = ScriptedPeer::WithChecksum({0x10, 0x20, 0x30, 0x40, 0x50});
    wire.insert(wire.end(), frame.begin(), frame.end());
    // The two stray bytes are complete at deadline - kBt and at the deadline itself, so the first
    // read holds both when it gives up. The frame follows without a gap.
    x.peer.SendAt(deadline - 2 * kBt, wire);
    x.Mark();

    const Caught first = Outcome([&] { x.link->Listen(8); });
    EXPECT_EQ(first.code, 15);
    EXPECT_EQ(first.message, u"Listen: Partial Data Read");
    EXPECT_EQ(x.Calls(), (std::vector<std::string>{kClear, GetParam() == Kind::D ? kSetRts : kClrRts, "ReadFile"}));
    EXPECT_EQ(x.Elapsed(), deadline);

    // The late bytes were not discarded: the next read takes them.
    x.Mark();
    x.link->Listen(6);
    // The line is already in receive, so neither the clear nor the RTS change is made again.
    EXPECT_EQ(x.Calls(), (std::vector<std::string>{"ReadFile"}));
    EXPECT_EQ(x.Received(6), frame);
    EXPECT_EQ(x.world.Now(), deadline + 6 * kBt);
}

TEST_P(WireTest, AOneByteReplyNeverPasses) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x5A}, std::uint8_t{0xFF}}) {
        Exchange x(GetParam());
        x.peer.SendAt(Time::zero(), {value});
        // One byte is all checksum and no body. That counts as a mismatch whatever its value, so
        // 0x00 fails as well, though it equals the XOR of nothing.
        const Caught got = Outcome([&] { x.link->Listen(1); });
        EXPECT_EQ(got.code, 8) << int{value};
        EXPECT_EQ(got.message, GetParam() == Kind::D ? u"Checksum Error" : u"Listen: Bad Checksum ");
    }
}

INSTANTIATE_TEST_SUITE_P(BothTypes, WireTest, ::testing::Values(Kind::D, Kind::C2V2),
                         [](const auto& info) { return info.param == Kind::D ? "D" : "C2V2"; });

// ---- what the D-type Talk does not judge -------------------------------------------

TEST(DTypeTalk, AMissingShortOrAlteredEchoIsNoError) {
    struct Case {
        const char* what;
        std::function<void(ScriptedPeer&)> script;
    };
    for (const Case& c : {Case{"missing", [](ScriptedPeer&) {}},
                          Case{"short",
                               [](ScriptedPeer& p) {
                                   p.Answer(4, {0x0F, 0x00});
                               }},
                          Case{"altered", [](ScriptedPeer& p) {
                                   p.Answer(4, {0xDE, 0xAD, 0xBE, 0xEF});
                               }}}) {
        SCOPED_TRACE(c.what);
        Exchange x(Kind::D);
        c.script(x.peer);
        x.Body({0x0F, 0x00, 0x00});
        // Talk reads the echo to take it off the line but neither counts nor compares it. An echo
        // read whose call fails is another matter: that gives code 17.
        EXPECT_NO_THROW(x.link->Talk(3));
        EXPECT_EQ(x.link->LineMode, 1);
    }
}

// A write that reports fewer bytes than the frame has is a failed send, as on
// the other type; only the echo of what went out is read, so the retry reads
// its own echo and its own reply.
TEST(DTypeTalk, AShortWriteFailsOnceItsEchoIsOffTheLine) {
    Exchange x(Kind::D);
    // Ignore(2) uses up the two bytes of the short write, so Answer(4) counts from the first byte
    // of the next request.
    x.peer.Echo().Ignore(2).Answer(4, kReply);
    x.world.ShortWrite(1, 2);
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    const Caught got = Outcome([&] { x.link->Talk(3); });
    EXPECT_EQ(got.cls, Caught::Class::Comm);
    EXPECT_EQ(got.code, 14);
    EXPECT_EQ(got.message, u"Talk: Data Send");
    EXPECT_EQ(x.Sent(), (Bytes{0x0F, 0x00}));
    EXPECT_EQ(x.Elapsed(), 16ms + 2 * kBt);  // the two echoed bytes, no time-out
    EXPECT_EQ(x.world.Port(kPort).lines.rts, true) << "turned back to receive";

    // Had the two echoed bytes stayed in the queue, this Talk would take them as part of its own
    // echo, and the reply would be read two bytes out of step.
    x.link->Transact(3, 8);
    EXPECT_EQ(x.Received(8), kReply);
}

TEST(DTypeTalk, AWriteThatTakesNothingReadsNoEcho) {
    Exchange x(Kind::D);
    // The write succeeds but reports 0 bytes. The echo read is then skipped, which saves its 1100
    // ms time-out.
    x.world.ShortWrite(1, 0);
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    const Caught got = Outcome([&] { x.link->Talk(3); });
    EXPECT_EQ(got.code, 14);
    EXPECT_EQ(x.Reads(), 0);
    EXPECT_EQ(x.Elapsed(), 16ms);
}

TEST(DTypeTalk, ClearsALatchedLineErrorBeforeWriting) {
    Exchange x(Kind::D);  // abort-on-error is on for this type
    x.peer.Echo().Answer(4, kReply);
    // With abort-on-error on, Win32 refuses further reads and writes after a line error until
    // ClearCommError is called.
    x.world.LineError(kPort, platform::CE_FRAME, Time::zero());
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    x.link->Transact(3, 8);
    // A single write shows that the first attempt went through; a refused write would have been
    // retried.
    EXPECT_EQ(x.Writes(), 1);
    EXPECT_EQ(x.Received(8), kReply);
}

TEST(DTypeListen, ALineErrorAbortsTheReadAndTheRetryGetsThrough) {
    Exchange x(Kind::D);
    x.peer.Echo().Ignore(4).Answer(4, kReply);
    x.Body({0x0F, 0x00, 0x00});
    // At 500 ms the first attempt has finished sending and is inside its reply read, which would
    // otherwise run until about 1120 ms.
    x.world.LineError(kPort, platform::CE_OVERRUN, 500ms);
    x.Mark();
    x.link->Transact(3, 8);

    EXPECT_EQ(x.Received(8), kReply);
    EXPECT_EQ(x.Writes(), 2);
    // The 16s are the turnaround pauses of the two requests, the 100 the pause before the retry.
    // The 12 byte times in the sum below are four of echo and eight of reply.
    EXPECT_EQ(x.Sleeps(), (std::vector<std::int64_t>{16, 100, 16}));
    // The aborted read ends at the error; the switch back to receive clears it.
    EXPECT_EQ(x.Elapsed(), 500ms + 100ms + 16ms + 12 * kBt);
    const auto calls = x.Calls();
    // The last pair repeats the switch to receive although the line is there already: a failed
    // read forces it, while a plain Listen in that state goes straight to ReadFile.
    const std::vector<std::string> firstAttempt{kClear, kClear,  kClrRts,    "WriteFile", "ReadFile",
                                                kClear, kSetRts, "ReadFile", kClear,      kSetRts};
    // Guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(calls.size(), firstAttempt.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(firstAttempt.size())),
              firstAttempt);
}

// ---- Transact: attempts, pauses, the error that reaches the caller ------------------

class TransactTest : public ::testing::TestWithParam<Kind> {
protected:
    // The pauses of one attempt whose Talk returns.
    std::vector<std::int64_t> AttemptSleeps() const {
        // C2V2 pauses before the write and again after it, D before it alone. A C2V2 attempt whose
        // write falls short has no second pause, so this list does not fit it.
        return GetParam() == Kind::D ? std::vector<std::int64_t>{16} : std::vector<std::int64_t>{15, 10};
    }
};

TEST_P(TransactTest, GivesUpAfterFourAttemptsWithTheErrorOfTheLast) {
    Exchange x(GetParam());
    if (GetParam() == Kind::D) x.peer.Echo();
    // Three attempts get no reply, the fourth a corrupted one.
    x.peer.Ignore(4).Ignore(4).Ignore(4).Answer(4, ScriptedPeer::WithBadChecksum({1, 2, 3, 4, 5, 6, 7}));
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();

    const Caught got = Outcome([&] { x.link->Transact(3, 8); });
    EXPECT_EQ(got.cls, Caught::Class::Comm);
    // The first three attempts end with code 15 on D and 18 on C2V2 for want of a reply, so 8 can
    // come from the fourth alone.
    EXPECT_EQ(got.code, 8);
    EXPECT_EQ(got.message, GetParam() == Kind::D ? u"Checksum Error" : u"Listen: Bad Checksum ");

    EXPECT_EQ(x.Writes(), 4);                             // four Talks
    EXPECT_EQ(x.Reads(), GetParam() == Kind::D ? 8 : 4);  // each followed by its Listen
    std::vector<std::int64_t> sleeps;
    // Four attempts have three pauses between them: none before the first, and none after the last
    // when Transact gives up.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) sleeps.push_back(100);
        for (std::int64_t s : AttemptSleeps()) sleeps.push_back(s);
    }
    EXPECT_EQ(x.Sleeps(), sleeps);
    // Every retry sends the whole request again, with the same checksum.
    EXPECT_EQ(x.peer.ReceivedValues(), (Bytes{0x0F, 0, 0, 0x0F, 0x0F, 0, 0, 0x0F, 0x0F, 0, 0, 0x0F, 0x0F, 0, 0, 0x0F}));
    // The link stays usable.
    EXPECT_TRUE(x.link->Opened());
}

TEST_P(TransactTest, OneFailedAttemptCostsOnePauseAndTheSecondSucceeds) {
    Exchange x(GetParam());
    if (GetParam() == Kind::D) x.peer.Echo();
    // Three bytes of the eight asked for make the first read run out. That read takes them off the
    // queue, so they do not get in front of the second reply.
    x.peer.Answer(4, {0x01, 0x02, 0x03}).Answer(4, kReply);  // first reply short
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    x.link->Transact(3, 8);

    EXPECT_EQ(x.Received(8), kReply);
    EXPECT_EQ(x.Writes(), 2);
    std::vector<std::int64_t> sleeps = AttemptSleeps();
    sleeps.push_back(100);
    for (std::int64_t s : AttemptSleeps()) sleeps.push_back(s);
    EXPECT_EQ(x.Sleeps(), sleeps);
    const Time readTimeout = GetParam() == Kind::D ? 1100ms : 3400ms;
    const Time talk = GetParam() == Kind::D ? 16ms + 4 * kBt : 15ms + 4 * kBt + 10ms;
    // The first attempt waits out its read; the second gets the whole reply.
    const Time second = GetParam() == Kind::D ? 16ms + 12 * kBt : 15ms + 4 * kBt + 10ms;
    // On C2V2 the second attempt adds no time for the reply: at about 1.04 ms a byte, all eight
    // arrive within the 10 ms pause.
    EXPECT_EQ(x.Elapsed(), talk + readTimeout + 100ms + second);
}

// A short write is retried like any failed send: three short attempts, the
// fourth whole; four short ones give up with the send's own error.
TEST_P(TransactTest, ShortWritesAreRetriedAndTheLastOneReported) {
    for (int shortAttempts : {3, 4}) {
        SCOPED_TRACE(shortAttempts);
        Exchange x(GetParam());
        if (GetParam() == Kind::D) x.peer.Echo();
        // A short attempt puts a single byte on the wire and needs an Ignore of its own, so that
        // the answer waits for a whole request.
        for (int i = 0; i < shortAttempts; ++i) x.peer.Ignore(1);
        x.peer.Answer(4, kReply);
        // From write 1 on, this many writes in a row take one byte each.
        x.world.ShortWrite(1, 1, shortAttempts);
        x.Body({0x0F, 0x00, 0x00});
        x.Mark();
        const Caught got = Outcome([&] { x.link->Transact(3, 8); });
        EXPECT_EQ(x.Writes(), 4);
        if (shortAttempts == 4) {
            EXPECT_EQ(got.cls, Caught::Class::Comm);
            EXPECT_EQ(got.code, 14);
            EXPECT_EQ(got.message, u"Talk: Data Send");
            EXPECT_EQ(x.peer.ReceivedValues(), (Bytes{0x0F, 0x0F, 0x0F, 0x0F}));
        } else {
            EXPECT_EQ(got.cls, Caught::Class::None);
            EXPECT_EQ(x.Received(8), kReply);
            // Three single first bytes, then the full frame: a retry starts again from the
            // beginning instead of sending the rest.
            EXPECT_EQ(x.peer.ReceivedValues(), (Bytes{0x0F, 0x0F, 0x0F, 0x0F, 0, 0, 0x0F}));
        }
        std::vector<std::int64_t> sleeps;
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (attempt > 0) sleeps.push_back(100);
            // attempt counts from 0: with three short writes, attempts 0 to 2 are short and 3 is
            // whole; with four, none is whole.
            const bool whole = attempt >= shortAttempts;
            // A short C2/V2-type attempt ends before the pause after the write.
            sleeps.push_back(GetParam() == Kind::D ? 16 : 15);
            if (whole && GetParam() == Kind::C2V2) sleeps.push_back(10);
        }
        EXPECT_EQ(x.Sleeps(), sleeps);
    }
}

TEST_P(TransactTest, ALineSwitchThatFailsEndsTheExchangeAtOnce) {
    struct Case {
        const char* what;
        std::function<void(sim::VirtualWorld&)> faults;
        int writes;
    };
    for (const Case& c : {
             // The switch to transmit (SetDTR was the first EscapeCommFunction).
             Case{"turning to transmit",
                  [](sim::VirtualWorld& w) { w.FailCall(Call::EscapeCommFunction, 2, platform::ERROR_ACCESS_DENIED); },
                  0},
             // A write fails, and so does the switch back: that error takes its place.
             Case{"turning back after a failed write",
                  [](sim::VirtualWorld& w) {
                      w.FailCall(Call::WriteFile, 1, platform::ERROR_GEN_FAILURE);
                      // Number 3 is the switch back: 1 was SetDTR during the opening and 2 the
                      // switch to transmit.
                      w.FailCall(Call::EscapeCommFunction, 3, platform::ERROR_ACCESS_DENIED);
                  },
                  1},
         }) {
        SCOPED_TRACE(c.what);
        Exchange x(GetParam());
        x.Body({0x0F, 0x00, 0x00});
        c.faults(x.world);
        x.Mark();
        const Caught got = Outcome([&] { x.link->Transact(3, 8); });
        // The error of a line switch is no comm error, so Transact does not retry and the caller
        // gets it from the first attempt.
        EXPECT_EQ(got.cls, Caught::Class::Unknown);
        EXPECT_EQ(got.code, 1);
        // The name is SetRTS for both directions of the switch, even where the call was CLRRTS;
        // the 5 is ERROR_ACCESS_DENIED.
        EXPECT_EQ(got.message, u"SetRTS : 5");
        EXPECT_EQ(x.Writes(), c.writes);
        for (std::int64_t s : x.Sleeps()) EXPECT_NE(s, 100) << "retried";
        // Nothing but the one turnaround pause that came before a failed write.
        const std::int64_t turnaround = GetParam() == Kind::D ? 16 : 15;
        // The switch comes before the pause, so a failed switch to transmit leaves no sleep at
        // all.
        EXPECT_EQ(x.Sleeps(), c.writes == 0 ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{turnaround});
        EXPECT_EQ(x.Elapsed(), std::chrono::milliseconds(c.writes == 0 ? 0 : turnaround));
        EXPECT_EQ(x.Reads(), 0);
    }
}

TEST_P(TransactTest, AOneByteReplyFailsAllFourAttempts) {
    Exchange x(GetParam());
    if (GetParam() == Kind::D) x.peer.Echo();
    for (int i = 0; i < 4; ++i) x.peer.Answer(4, {0x00});
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    const Caught got = Outcome([&] { x.link->Transact(3, 1); });
    EXPECT_EQ(got.code, 8);
    EXPECT_EQ(x.Writes(), 4);
    // Nothing is left in the script, so the four requests used up the four answers.
    EXPECT_EQ(x.peer.PendingFrames(), 0u);
}

TEST_P(TransactTest, AReplyAloneIsRetriedWithoutSendingAnything) {
    Exchange x(GetParam());
    x.Mark();
    // A send length of 0 leaves out the turnaround pause, and on C2V2 the 10 ms pause after the
    // write as well.
    const Caught got = Outcome([&] { x.link->Transact(0, 8); });
    EXPECT_EQ(got.cls, Caught::Class::Comm);
    // Silence is a time-out, 18, on C2V2, while D reports it as a partial read, 15.
    EXPECT_EQ(got.code, GetParam() == Kind::D ? 15 : 18);
    EXPECT_EQ(x.Writes(), 0);
    // The line is turned to receive once; the retries find it there.
    EXPECT_EQ(x.Calls(), (std::vector<std::string>{kClear, GetParam() == Kind::D ? kSetRts : kClrRts, "ReadFile",
                                                   "ReadFile", "ReadFile", "ReadFile"}));
    EXPECT_EQ(x.Sleeps(), (std::vector<std::int64_t>{100, 100, 100}));
    const Time readTimeout = GetParam() == Kind::D ? 1100ms : 3400ms;
    // There is no wire time in the sum, as nothing was sent and nothing came: 4 * 1100 + 300 =
    // 4700 ms on D and 4 * 3400 + 300 = 13900 ms on C2V2.
    EXPECT_EQ(x.Elapsed(), 4 * readTimeout + 3 * 100ms);
}

TEST_P(TransactTest, EachCallStartsWithItsOwnRetries) {
    Exchange x(GetParam());
    x.Body({0x0F, 0x00, 0x00});
    // The peer has no answer scripted, so both calls use up their attempts. A count kept in the
    // link from one call to the next would leave the second with fewer than four writes.
    for (int call = 0; call < 2; ++call) {
        x.Mark();
        EXPECT_EQ(Outcome([&] { x.link->Transact(3, 8); }).cls, Caught::Class::Comm);
        EXPECT_EQ(x.Writes(), 4);
    }
}

// On this link nothing but the reply is read, so the late bytes show up whole.
TEST(C2V2Transact, ALateReplyOfAFailedAttemptIsReadByTheNextAttempt) {
    Exchange x(Kind::C2V2);
    // The reply of the first attempt starts arriving just after that attempt's read gave up.
    const Time frameEnd = 15ms + 4 * kBt;
    // After the request has arrived come the 10 ms pause and then the full read time-out.
    const Time readEnd = frameEnd + 10ms + 3400ms;
    // The delay counts from the arrival of the request. It is 3410 ms, so the first reply byte is
    // complete one kBt after the read gave up.
    x.peer.Answer(4, kReply, readEnd - frameEnd);
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    x.link->Transact(3, 8);

    EXPECT_EQ(x.Received(8), kReply);
    EXPECT_EQ(x.Writes(), 2);
    const auto fromPeer = x.world.BytesFromPeer();
    // Eight bytes in all: the second request got no answer of its own, so the reply that was read
    // is the one to the first.
    ASSERT_EQ(fromPeer.size(), 8u);
    EXPECT_EQ(fromPeer.front().at, readEnd + kBt);
    // The reply comes in during the 100 ms pause. The second read finds it complete and adds no
    // time.
    EXPECT_EQ(x.Elapsed(), readEnd + 100ms + 15ms + 4 * kBt + 10ms);
}

INSTANTIATE_TEST_SUITE_P(BothTypes, TransactTest, ::testing::Values(Kind::D, Kind::C2V2),
                         [](const auto& info) { return info.param == Kind::D ? "D" : "C2V2"; });

// What a Transact that gives up costs: 4 attempts and 3 pauses, each attempt its
// turnaround pause, its wire time and its time-outs, nothing else.
struct GiveUpCase {
    const char* name;
    Kind kind;
    bool echo;
    // How long one attempt lasts when no reply comes. The four attempts are alike, so the test
    // simply multiplies this.
    Time attempt;
    std::int32_t code;
    std::u16string message;
};

class GiveUpTimeTest : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(GiveUpTimeTest, IsTheSumOfPausesTimeoutsAndWireTime) {
    const GiveUpCase& c = GetParam();
    Exchange x(c.kind);
    // Without an echo a D link waits out a second read time-out in every attempt, which is the
    // difference between D_echo and D_silent.
    if (c.echo) x.peer.Echo();
    x.Body({0x0F, 0x00, 0x00});
    x.Mark();
    const Caught got = Outcome([&] { x.link->Transact(3, 8); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
    // For D_silent this is 4 * 2216 ms + 300 ms = 9164 ms.
    EXPECT_EQ(x.Elapsed(), 4 * c.attempt + 3 * 100ms);
}

INSTANTIATE_TEST_SUITE_P(
    NoReply, GiveUpTimeTest,
    ::testing::Values(
        // About 4.8 s: the 4-byte echo returns, the reply read runs out.
        GiveUpCase{"D_echo", Kind::D, true, 16ms + 4 * kBt + 1100ms, 15, u"Listen: Partial Data Read"},
        // About 9.2 s: the echo read runs out as well.
        GiveUpCase{"D_silent", Kind::D, false, 16ms + 1100ms + 1100ms, 15, u"Listen: Partial Data Read"},
        // About 14.0 s: the wait for the empty queue, 10 ms, the long reply read.
        GiveUpCase{"C2V2", Kind::C2V2, false, 15ms + 4 * kBt + 10ms + 3400ms, 18, u"Listen: Serial Port Timed Out"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
