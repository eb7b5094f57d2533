// Replies that come otherwise than asked, on the virtual world: late, with a
// stray byte behind them, twice, or trickling. The link's own attempts never
// throw away what is pending, so on an interface that lets every byte through
// such bytes shift every later reply of those attempts. The tool lets the line
// go quiet, discards what came and makes the read again: the backup comes out
// byte for byte, and the schedule after the repair is the undisturbed one.
#include <gtest/gtest.h>

#include "ToolTestSupport.h"
#include "sim/ScriptedPeer.h"
#include "tool/BackupFile.h"
#include "tool/Failure.h"
#include "tool/ReadPlan.h"
#include "tool/Session.h"
#include "unit/device/DeviceTestSupport.h"

namespace {

using namespace tool_test;
using test_support::kBt;

std::vector<std::uint8_t> ReadRequest(std::uint32_t address, std::uint32_t count) {
    return device_test::Framed({0x05, 0x00, 0x03, static_cast<std::uint8_t>(address >> 8),
                                static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count)});
}

// Identify and the identity block are replies 1 and 2, so reply 13 answers
// memory read 10 (120 bytes at 0x04B0). A late or trickling reply 13 disturbs
// that read; a stray byte or a copy behind it disturbs the next (0x0528).
constexpr int kReply = 13;
constexpr std::uint32_t kRead10 = 0x04B0;
constexpr std::uint32_t kRead11 = 0x0528;

// A reply that starts 50 ms after its read has given up: the read times out
// 1100 ms (D-type) or 3400 ms (C2/V2-type, whose read begins 10 ms after the
// request) after the request, whose reply would have begun 5 or 20 ms after it.
constexpr Time kLateD = 1100ms + 50ms - sim::kTurnaroundD;
constexpr Time kLateC2V2 = 10ms + 3400ms + 50ms - sim::kTurnaroundC2V2;

struct Disturbance {
    const char* name;
    sim::Computer computer;
    void (*arrange)(sim::Faults&);
    std::uint32_t address;  // the read that meets the fault
    // Every pause from that read's own 500 ms to the next read's, in order.
    std::vector<std::int64_t> pauses;
    int requests;     // the request frames for that address
    int quietRounds;  // the tool's waits of 200 ms before it reads again (0: it does not)
};

// The D-type link's four attempts (16 ms to transmit, 100 ms between), the
// tool's quiet waits (the first finds the bytes still to come, the second a
// quiet line), then the read again.
const std::vector<std::int64_t> kFourAttemptsThenAgainD = {500, 16, 100, 16, 100, 16, 100, 16, 200, 200, 500, 16};

const Disturbance kDisturbances[] = {
    {"D9Late", sim::Computer::D9,
     [](sim::Faults& f) {
         f.lateReply = kReply;
         f.lateReplyBy = kLateD;
     },
     kRead10, kFourAttemptsThenAgainD, 5, 2},
    {"D9StrayByte", sim::Computer::D9, [](sim::Faults& f) { f.strayByteAfterReply = kReply; }, kRead11,
     kFourAttemptsThenAgainD, 5, 2},
    {"D9Duplicated", sim::Computer::D9, [](sim::Faults& f) { f.duplicatedReply = kReply; }, kRead11,
     kFourAttemptsThenAgainD, 5, 2},
    // 127 bytes at 12 ms each outlast the 1100 ms time-out.
    {"D9Trickling", sim::Computer::D9,
     [](sim::Faults& f) {
         f.tricklingReply = kReply;
         f.trickleGap = 12ms;
     },
     kRead10, kFourAttemptsThenAgainD, 5, 2},
    // On the C2/V2-type interface the bytes that start while the host still
    // transmits are lost, and the link's later attempts get a reply of sound
    // checksum whose header names another request: the tool's check of the
    // header finds it, and it is made again in the same way.
    {"Cobra2Late",
     sim::Computer::Cobra2,
     [](sim::Faults& f) {
         f.lateReply = kReply;
         f.lateReplyBy = kLateC2V2;
     },
     kRead10,
     {500, 15, 10, 100, 15, 10, 100, 15, 10, 200, 200, 500, 15, 10},
     4,
     2},
    {"Cobra2StrayByte",
     sim::Computer::Cobra2,
     [](sim::Faults& f) { f.strayByteAfterReply = kReply; },
     kRead11,
     {500, 15, 10, 100, 15, 10, 200, 200, 500, 15, 10},
     3,
     2},
    // The copy is a whole reply to the request before: its header tells.
    {"Cobra2Duplicated",
     sim::Computer::Cobra2,
     [](sim::Faults& f) { f.duplicatedReply = kReply; },
     kRead11,
     {500, 15, 10, 200, 200, 500, 15, 10},
     2,
     2},
    // Within the C2/V2-type read's 3400 ms: a slow reply, but a whole one.
    {"Cobra2Trickling",
     sim::Computer::Cobra2,
     [](sim::Faults& f) {
         f.tricklingReply = kReply;
         f.trickleGap = 12ms;
     },
     kRead10,
     {500, 15, 10},
     1,
     0},
};

class ReadRecovery : public ::testing::TestWithParam<Disturbance> {};

TEST_P(ReadRecovery, EndsInAByteExactBackupOnTheUndisturbedSchedule) {
    const Disturbance& d = GetParam();
    const bool typeD = sim::InterfaceFor(d.computer) == sim::InterfaceType::D;
    sim::Faults faults;
    // Only where the line lets every byte through do the bytes left over
    // reach the D-type link's later attempts: that is where it has failed.
    faults.autoDirection = typeD;
    d.arrange(faults);
    ToolBench bench(d.computer, faults);
    TempFolder folder;
    const std::string file = folder.File("b.vbk");
    ASSERT_EQ(bench.env.Run({"backup", kPort, file}), 0) << bench.env.err;
    const std::uint32_t size = typeD ? 32767 : 32760;
    EXPECT_EQ(tool::DecodeBackup(ReadBytes(file)).memory, bench.Memory(size));
    bench.ExpectPortPutBack();

    // Identify, the identity block, then the plan, with the disturbed read as
    // often as it was asked for.
    const auto plan = tool::PlanReads(size);
    std::vector<std::vector<std::uint8_t>> expected = {device_test::Framed({0x0F, 0x00, 0x00}), ReadRequest(0x190, 40)};
    std::size_t first = 0;  // the first request for the disturbed address
    std::size_t step = 0;   // its place in the plan
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].address == d.address) {
            first = expected.size();
            step = i;
        }
        const int times = plan[i].address == d.address ? d.requests : 1;
        for (int k = 0; k < times; ++k) expected.push_back(ReadRequest(plan[i].address, plan[i].count));
    }
    ASSERT_EQ(bench.requests, expected);

    // The pauses of the disturbed read, from its own 500 ms to the next read's.
    const std::vector<sim::TraceEntry>& trace = bench.world.Trace();
    const Time firstAsked = bench.requestTimes[first];
    const Time lastAsked = bench.requestTimes[first + static_cast<std::size_t>(d.requests) - 1];
    std::optional<std::size_t> start;
    std::optional<std::size_t> end;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const sim::TraceEntry& e = trace[i];
        if (e.kind != sim::TraceEntry::Kind::Sleep || e.argument != 500) continue;
        if (e.at < firstAsked) start = i;
        if (e.at > lastAsked && !end) end = i;
    }
    ASSERT_TRUE(start && end);
    std::vector<std::int64_t> pauses;
    std::vector<std::size_t> quiet;  // trace indices of the 200 ms waits
    std::size_t again = *start;      // trace index of the 500 ms pause of the last read at that address
    for (std::size_t i = *start; i < *end; ++i) {
        if (trace[i].kind != sim::TraceEntry::Kind::Sleep) continue;
        pauses.push_back(trace[i].argument);
        if (trace[i].argument == 200) quiet.push_back(i);
        if (trace[i].argument == 500) again = i;
    }
    EXPECT_EQ(pauses, d.pauses);

    ASSERT_EQ(quiet.size(), static_cast<std::size_t>(d.quietRounds));
    if (!quiet.empty()) {
        // The quiet waits begin the moment the link has given up (its last
        // read returned), and the read is made again right after them.
        std::optional<Time> gaveUp;
        for (std::size_t i = *start; i < quiet.front(); ++i) {
            if (trace[i].kind == sim::TraceEntry::Kind::Call) gaveUp = trace[i].returned;
        }
        ASSERT_TRUE(gaveUp);
        EXPECT_EQ(trace[quiet.front()].at, *gaveUp);
        EXPECT_EQ(trace[again].at, *gaveUp + d.quietRounds * 200ms);
    }

    // The read made again is its 500 ms and its exchange, and so is every
    // read after it: nothing is left over to shift them.
    const auto exchange = [&](std::size_t i) {
        const int m = static_cast<int>(plan[i].count) + 7;
        return 500ms + (typeD ? device_test::AnsweredD(6, m) : device_test::AnsweredC2V2(6, m));
    };
    if (d.quietRounds > 0) {
        EXPECT_EQ(trace[*end].at - trace[again].at, exchange(step));
    }
    Time rest{0};
    for (std::size_t i = step + 1; i < plan.size(); ++i) rest += exchange(i);
    Time lastRead{0};
    for (const sim::TraceEntry& e : trace) {
        if (e.kind == sim::TraceEntry::Kind::Call && e.call == sim::Call::ReadFile) lastRead = e.returned;
    }
    EXPECT_EQ(lastRead - trace[*end].at, rest);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadRecovery, ::testing::ValuesIn(kDisturbances),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a read that never comes right ------------------------------------------

// A computer scripted read by read on either interface type: it echoes on the
// D-type one (after the D-type search on a C2/V2-type one, which nothing
// answers), identifies, gives its identity block and answers reads 0 to 9;
// what read 10 (120 bytes at 0x04B0) gets is the case's.
struct ScriptedComputer {
    sim::ScriptedPeer peer;
    sim::VirtualWorld world;
    FakeEnvironment env{world};
    bool typeD;
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(32767);

    explicit ScriptedComputer(bool d) : typeD(d) {
        for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
        world.AddPort(kPort16);
        world.Attach(kPort16, peer);
        if (typeD) {
            peer.Echo();
        } else {
            for (int i = 0; i < 16; ++i) peer.Ignore(4);  // four identifications of four attempts
        }
        peer.Answer(4, sim::ScriptedPeer::WithChecksum({0x0F, 0x00, 0x04, 1, 2, 3, 4}), Turnaround());
        peer.Answer(7, Reply(0x190, 40), Turnaround());
        AnswerReads(0, 10);
    }
    Time Turnaround() const { return typeD ? sim::kTurnaroundD : sim::kTurnaroundC2V2; }
    std::vector<tool::ReadStep> Plan() const { return tool::PlanReads(typeD ? 32767 : 32760); }
    std::vector<std::uint8_t> Memory() const { return {memory.begin(), memory.begin() + (typeD ? 32767 : 32760)}; }
    // Sound replies to the reads of the plan from `from` up to (not including) `to`.
    void AnswerReads(std::size_t from, std::size_t to) {
        const auto plan = Plan();
        for (std::size_t i = from; i < to && i < plan.size(); ++i) {
            peer.Answer(7, Reply(plan[i].address, plan[i].count), Turnaround());
        }
    }

    // A reply of sound checksum whose header byte `wrong` (0 to 5) is another.
    sim::ScriptedPeer::Bytes Reply(std::uint32_t address, std::uint32_t count, int wrong = -1) const {
        sim::ScriptedPeer::Bytes body = {0x05,
                                         0x00,
                                         0x03,
                                         static_cast<std::uint8_t>(address >> 8),
                                         static_cast<std::uint8_t>(address),
                                         static_cast<std::uint8_t>(count)};
        body.insert(body.end(), memory.begin() + address, memory.begin() + address + count);
        if (wrong >= 0) body[static_cast<std::size_t>(wrong)] ^= 0x01;
        return sim::ScriptedPeer::WithChecksum(body);
    }
    sim::ScriptedPeer::Bytes DamagedReply(std::uint32_t address, std::uint32_t count) const {
        sim::ScriptedPeer::Bytes reply = Reply(address, count);
        reply.back() ^= 0x5A;
        return reply;
    }

    // The 500 ms pauses before reads, from the last.
    std::vector<Time> ReadPauses() const {
        std::vector<Time> at;
        for (const sim::TraceEntry& e : world.Trace()) {
            if (e.kind == sim::TraceEntry::Kind::Sleep && e.argument == 500) at.push_back(e.at);
        }
        return at;
    }
    // The request frames that reached the peer for one read.
    int RequestsFor(std::uint32_t address, std::uint32_t count) const {
        const auto request = ReadRequest(address, count);
        const auto bytes = peer.ReceivedValues();
        int n = 0;
        for (std::size_t i = 0; i + request.size() <= bytes.size(); ++i) {
            n += std::equal(request.begin(), request.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return n;
    }
};

struct Hopeless {
    const char* name;
    bool typeD;
    bool answers;  // with a damaged reply; else not at all
    Time attempt;  // one attempt of the link's
    tool::ErrorKind kind;
    std::string why;  // in words, with the link's error, as the failure names it
};

const Hopeless kHopeless[] = {
    {"DTypeDamaged", true, true, device_test::AnsweredD(6, 127), tool::ErrorKind::DamagedReply,
     "the replies were damaged (Checksum Error)"},
    {"C2V2TypeDamaged", false, true, device_test::AnsweredC2V2(6, 127), tool::ErrorKind::DamagedReply,
     "the replies were damaged (Listen: Bad Checksum)"},
    {"C2V2TypeSilent", false, false, device_test::UnansweredC2V2(6), tool::ErrorKind::NoAnswer,
     "the dive computer did not answer in time (Listen: Serial Port Timed Out)"},
};

class ReadGivesUp : public ::testing::TestWithParam<Hopeless> {};

// Four reads of the tool's, each with the link's four attempts and a quiet
// line between them, then a failure that names the address.
TEST_P(ReadGivesUp, AfterTheToolsFourAttemptsNamingTheAddress) {
    const Hopeless& c = GetParam();
    ScriptedComputer s(c.typeD);
    for (int i = 0; i < 16; ++i) {
        if (c.answers) {
            s.peer.Answer(7, s.DamagedReply(kRead10, 120), s.Turnaround());
        } else {
            s.peer.Ignore(7);
        }
    }
    try {
        tool::Session session(kPort, s.env);
        session.ReadMemory();
        FAIL() << "no failure";
    } catch (const tool::Failure& e) {
        EXPECT_EQ(e.Kind(), c.kind);
        EXPECT_EQ(e.Subject(), kPort);
        EXPECT_EQ(std::string(e.what()), "COM7: reading 120 bytes at 0x04B0 failed 4 times: " + c.why);
    }
    EXPECT_EQ(s.RequestsFor(kRead10, 120), 16);
    EXPECT_EQ(s.peer.PendingFrames(), 0u);
    // The tool's four reads: each its 500 ms and the link's four attempts 100 ms
    // apart; between them one quiet wait of 200 ms, which finds nothing.
    const std::vector<Time> pauses = s.ReadPauses();
    ASSERT_GE(pauses.size(), 4u);
    const Time first = pauses[pauses.size() - 4];
    for (std::size_t k = 1; k < 4; ++k) {
        EXPECT_EQ(pauses[pauses.size() - 4 + k] - first,
                  static_cast<Time::rep>(k) * (500ms + device_test::GivenUp(c.attempt) + 200ms))
            << k;
    }
    EXPECT_EQ(s.world.Now() - first, 4 * (500ms + device_test::GivenUp(c.attempt)) + 3 * 200ms);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadGivesUp, ::testing::ValuesIn(kHopeless),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- line errors on the D-type port, which aborts reads on them ----------------

// When read 10's request has reached the D9 in an undisturbed backup.
Time Read10Asked() {
    ToolBench bench(sim::Computer::D9);
    TempFolder folder;
    EXPECT_EQ(bench.env.Run({"backup", kPort, folder.File("b.vbk")}), 0);
    return bench.requestTimes.at(2 + 10);
}

// One error in the middle of the reply ends that read there and then; what
// is left of the reply comes after, into the link's later attempts (the line
// lets every byte through), and the tool's quiet wait and read again repair it.
TEST(ReadLineErrors, OneEndsTheReadAtOnceAndTheReadIsMadeAgain) {
    const Time asked = Read10Asked();
    sim::Faults faults;
    faults.autoDirection = true;
    ToolBench bench(sim::Computer::D9, faults);
    const Time error = asked + sim::kTurnaroundD + 40 * kBt + kBt / 2;  // during the reply's byte 41
    bench.world.LineError(kPort16, platform::CE_FRAME, error);
    TempFolder folder;
    const std::string file = folder.File("b.vbk");
    ASSERT_EQ(bench.env.Run({"backup", kPort, file}), 0) << bench.env.err;
    EXPECT_EQ(tool::DecodeBackup(ReadBytes(file)).memory, bench.Memory(32767));
    // The read that was waiting for the reply failed the moment the error came.
    std::optional<sim::TraceEntry> aborted;
    for (const sim::TraceEntry& e : bench.world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Call && e.call == sim::Call::ReadFile && e.result == platform::kFalse) {
            aborted = e;
            break;
        }
    }
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->returned, error);
    EXPECT_EQ(aborted->error, platform::ERROR_OPERATION_ABORTED);
    int reads10 = 0;
    for (const auto& r : bench.requests) reads10 += r == ReadRequest(kRead10, 120);
    EXPECT_EQ(reads10, 5);  // the link's four attempts and the tool's read again
}

// Errors that never stop: every read and write aborts, and the read fails
// after the tool's attempts as one on a line with errors.
TEST(ReadLineErrors, ALineThatKeepsReportingErrorsFailsAsSuch) {
    const Time asked = Read10Asked();
    ToolBench bench(sim::Computer::D9);
    for (Time t = asked - 300ms; t < asked + 120s; t += 20ms) bench.world.LineError(kPort16, platform::CE_FRAME, t);
    try {
        tool::Session session(kPort, bench.env);
        session.ReadMemory();
        FAIL() << "no failure";
    } catch (const tool::Failure& e) {
        EXPECT_EQ(e.Kind(), tool::ErrorKind::LineErrors) << e.what();
        // The echo of each request is aborted first.
        EXPECT_EQ(
            std::string(e.what()),
            "COM7: reading 120 bytes at 0x04B0 failed 4 times: the line reported framing errors (system error 995)");
    }
    bench.ExpectPortPutBack();
}

// ---- the reply's header ------------------------------------------------------

// A reply whose header differs from its request in any one of its six bytes
// (command, 0x00, the count of bytes after it, the address's two bytes, the
// count read) is not the answer to that read, though its checksum is sound:
// the read is made again once the line is quiet.
TEST(ReplyHeaderBytes, EachOfTheSixIsCompared) {
    for (const bool typeD : {true, false}) {
        for (int wrong = 0; wrong < 6; ++wrong) {
            SCOPED_TRACE(std::string(typeD ? "D-type" : "C2/V2-type") + ", header byte " + std::to_string(wrong));
            ScriptedComputer s(typeD);
            s.peer.Answer(7, s.Reply(kRead10, 120, wrong), s.Turnaround());
            s.AnswerReads(10, s.Plan().size());
            std::vector<std::uint8_t> memory;
            {
                tool::Session session(kPort, s.env);
                memory = session.ReadMemory();
            }
            EXPECT_EQ(memory, s.Memory());
            EXPECT_EQ(s.RequestsFor(kRead10, 120), 2);
            EXPECT_EQ(s.peer.PendingFrames(), 0u);
            // One quiet wait (nothing follows the reply), then read 10 again and the rest.
            const std::vector<Time> pauses = s.ReadPauses();
            const std::size_t reads = s.Plan().size() + 1;
            ASSERT_GE(pauses.size(), reads);
            const Time first = pauses[pauses.size() - reads + 10];
            const Time again = pauses[pauses.size() - reads + 11];
            const Time exchange = 500ms + (typeD ? device_test::AnsweredD(6, 127) : device_test::AnsweredC2V2(6, 127));
            EXPECT_EQ(again - first, exchange + 200ms);
        }
    }
}

// ---- a cancel while a read is being repaired --------------------------------

struct CancelCase {
    const char* name;
    sim::Computer computer;
    void (*arrange)(sim::Faults&);
    int cancelAt;  // the request frame at whose arrival the user asks to stop
    std::uint32_t address;
    int requests;  // for that address: the read is not made again
};

const CancelCase kCancels[] = {
    // The link's four attempts run to their end; the tool then stops.
    {"AfterTheLinkGaveUp", sim::Computer::D9,
     [](sim::Faults& f) {
         f.autoDirection = true;
         f.lateReply = kReply;
         f.lateReplyBy = kLateD;
     },
     13, kRead10, 4},
    // The copy of reply 13 is read 11's answer, which names read 10.
    {"AfterAWrongHeader", sim::Computer::Cobra2, [](sim::Faults& f) { f.duplicatedReply = kReply; }, 14, kRead11, 1},
};

class ReadCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(ReadCancel, ComesBeforeTheReadIsMadeAgain) {
    const CancelCase& c = GetParam();
    sim::Faults faults;
    c.arrange(faults);
    ToolBench bench(c.computer, faults);
    bench.cancelAtRequest = c.cancelAt;
    TempFolder folder;
    EXPECT_EQ(bench.env.Run({"backup", kPort, folder.File("b.vbk")}), 130);
    const std::string& err = bench.env.err;
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), "vantrel-tool: cancelled\n") << err;
    int asked = 0;
    for (const auto& r : bench.requests) asked += r == ReadRequest(c.address, 120);
    EXPECT_EQ(asked, c.requests);
    ASSERT_FALSE(bench.requests.empty());
    EXPECT_EQ(bench.requests.back(), ReadRequest(c.address, 120));  // nothing asked after it
    EXPECT_TRUE(folder.Names().empty());
    bench.ExpectPortPutBack();
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadCancel, ::testing::ValuesIn(kCancels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
